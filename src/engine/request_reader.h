// The reading side of a connection: its buffer, what its header takes of the server's header
// budget, and the parse of each request's head, body, and the rest of a body after the reply.
// Pipelined requests wait in the buffer and are parsed from it in order. Its reads are awaiters
// whose read loop runs in their completion rather than in a coroutine: every request passes
// through them, and a coroutine frame per request would cost more than most routes' own work.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "engine/connection_line.h"
#include "engine/header_budget.h"
#include "engine/linger.h"
#include "engine/request_parser.h"
#include "engine/transport.h"

namespace engine {

// Body bytes a reply may leave unread and still keep the connection: they are read and dropped
// after the handler. Anything longer closes the connection instead of being read.
inline constexpr std::uint64_t kDrainBound = 256 * 1024;

class RequestReader {
 public:
  // The buffer holds at most `bufferLimit` bytes (the head limit: a whole header must fit, and
  // nothing else waits in it unparsed for long; a chunk-size line or a trailer section has a
  // limit of its own, below this). `budget` null: no bound but that limit.
  RequestReader(ConnectionLine& line, Linger& linger, HeaderBudget* budget, std::size_t bufferLimit)
      : line_(line), linger_(linger), budget_(budget), buffer_(bufferLimit) {}
  ~RequestReader() { headDone(); }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // What a read is for: the request head (each read may be charged to the header budget, and the
  // first byte of a request ends the idle wait), its body (each read that brings bytes moves the
  // deadline on, and what waits in the buffer unparsed is held to its limits), or the rest of a
  // body after the reply (as a body read, but under the linger time-outs: the client has its answer).
  enum class Phase { kHead, kBody, kDrain };

  // Parses until `enough` holds or something fails, receiving whenever the buffer runs dry; the
  // outcome is the error that ended parsing, or none.
  class ParseAwaiter final : public Transport::Waiter {
   public:
    using Enough = bool (*)(const RequestParser&);
    ParseAwaiter(RequestReader& reader, RequestParser& parser, Enough enough, Phase phase)
        : reader_(reader), parser_(parser), enough_(enough), phase_(phase) {}

    // A small request usually came whole with one read: parsed from the buffer, no suspension.
    bool await_ready() { return step(); }
    void await_suspend(std::coroutine_handle<> coroutine) {
      coroutine_ = coroutine;
      receive();
    }
    boost::beast::error_code await_resume() {
      if (failure_) std::rethrow_exception(failure_);
      return ec_;
    }

    void complete(const boost::beast::error_code& ec, std::size_t n) noexcept override;
    // The frame owns the connection, and with it this object: nothing here is touched after.
    void abandon() noexcept override { coroutine_.destroy(); }

   private:
    bool step();
    bool took(const boost::beast::error_code& ec, std::size_t n);
    void receive() { reader_.line_.transport().receive(reader_.readSpace(), *this); }

    RequestReader& reader_;
    RequestParser& parser_;
    Enough enough_;
    Phase phase_;
    std::coroutine_handle<> coroutine_;
    boost::beast::error_code ec_;
    std::exception_ptr failure_;
  };

  // Reads a new request's head: the connection waits idle for its first byte when it has carried
  // a request before, and its header time starts with that byte.
  ParseAwaiter readHead(RequestParser& parser);
  // The head is read (or failed): the header budget gets back what this head took of it.
  void headDone() {
    if (headerBytesTaken_ == 0) return;
    budget_->give(headerBytesTaken_);
    headerBytesTaken_ = 0;
  }
  // Reads the body, as far as the route keeps it; each read that brings bytes moves the deadline on.
  ParseAwaiter readBody(RequestParser& parser);
  // Before the rest of a body is read and dropped: false when it is known to exceed kDrainBound.
  // `kept` is what the request holds of the body already: nothing more is kept.
  bool startDrain(RequestParser& parser, std::size_t kept);
  // Reads and drops the rest of the body after the reply, lingering: the client has its answer
  // however long that takes, and meanwhile the connection waits only for its client.
  ParseAwaiter drainBody(RequestParser& parser);

  // Bytes of a later request wait in the buffer.
  bool holdsBytes() const { return buffer_.size() != 0; }
  // The connection carries another request: unless its bytes are in already, it waits idle for
  // them, and a buffer that grew for one large request is given back.
  void awaitNextRequest();
  // Before a lingering close: the buffer is given back, and what is left of it is where the
  // dropped bytes go.
  boost::asio::mutable_buffer releaseForLinger();

 private:
  bool parseBuffered(RequestParser& parser, ParseAwaiter::Enough enough, boost::beast::error_code& ec);
  bool roomToRead(Phase phase);
  [[gnu::noinline]] bool growHeaderRoom();
  boost::asio::mutable_buffer readSpace();
  void headUnfinished(const RequestParser& parser);
  boost::beast::error_code afterRead(RequestParser& parser, const boost::beast::error_code& readEc, std::size_t n,
                                     Phase phase);
  void movedOn(Phase phase);

  ConnectionLine& line_;
  Linger& linger_;
  HeaderBudget* budget_;
  boost::beast::flat_buffer buffer_;
  std::size_t headerBytesTaken_ = 0;  // from budget_, for the header being read
  // The next head read waits idle for its first byte (its arrival starts the header time). A new
  // connection's first byte is part of its header time.
  bool awaitingFirstByte_ = false;
};

}  // namespace engine

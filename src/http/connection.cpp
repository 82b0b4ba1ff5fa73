#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>  // boost/beast string_view streaming needs the full declaration
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/header_budget.h"
#include "http/idle_connections.h"
#include "http/io_ring.h"
#include "http/messages.h"
#include "http/reply_head.h"
#include "http/request_parser.h"
#include "http/resume.h"
#include "http/target.h"

namespace http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Body bytes a reply may leave unread and still keep the connection: they are read and dropped
// after the handler. Anything longer closes the connection instead of being read.
constexpr std::uint64_t kDrainBound = 256 * 1024;
// A buffer that grew past this for one large request is given back once it is empty.
constexpr std::size_t kIdleBufferCapacity = 4 * 1024;

// Bytes asked of the socket per read, at most and (unless the buffer is at its limit) at least.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMinRead = 512;  // as Beast's read_size takes it
// The most the read buffer holds is the head limit (headLimit()): a whole header must fit, and
// nothing else waits in it unparsed for long (body bytes are taken as they come; a chunk-size
// line or a trailer section has a limit of its own, below this).

// A file reply goes out in writes of at most this many bytes; after this many in a row the
// coroutine lets the other connections of its thread run.
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::uint64_t kFileTurn = 1024 * 1024;

constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// A fault in the bytes the client sent, as opposed to the stream ending or failing.
bool isSyntaxError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool headerDone(const RequestParser& parser) { return parser.is_header_done(); }
bool bodyDoneOrFull(const RequestParser& parser) { return parser.is_done() || parser.bodyFull(); }
bool drained(const RequestParser& parser) { return parser.is_done() || parser.droppedBytes() > kDrainBound; }

// What a read is for: the request head (each read may be charged to the header budget, and the
// first byte of a request ends the idle wait), its body (each read that brings bytes moves the
// deadline on, and what waits in the buffer unparsed is held to its limits), or the rest of a body
// after the reply (as a body read, but under the linger time-outs: the client has its answer).
enum class Phase { kHead, kBody, kDrain };

// A body that could not be read because of what the client sent or did (malformed framing, a
// limit passed, the stream ended early), as opposed to the socket failing or timing out.
bool isBodyFault(const beast::error_code& ec) { return isSyntaxError(ec) || ec == bhttp::error::partial_message; }

// The completion condition of a reply write (asked before every partial write): each step of
// progress moves the connection's deadline on.
class WriteProgress {
 public:
  WriteProgress(Watchdog::Watched& watched, const Watchdog& watchdog, std::chrono::milliseconds timeout)
      : watched_(watched), watchdog_(watchdog), timeout_(timeout) {}

  std::size_t operator()(const beast::error_code& ec, std::size_t /*written*/) const {
    if (ec) return 0;
    watched_.deadline = watchdog_.now() + timeout_;
    return net::detail::default_max_transfer_size;
  }

 private:
  Watchdog::Watched& watched_;
  const Watchdog& watchdog_;
  std::chrono::milliseconds timeout_;
};

class Connection final : public Watchdog::Watched, public IdleConnections::Entry {
 public:
  Connection(tcp::socket socket, const ConnectionSettings& settings, Watchdog& watchdog, IdleConnections* idle,
             IoRing* ring)
      : socket_(std::move(socket)),
        settings_(settings),
        limits_(settings.limits),
        watchdog_(watchdog),
        idle_(idle),
        ring_(ring),
        buffer_(headLimit(settings.limits.credentialFields)) {
    request_.peerSocket = socket_.native_handle();
    // Without a ring, replies are written at once where the socket takes them (nearly always),
    // without a trip through the event loop; only the rest waits for the reactor. (Reads and
    // writes through the ring wait for a socket that is not ready, blocking or not.)
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    watchdog_.watch(*this);
    goIdle();  // until its first byte: a connection never used
  }

  ~Connection() {
    returnHeaderBytes();
    if (idle_ != nullptr) idle_->leave(*this);
  }

  // Serves one request after the other until the connection ends, then calls `ended` (with what
  // a handler threw, if anything). The coroutine frame owns the connection: `self` is this object,
  // so a frame destroyed with its I/O context takes the connection along.
  DetachedTask run(std::unique_ptr<Connection> self, ConnectionEnded ended) {
    std::exception_ptr failure;
    bool lingerOnClose = false;  // the last reply closes the connection with request bytes unread
    try {
      for (;;) {
        RequestParser parser(request_, limits_.credentialFields);
        deadline = watchdog_.now() + (awaitingFirstByte_ ? limits_.idle : limits_.header);
        const beast::error_code headEc = co_await parseUntil(parser, headerDone, Phase::kHead);
        returnHeaderBytes();
        if (headEc) {
          if (std::optional<Reply> refusal = headerFault(headEc)) {
            const beast::error_code refusalEc = co_await send(*refusal, Persistence::kClose);
            lingerOnClose = !refusalEc;
          }
          break;
        }
        if (std::optional<Reply> refusal = checkHead(parser)) {
          const beast::error_code refusalEc = co_await send(*refusal, Persistence::kClose);
          lingerOnClose = !refusalEc;
          break;
        }

        Router::Match match = route();
        const bool clientAwaitsContinue = parser.expectsContinue() && parser.httpVersion() >= 11;
        bool continueSent = false;
        Reply reply;
        if (match.answer) {
          reply = std::move(*match.answer);
        } else {
          const Route& route = *match.route;
          if (route.prepare) {
            deadline = Watchdog::kNever;  // the route's own work, not the client's
            co_await awaitOn(socket_.get_executor(), route.prepare(request_));
          }
          parser.setBodyLimit(route.bodyLimit);
          if (!parser.is_done() && !parser.bodyFull()) {
            // The client holds the body back until it sees "100 Continue"; it is sent only when a
            // handler is going to read the body.
            if (clientAwaitsContinue) {
              if (co_await write({net::buffer(kContinueLine), net::const_buffer()})) break;
              continueSent = true;
            }
            deadline = watchdog_.now() + limits_.progress;
            const beast::error_code bodyEc = co_await parseUntil(parser, bodyDoneOrFull, Phase::kBody);
            if (bodyEc) {
              // (Two statements: g++ 12 mishandles a conditional's temporary across co_await.)
              beast::error_code refusalEc = net::error::eof;
              if (isBodyFault(bodyEc) && route.bodyUnreadable) {
                refusalEc = co_await send(*route.bodyUnreadable, Persistence::kClose, request_.method == Verb::head);
              } else if (isBodyFault(bodyEc)) {
                refusalEc = co_await send(textReply(400, kBadRequestBody), Persistence::kClose);
              }
              if (!refusalEc) lingerOnClose = true;
              break;
            }
          }
          deadline = Watchdog::kNever;
          if (route.handler.nowOrLater() != nullptr) {
            request_.readAt = std::chrono::steady_clock::now();
            co_await net::post(socket_.get_executor(), kResume);
          }
          if (std::optional<net::awaitable<Reply>> later = answer(route.handler, reply)) {
            reply = co_await awaitOn(socket_.get_executor(), std::move(*later));
          }
        }

        // A request that asked for close gets it, whatever happens to its body.
        bool keepAlive = mayKeepAlive(parser);
        bool drainAfterReply = false;
        if (!parser.is_done()) {
          // Body bytes nobody reads. Unless the client is still waiting for "100 Continue" (it
          // may or may not send the body now), a modest remainder is read and dropped after the
          // reply so the connection can carry the next request; a larger one closes it.
          if (!keepAlive || (clientAwaitsContinue && !continueSent) || !startDrain(parser)) {
            keepAlive = false;
          } else {
            drainAfterReply = true;
          }
        }

        const Persistence persistence = persistenceOf(parser, keepAlive);
        const bool headOnly = request_.method == Verb::head;
        beast::error_code writeEc;
        if (reply.file && !headOnly) {
          // The head and body, the file from the disk, then the tail.
          writeEc = co_await send(reply, persistence);
          // The file goes out a chunk at a time as it gives its bytes; after kFileTurn bytes in
          // a row the other connections of this thread get their turn.
          const ReplyFile& file = *reply.file;
          const auto chunkBytes = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kFileChunk));
          const std::unique_ptr<char[]> chunk(chunkBytes > 0 ? new char[chunkBytes] : nullptr);
          for (std::uint64_t offset = 0, sinceTurn = 0; !writeEc && offset < file.size();) {
            std::size_t n = 0;
            writeEc = readFilePiece(file, offset, std::span<char>(chunk.get(), chunkBytes), n);
            if (!writeEc) writeEc = co_await write({net::buffer(chunk.get(), n), net::const_buffer()});
            offset += n;
            sinceTurn += n;
            if (!writeEc && sinceTurn >= kFileTurn) {
              sinceTurn = 0;
              co_await net::post(socket_.get_executor(), kResume);
            }
          }
          if (!writeEc && !reply.tail.empty()) writeEc = co_await write({net::buffer(reply.tail), net::const_buffer()});
        } else {
          writeEc = co_await send(reply, persistence, headOnly);
        }
        if (writeEc) break;
        if (drainAfterReply) {
          // The client has its answer however long the rest of its body takes; meanwhile the
          // connection waits only for its client, as an idle one does.
          startLinger();
          const beast::error_code drainEc = co_await parseUntil(parser, drained, Phase::kDrain);
          keepAlive = !drainEc && parser.is_done();
          if (keepAlive) endLinger();
        }
        if (!keepAlive) {
          lingerOnClose = !parser.is_done() || buffer_.size() > 0;
          break;
        }
        awaitingFirstByte_ = buffer_.size() == 0;
        if (awaitingFirstByte_) {
          goIdle();
          if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
          // The client cannot have sent its next request yet: a read now would find nothing and
          // cost a system call, and a second one once the request comes. Behind the other
          // connections of this thread's turn, the read usually finds the request there. (A read
          // through the ring waits for the next submission anyway.)
          if (ring_ == nullptr) co_await net::post(socket_.get_executor(), kResume);
        }
      }
    } catch (...) {
      failure = std::current_exception();
      lingerOnClose = false;
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (lingerOnClose && !expired_ && !peerEnded_) {
      // Request bytes are still on their way: closing now would reset the connection, and the
      // reset destroys the reply the client has not read yet. What arrives before the client's
      // end of stream is read and dropped, within the linger time-outs.
      if (!lingering_) startLinger();
      releaseStorage();
      co_await DiscardAwaiter(*this);
    }
    self.reset();
    if (ended) ended(failure);
  }

 private:
  // The one operation through the ring a connection has in flight at a time (its reads and
  // writes never overlap), kept in the connection rather than in each awaiter: the coroutine frame
  // holds every awaiter it may suspend in side by side. It hands the result on to the awaiter
  // that started the operation.
  class RingWait final : public IoRing::Operation {
   public:
    RingWait() = default;

    // The next result goes to `awaiter.complete(result)`; `coroutine` is suspended until then.
    template <class Awaiter>
    void expect(Awaiter& awaiter, std::coroutine_handle<> coroutine) {
      awaiter_ = &awaiter;
      deliver_ = [](void* target, int result) noexcept { static_cast<Awaiter*>(target)->complete(result); };
      coroutine_ = coroutine;
    }

    std::coroutine_handle<> coroutine() const { return coroutine_; }

   private:
    void complete(int result) noexcept override { deliver_(awaiter_, result); }
    // The frame owns the connection, and with it this object: nothing here is touched after.
    void abandon() noexcept override { coroutine_.destroy(); }

    void* awaiter_ = nullptr;
    void (*deliver_)(void*, int) noexcept = nullptr;
    std::coroutine_handle<> coroutine_;
  };

  // Parses until `enough` holds or something fails, reading from the socket whenever the
  // buffer runs dry; the outcome is the error that ended parsing, or none. An awaiter whose read
  // loop runs in its completion handler rather than a coroutine: every request passes through
  // it, and a coroutine frame per request would cost more than most routes' own work.
  template <class Enough>
  class ParseAwaiter {
   public:
    ParseAwaiter(Connection& connection, RequestParser& parser, Enough enough, Phase phase)
        : connection_(connection), parser_(parser), enough_(enough), phase_(phase) {}

    // A small request usually came whole with one read: parsed from the buffer, no suspension.
    bool await_ready() { return step(); }
    void await_suspend(std::coroutine_handle<> coroutine) {
      if (connection_.ring_ != nullptr) {
        connection_.ringWait_.expect(*this, coroutine);
        readByRing();
      } else {
        read(ResumeHandle(coroutine));
      }
    }
    beast::error_code await_resume() {
      if (failure_) std::rethrow_exception(failure_);
      return ec_;
    }

   private:
    // Parses what the buffer holds; true when done (`enough` holds, or ec_ says why not).
    bool step() {
      Connection& c = connection_;
      if (c.parseBuffered(parser_, enough_, ec_)) return true;
      if (!c.roomToRead(phase_)) {
        ec_ = phase_ == Phase::kHead ? beast::error_code(bhttp::error::header_limit)
                                     : beast::error_code(bhttp::error::buffer_overflow);
        return true;
      }
      return false;
    }

    // Takes the outcome of a read; true when the coroutine is to resume, false to read again.
    bool took(const beast::error_code& ec, std::size_t n) {
      try {
        ec_ = connection_.afterRead(parser_, ec, n, phase_);
        return ec_ || step();
      } catch (...) {
        failure_ = std::current_exception();
        return true;
      }
    }

    void read(ResumeHandle resume) {
      connection_.socket_.async_read_some(
          connection_.readSpace(),
          [this, resume = std::move(resume)](const beast::error_code& ec, std::size_t n) mutable {
            if (took(ec, n)) {
              resume.resume();
            } else {
              read(std::move(resume));
            }
          });
    }

    void readByRing() {
      Connection& c = connection_;
      const net::mutable_buffer space = c.readSpace();
      c.ring_->receive(c.socket_.native_handle(), space.data(), space.size(), c.ringWait_);
    }

   public:
    // The outcome of a read through the ring: bytes, or -errno.
    void complete(int result) noexcept {
      const beast::error_code ec = result < 0    ? beast::error_code(-result, boost::system::system_category())
                                   : result == 0 ? beast::error_code(net::error::eof)
                                                 : beast::error_code();
      if (!took(ec, result > 0 ? static_cast<std::size_t>(result) : 0)) {
        try {
          readByRing();
          return;
        } catch (...) {
          failure_ = std::current_exception();
        }
      }
      connection_.ringWait_.coroutine().resume();
    }

   private:
    Connection& connection_;
    RequestParser& parser_;
    Enough enough_;
    Phase phase_;
    beast::error_code ec_;
    std::exception_ptr failure_;
  };

  template <class Enough>
  ParseAwaiter<Enough> parseUntil(RequestParser& parser, Enough enough, Phase phase) {
    return ParseAwaiter<Enough>(*this, parser, enough, phase);
  }

  // Reads and drops what arrives until the client's end of stream, a failed read, or the linger
  // deadline.
  class DiscardAwaiter {
   public:
    explicit DiscardAwaiter(Connection& connection) : connection_(connection) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) {
      if (connection_.ring_ != nullptr) {
        connection_.ringWait_.expect(*this, coroutine);
        readByRing();
      } else {
        read(ResumeHandle(coroutine));
      }
    }
    void await_resume() const noexcept {}

   private:
    // Takes the outcome of a read; true when lingering is over.
    bool took(bool failed, std::size_t n) {
      Connection& c = connection_;
      if (failed || n == 0 || c.expired_) return true;
      c.lingerDeadline();
      return false;
    }

    // The bytes are read into a small room of the buffer and never committed: a lingering
    // connection holds no more than that.
    net::mutable_buffer space() { return connection_.buffer_.prepare(kMinRead); }

    void read(ResumeHandle resume) {
      connection_.socket_.async_read_some(
          space(), [this, resume = std::move(resume)](const beast::error_code& ec, std::size_t n) mutable {
            if (took(ec.failed(), n)) {
              resume.resume();
            } else {
              read(std::move(resume));
            }
          });
    }

    void readByRing() {
      Connection& c = connection_;
      const net::mutable_buffer room = space();
      c.ring_->receive(c.socket_.native_handle(), room.data(), room.size(), c.ringWait_);
    }

   public:
    // The outcome of a read through the ring: bytes, or -errno.
    void complete(int result) noexcept {
      if (!took(result<0, result> 0 ? static_cast<std::size_t>(result) : 0)) {
        try {
          readByRing();
          return;
        } catch (...) {
          // No room for the bytes: lingering ends here.
        }
      }
      connection_.ringWait_.coroutine().resume();
    }

   private:
    Connection& connection_;
  };

  // Before a lingering close: what the last request made the connection hold (its read buffer,
  // its fields and body) is given back, since only the client's end of stream is awaited now.
  void releaseStorage() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    request_ = Request{};
  }

  // Lingering starts: from now on the connection waits only for its client, within the linger
  // time-outs, and counts as idle.
  void startLinger() {
    lingering_ = true;
    lingerUntil_ = watchdog_.now() + limits_.lingerTotal;
    lingerDeadline();
    goIdle();
  }

  // Another lingering read may take what is left of the linger time, and the quiet time at most.
  void lingerDeadline() { deadline = std::min(watchdog_.now() + limits_.lingerQuiet, lingerUntil_); }

  // The body was drained whole: the connection carries the next request.
  void endLinger() {
    lingering_ = false;
    if (idle_ != nullptr) idle_->leave(*this);
  }

  void goIdle() {
    if (idle_ != nullptr) idle_->enter(*this);
  }

  // Writes the buffers whole: through the ring, or else at once as far as the socket takes them
  // and the rest through the reactor. Each step of progress moves the deadline on. The outcome is
  // the error that ended the write, or none.
  class WriteAwaiter {
   public:
    WriteAwaiter(Connection& connection, std::array<net::const_buffer, 2> buffers)
        : connection_(connection), buffers_(buffers) {}

    bool await_ready() {
      Connection& c = connection_;
      if (c.ring_ != nullptr) return net::buffer_size(buffers_) == 0;
      for (;;) {
        const std::size_t n = c.socket_.write_some(buffers_, ec_);
        consume(n);
        if (ec_ == net::error::would_block || ec_ == net::error::try_again) {
          ec_ = {};
          c.deadline = c.watchdog_.now() + c.limits_.progress;
          return false;
        }
        if (ec_ || net::buffer_size(buffers_) == 0) return true;
      }
    }

    void await_suspend(std::coroutine_handle<> coroutine) {
      Connection& c = connection_;
      if (c.ring_ != nullptr) {
        c.ringWait_.expect(*this, coroutine);
        c.deadline = c.watchdog_.now() + c.limits_.progress;
        sendByRing();
        return;
      }
      net::async_write(c.socket_, buffers_, c.writeProgress(),
                       [this, resume = ResumeHandle(coroutine)](const beast::error_code& ec, std::size_t) mutable {
                         ec_ = connection_.expired_ ? beast::error_code(net::error::timed_out) : ec;
                         resume.resume();
                       });
    }

    beast::error_code await_resume() const { return ec_; }

   private:
    void consume(std::size_t n) {
      for (net::const_buffer& buffer : buffers_) {
        const std::size_t taken = std::min(n, buffer.size());
        buffer += taken;
        n -= taken;
      }
    }

    void sendByRing() {
      Connection& c = connection_;
      for (std::size_t i = 0; i < buffers_.size(); ++i) {
        c.ringPieces_[i] = {const_cast<void*>(buffers_[i].data()), buffers_[i].size()};
      }
      c.ringMessage_ = {};
      c.ringMessage_.msg_iov = c.ringPieces_.data();
      c.ringMessage_.msg_iovlen = c.ringPieces_.size();
      c.ring_->send(c.socket_.native_handle(), c.ringMessage_, c.ringWait_);
    }

   public:
    // The outcome of a send through the ring: bytes, or -errno.
    void complete(int result) noexcept {
      Connection& c = connection_;
      if (c.expired_) {
        ec_ = net::error::timed_out;
      } else if (result < 0) {
        ec_ = beast::error_code(-result, boost::system::system_category());
      } else if (result == 0) {
        ec_ = net::error::broken_pipe;  // a stream socket that takes nothing will take nothing later
      } else {
        consume(static_cast<std::size_t>(result));
        c.deadline = c.watchdog_.now() + c.limits_.progress;
        if (net::buffer_size(buffers_) > 0) {
          sendByRing();
          return;
        }
      }
      c.ringWait_.coroutine().resume();
    }

   private:
    Connection& connection_;
    std::array<net::const_buffer, 2> buffers_;
    beast::error_code ec_;
  };

  WriteAwaiter write(std::array<net::const_buffer, 2> buffers) { return WriteAwaiter(*this, buffers); }

  // Sets `reply` to the handler's answer when it answers at once, on the I/O thread; otherwise
  // gives the coroutine that answers: a handler that waits, or one whose body is large enough that
  // decoding it would stall the other connections of the thread (it runs on the blocking pool).
  std::optional<net::awaitable<Reply>> answer(const Handler& handler, Reply& reply) {
    if (const Handler::AnswerNow* now = handler.answerNow()) {
      if (request_.body.size() > kLargeBodyBytes && settings_.largeBodies != nullptr) {
        return runBlocking(*settings_.largeBodies, [this, now] { return (*now)(request_); });
      }
      reply = (*now)(request_);
      return std::nullopt;
    }
    if (const Handler::NowOrLater* either = handler.nowOrLater()) {
      if (std::optional<Reply> answered = either->now(request_)) {
        reply = std::move(*answered);
        return std::nullopt;
      }
      return either->later(request_);
    }
    return handler(request_);
  }

  // The reply to a header that could not be read: 431 past the header limit (or the server's
  // header budget), 400 for malformed bytes; none when the stream ended, failed or timed out.
  static std::optional<Reply> headerFault(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return textReply(431, kHeaderTooLargeBody);
    if (isSyntaxError(ec)) return textReply(400, kBadRequestBody);
    return std::nullopt;
  }

  // Judges a complete header before routing: the target's form, the Host field (one, or none
  // from HTTP/1.0), the Transfer-Encoding, then the Host's name (421) and the Origin's (403). A
  // reply refuses the request and closes the connection. On success the request's path and query
  // are set.
  std::optional<Reply> checkHead(const RequestParser& parser) {
    const std::optional<Target> target = splitTarget(request_.target);
    const bool hostOk = parser.hostFields() == 1 || (parser.hostFields() == 0 && parser.httpVersion() < 11);
    if (!target || !hostOk || parser.transferCoding() == TransferCoding::kMalformed) {
      return textReply(400, kBadRequestBody);
    }
    if (parser.transferCoding() == TransferCoding::kUnsupported) return textReply(501, kNotImplementedBody);
    // A client names the same host in every request of a connection: the last one allowed is
    // kept, and compared instead of judged again.
    if (parser.hostFields() == 1 && settings_.hostCheck.active() && (!hostAllowed_ || parser.host() != allowedHost_)) {
      if (!settings_.hostCheck.allows(parser.host())) return textReply(421, kMisdirectedBody);
      allowedHost_.assign(parser.host());
      hostAllowed_ = true;
    }
    if (parser.originFields() != 0 && settings_.hostCheck.active()) {
      for (const auto& [name, value] : request_.headers) {
        if (beast::iequals(name, "origin") && !settings_.hostCheck.allowsOrigin(value)) {
          return textReply(403, kForbiddenBody);
        }
      }
    }
    target_ = *target;
    request_.path.assign(target->path);
    request_.query.assign(target->query);
    return std::nullopt;
  }

  // The route that takes the request, or the reply that ends it before the body: the router's
  // own (404, 405, 307) or the route's guard's (the key check).
  Router::Match route() const {
    Router::Match match = settings_.router.match(request_.method, target_);
    if (!match.answer && match.route->guard) {
      match.answer = match.route->guard(request_);
      if (match.answer) match.route = nullptr;
    }
    return match;
  }

  // Whether the connection may carry another request after this one, as far as the request
  // itself says. A Transfer-Encoding from an HTTP/1.0 client: the body was read as chunked, but
  // whatever sits between may have framed it otherwise, so nothing after it is trusted.
  static bool mayKeepAlive(const RequestParser& parser) {
    return parser.keep_alive() && !(parser.httpVersion() < 11 && parser.transferCoding() != TransferCoding::kNone);
  }

  static Persistence persistenceOf(const RequestParser& parser, bool keepAlive) {
    if (!keepAlive) return Persistence::kClose;
    return parser.httpVersion() >= 11 ? Persistence::kKeepAlive : Persistence::kKeepAlive10;
  }

  // Whether the next read may go ahead. A head read: when the buffer must grow for it past the
  // free allowance, the bytes above the allowance are taken from the server's header budget
  // first, and the buffer is grown here to exactly what was paid for (false: the budget is
  // spent). A body read: what the parser left waiting in the buffer (a chunk-size line, a trailer
  // section) is within its limits.
  bool roomToRead(Phase phase) {
    if (phase != Phase::kHead) {
      return RequestParser::pendingWithinLimits(
          std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
    }
    if (buffer_.capacity() - buffer_.size() >= kMinRead) [[likely]]
      return true;
    return growHeaderRoom();
  }

  [[gnu::noinline]] bool growHeaderRoom() {
    const std::size_t size = buffer_.size();
    const std::size_t capacity = buffer_.capacity();
    if (capacity >= buffer_.max_size() || settings_.headerBudget == nullptr) return true;
    // What the buffer would grow to for the next read.
    const std::size_t grown = std::min(buffer_.max_size(), std::max(2 * size, size + kMinRead));
    const auto aboveAllowance = [](std::size_t bytes) {
      return bytes > kHeaderFreeAllowance ? bytes - kHeaderFreeAllowance : 0;
    };
    const std::size_t cost = aboveAllowance(grown) - aboveAllowance(capacity);
    if (cost == 0) return true;
    if (!settings_.headerBudget->take(cost)) return false;
    headerBytesTaken_ += cost;
    buffer_.reserve(grown);
    return true;
  }

  // Where the next read puts its bytes.
  net::mutable_buffer readSpace() { return buffer_.prepare(beast::read_size(buffer_, kReadChunk)); }

  // Gives the header budget back what this connection took for its header.
  void returnHeaderBytes() {
    if (headerBytesTaken_ == 0) return;
    settings_.headerBudget->give(headerBytesTaken_);
    headerBytesTaken_ = 0;
  }

  // At the connection cap, the server needs the place of this idle connection: it ends as if its
  // time had run out. Unless it lingers, it is passed over when its client's next request has
  // already arrived (the read that takes it is on its way): it is no longer idle.
  bool reclaim() override {
    if (!lingering_) {
      pollfd waiting{socket_.native_handle(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0 && (waiting.revents & POLLHUP) == 0) {
        return false;
      }
    }
    expire();
    return true;
  }

  // The watchdog found the deadline passed: pending and later I/O on the socket fails, and the
  // coroutine ends without answering.
  void expire() override {
    expired_ = true;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }

  WriteProgress writeProgress() { return WriteProgress(*this, watchdog_, limits_.progress); }

  // Before the rest of a body is read and dropped: false when it is known to exceed kDrainBound.
  bool startDrain(RequestParser& parser) {
    deadline = watchdog_.now() + limits_.progress;
    parser.setBodyLimit(request_.body.size());  // nothing more is kept
    const auto remaining = parser.content_length_remaining();
    return !remaining || parser.droppedBytes() + *remaining <= kDrainBound;
  }

  // Feeds the parser what the buffer holds. True when `enough` holds or the bytes are at fault
  // (`ec` says which); false when the parser needs more bytes than the buffer has.
  template <class Enough>
  bool parseBuffered(RequestParser& parser, Enough enough, beast::error_code& ec) {
    ec = {};
    while (!enough(parser)) {
      if (buffer_.size() == 0) return false;
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (ec == bhttp::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
    }
    return true;
  }

  // Takes the outcome of a read: the error that ends parsing, or none to parse on. The end of
  // the stream completes a message that ends with it (or fails it as partial).
  beast::error_code afterRead(RequestParser& parser, const beast::error_code& readEc, std::size_t n, Phase phase) {
    if (expired_) return net::error::timed_out;
    if (n == 0 && !readEc) return bhttp::error::buffer_overflow;
    buffer_.commit(n);
    if (readEc == net::error::eof) {
      peerEnded_ = true;
      if (!parser.got_some()) return bhttp::error::end_of_stream;
      beast::error_code ec;
      parser.put_eof(ec);
      return ec;
    }
    if (readEc) return readEc;
    if (phase == Phase::kBody) {
      deadline = watchdog_.now() + limits_.progress;
    } else if (phase == Phase::kDrain) {
      lingerDeadline();
    } else {
      if (idle_ != nullptr) idle_->leave(*this);
      if (awaitingFirstByte_) {
        awaitingFirstByte_ = false;
        deadline = watchdog_.now() + limits_.header;
      }
    }
    return {};
  }

  // Writes the head and the body. The reply must stay alive until the write is awaited.
  WriteAwaiter send(const Reply& reply, Persistence persistence, bool headOnly = false) {
    buildReplyHead(head_, reply, date_.now(), persistence);
    return write({net::buffer(head_), headOnly ? net::const_buffer() : net::buffer(reply.body)});
  }

  // What the next piece of a file reply is: its bytes, or the error that fails the reply (the
  // Content-Length was promised, so a file that fails or ends short cannot be answered).
  static beast::error_code readFilePiece(const ReplyFile& file, std::uint64_t offset, std::span<char> into,
                                         std::size_t& n) {
    const core::Result<std::size_t> got = file.read(offset, into);
    if (!got) return beast::error_code(boost::system::errc::io_error, boost::system::generic_category());
    n = *got;
    return n == 0 ? beast::error_code(net::error::eof) : beast::error_code{};
  }

  tcp::socket socket_;
  const ConnectionSettings& settings_;
  const ServerLimits& limits_;
  Watchdog& watchdog_;
  IdleConnections* idle_;  // null: never reclaimed
  IoRing* ring_;           // null: reads and writes through the reactor
  RingWait ringWait_;
  std::array<iovec, 2> ringPieces_{};  // what a send through the ring sends
  msghdr ringMessage_{};
  bool expired_ = false;
  bool peerEnded_ = false;  // a read found the client's end of stream
  bool lingering_ = false;  // the last reply is out; only the client's bytes are awaited
  Watchdog::Clock::time_point lingerUntil_{};
  // The next head read waits idle for its first byte (its arrival starts the header time). A new
  // connection's first byte is part of its header time.
  bool awaitingFirstByte_ = false;
  beast::flat_buffer buffer_;
  Request request_;
  std::string head_;
  std::string allowedHost_;           // the Host value of an earlier request that passed the check
  bool hostAllowed_ = false;          // allowedHost_ holds one
  Target target_;                     // the current request's, split; views into request_.target
  std::size_t headerBytesTaken_ = 0;  // from settings_.headerBudget, for the header being read
  DateText date_;
};

}  // namespace

void serveConnection(tcp::socket socket, const ConnectionSettings& settings, Watchdog& watchdog, IdleConnections* idle,
                     IoRing* ring, ConnectionEnded ended) {
  auto connection = std::make_unique<Connection>(std::move(socket), settings, watchdog, idle, ring);
  Connection& served = *connection;
  served.run(std::move(connection), std::move(ended));
}

}  // namespace http

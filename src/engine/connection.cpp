#include "engine/connection.h"

#include <algorithm>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "engine/header_budget.h"
#include "engine/idle_connections.h"
#include "engine/reply_head.h"
#include "engine/request_parser.h"
#include "engine/resume.h"
#include "http/messages.h"
#include "http/target.h"

namespace engine {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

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

class Connection final : public Watchdog::Watched, public IdleConnections::Entry {
 public:
  Connection(std::unique_ptr<Transport> transport, const ConnectionSettings& settings, Watchdog& watchdog,
             IdleConnections* idle)
      : transport_(std::move(transport)),
        settings_(settings),
        limits_(settings.limits),
        watchdog_(watchdog),
        idle_(idle),
        buffer_(headLimit(settings.limits.credentialFields)),
        client_(*transport_) {
    watchdog_.watch(*this);
    waitFor(IdleConnections::Wait::kFirstByte);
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
    try {
      for (;;) {
        RequestParser parser(request_, limits_.credentialFields);
        Exchange exchange(parser);
        // The head and the checks before routing; a fault is refused and closes the connection.
        const beast::error_code headEc = co_await readHead(parser);
        if (!headRead(exchange, headEc)) break;
        if (planRequest(exchange)) {
          // The route's step before the body, "100 Continue" when the client waits for it, the body.
          if (const http::Handler::StepBeforeBody* before = exchange.plan.stepBeforeBody()) {
            exchange.prepared = co_await awaitOn(transport_->executor(), (*before)(request_));
          }
          if (readsBody(exchange)) {
            if (co_await continueIfAwaited(exchange)) break;
            const beast::error_code bodyEc = co_await readBody(parser);
            if (!bodyRead(exchange, bodyEc)) break;
          }
          // The answer, at once or awaited.
          if (startAnswer(exchange)) co_await net::post(transport_->executor(), kResume);
          http::Answer answer = settings_.dispatch.answer(exchange.plan, request_, client_,
                                                          exchange.prepared ? &*exchange.prepared : nullptr);
          if (http::Reply* ready = answer.ready()) {
            exchange.reply = std::move(*ready);
          } else {
            exchange.reply = co_await awaitOn(transport_->executor(), std::move(answer).later());
          }
        }
        // The reply, then what it left of the body read and dropped, then the next request.
        planAfterReply(exchange);
        if (co_await sendReply(exchange)) break;
        if (exchange.drainAfterReply) {
          const beast::error_code drainEc = co_await drainBody(parser);
          drainDone(exchange, drainEc);
        }
        if (!nextRequest(exchange)) break;
      }
      if (refusal_) lingerOnClose_ = !co_await refuse();
    } catch (...) {
      failure = std::current_exception();
      lingerOnClose_ = false;
    }
    if (closeWithLinger()) co_await DiscardAwaiter(*this);
    self.reset();
    if (ended) ended(failure);
  }

 private:
  // One request and its reply, as the steps of run() hand them on.
  struct Exchange {
    explicit Exchange(RequestParser& p) : parser(p) {}

    RequestParser& parser;
    http::Dispatch::Plan plan;
    bool clientAwaitsContinue = false;
    bool continueSent = false;
    http::Reply reply;
    bool keepAlive = false;                       // the connection carries another request after this one
    bool drainAfterReply = false;                 // the rest of the body is read and dropped after the reply
    std::optional<http::Handler::Call> prepared;  // what answers, from the route's step before the body
  };

  // Takes the outcome of the head read and judges the head: false when the request ends here
  // (refusal_ is what answers it, if anything).
  bool headRead(Exchange& exchange, const beast::error_code& headEc) {
    returnHeaderBytes();
    if (idle_ != nullptr) idle_->leave(*this);
    refusal_ = headEc ? headerFault(headEc) : checkHead(exchange.parser);
    return !headEc && !refusal_;
  }

  // Asks the dispatch what the head makes of the request: false when its reply answers it before
  // the body (the router's own 404, 405, 307, or the guard's). A route's step before the body is
  // the route's own work, not the client's: no time-out runs meanwhile.
  bool planRequest(Exchange& exchange) {
    exchange.plan = settings_.dispatch.atHead(request_, target_);
    exchange.clientAwaitsContinue = exchange.parser.expectsContinue() && exchange.parser.httpVersion() >= 11;
    if (exchange.plan.answer) {
      exchange.reply = std::move(*exchange.plan.answer);
      return false;
    }
    if (exchange.plan.stepBeforeBody() != nullptr) deadline = Watchdog::kNever;
    return true;
  }

  // Whether the body is to be read before the answer: what the route keeps of it has not all
  // arrived yet. The client holds the body back until it sees "100 Continue"; it is sent only
  // when a handler is going to read the body.
  bool readsBody(Exchange& exchange) {
    exchange.parser.setBodyLimit(exchange.plan.bodyLimit());
    return !exchange.parser.is_done() && !exchange.parser.bodyFull();
  }

  // Takes the outcome of the body read: false when the request ends here. A body that the client
  // framed wrong or cut short gets the route's reply for it (else a plain 400); a failed or timed
  // out stream gets none.
  bool bodyRead(Exchange& exchange, const beast::error_code& bodyEc) {
    if (!bodyEc) return true;
    if (isBodyFault(bodyEc)) {
      http::Dispatch::Refusal refusal = http::Dispatch::bodyUnreadable(exchange.plan, request_);
      refusal_ = std::move(refusal.reply);
      refusalHeadOnly_ = refusal.headOnly;
    }
    return false;
  }

  // The request is read; the answer is the route's own work, not the client's. True for an
  // answer that may wait: the other connections of the thread that have a request ready go first,
  // so that what it checks to answer at once (a system call, which costs more than the rest of
  // the request) may serve every request read before the check.
  bool startAnswer(const Exchange& exchange) {
    deadline = Watchdog::kNever;
    if (!exchange.plan.mayWait()) return false;
    client_.setReadAt(http::Client::Clock::now());
    return true;
  }

  // Whether the connection carries another request, and what happens to body bytes nobody read.
  // A request that asked for close gets it, whatever happens to its body. Unless the client is
  // still waiting for "100 Continue" (it may or may not send the body now), a modest remainder is
  // read and dropped after the reply so the connection can carry the next request; a larger one
  // closes it.
  void planAfterReply(Exchange& exchange) {
    RequestParser& parser = exchange.parser;
    exchange.keepAlive = mayKeepAlive(parser);
    if (parser.is_done()) return;
    if (!exchange.keepAlive || (exchange.clientAwaitsContinue && !exchange.continueSent) || !startDrain(parser)) {
      exchange.keepAlive = false;
    } else {
      exchange.drainAfterReply = true;
    }
  }

  // Takes the outcome of the drain: the connection carries the next request when the body was read whole.
  void drainDone(Exchange& exchange, const beast::error_code& drainEc) {
    exchange.keepAlive = !drainEc && exchange.parser.is_done();
    if (exchange.keepAlive) endLinger();
  }

  // After the reply: false when the connection closes now (lingering when request bytes are
  // still unread).
  bool nextRequest(const Exchange& exchange) {
    if (!exchange.keepAlive) {
      lingerOnClose_ = !exchange.parser.is_done() || buffer_.size() > 0;
      return false;
    }
    awaitingFirstByte_ = buffer_.size() == 0;
    if (awaitingFirstByte_) {
      waitFor(IdleConnections::Wait::kNextRequest);
      if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
    }
    return true;
  }

  // The connection ends: its sending side is shut down. True when request bytes are still on
  // their way: closing now would reset the connection, and the reset destroys the reply the
  // client has not read yet. What arrives before the client's end of stream is then read and
  // dropped, within the linger time-outs.
  bool closeWithLinger() {
    transport_->shutdownSend();
    if (!lingerOnClose_ || expired_ || peerEnded_) return false;
    if (!lingering_) startLinger();
    releaseStorage();
    return true;
  }

  bool headOnly() const { return request_.method == http::Verb::head; }

  // Parses until `enough` holds or something fails, receiving whenever the buffer runs dry; the
  // outcome is the error that ended parsing, or none. An awaiter whose read loop runs in its
  // completion rather than a coroutine: every request passes through it, and a coroutine frame
  // per request would cost more than most routes' own work.
  template <class Enough>
  class ParseAwaiter final : public Transport::Waiter {
   public:
    ParseAwaiter(Connection& connection, RequestParser& parser, Enough enough, Phase phase)
        : connection_(connection), parser_(parser), enough_(enough), phase_(phase) {}

    // A small request usually came whole with one read: parsed from the buffer, no suspension.
    bool await_ready() { return step(); }
    void await_suspend(std::coroutine_handle<> coroutine) {
      coroutine_ = coroutine;
      receive();
    }
    beast::error_code await_resume() {
      if (failure_) std::rethrow_exception(failure_);
      return ec_;
    }

    void complete(const beast::error_code& ec, std::size_t n) noexcept override {
      if (!took(ec, n)) {
        try {
          receive();
          return;
        } catch (...) {
          failure_ = std::current_exception();
        }
      }
      coroutine_.resume();
    }
    // The frame owns the connection, and with it this object: nothing here is touched after.
    void abandon() noexcept override { coroutine_.destroy(); }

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
      if (phase_ == Phase::kHead) c.headUnfinished(parser_);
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

    void receive() { connection_.transport_->receive(connection_.readSpace(), *this); }

    Connection& connection_;
    RequestParser& parser_;
    Enough enough_;
    Phase phase_;
    std::coroutine_handle<> coroutine_;
    beast::error_code ec_;
    std::exception_ptr failure_;
  };

  template <class Enough>
  ParseAwaiter<Enough> parseUntil(RequestParser& parser, Enough enough, Phase phase) {
    return ParseAwaiter<Enough>(*this, parser, enough, phase);
  }

  using PhaseAwaiter = ParseAwaiter<bool (*)(const RequestParser&)>;

  // Reads a new request's head: the connection waits idle for its first byte when it has carried
  // a request before, and its header time starts with that byte.
  PhaseAwaiter readHead(RequestParser& parser) {
    deadline = watchdog_.now() + (awaitingFirstByte_ ? limits_.idle : limits_.header);
    return parseUntil(parser, headerDone, Phase::kHead);
  }

  // Reads the body, as far as the route keeps it; each read that brings bytes moves the deadline on.
  PhaseAwaiter readBody(RequestParser& parser) {
    deadline = watchdog_.now() + limits_.progress;
    return parseUntil(parser, bodyDoneOrFull, Phase::kBody);
  }

  // Reads and drops the rest of the body after the reply, lingering: the client has its answer
  // however long that takes, and meanwhile the connection waits only for its client.
  PhaseAwaiter drainBody(RequestParser& parser) {
    startLinger();
    return parseUntil(parser, drained, Phase::kDrain);
  }

  // Reads and drops what arrives until the client's end of stream, a failed read, or the linger
  // deadline.
  class DiscardAwaiter final : public Transport::Waiter {
   public:
    explicit DiscardAwaiter(Connection& connection) : connection_(connection) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) {
      coroutine_ = coroutine;
      receive();
    }
    void await_resume() const noexcept {}

    void complete(const beast::error_code& ec, std::size_t n) noexcept override {
      Connection& c = connection_;
      if (!ec.failed() && n != 0 && !c.expired_) {
        c.lingerDeadline();
        try {
          receive();
          return;
        } catch (...) {
          // No room for the bytes: lingering ends here.
        }
      }
      coroutine_.resume();
    }
    void abandon() noexcept override { coroutine_.destroy(); }

   private:
    // The bytes are read into a small room of the buffer and never committed: a lingering
    // connection holds no more than that.
    void receive() { connection_.transport_->receive(connection_.buffer_.prepare(kMinRead), *this); }

    Connection& connection_;
    std::coroutine_handle<> coroutine_;
  };

  // Before a lingering close: what the last request made the connection hold (its read buffer,
  // its fields and body) is given back, since only the client's end of stream is awaited now.
  void releaseStorage() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    request_ = http::Request{};
  }

  // Lingering starts: from now on the connection waits only for its client, within the linger
  // time-outs, and counts as idle.
  void startLinger() {
    lingering_ = true;
    lingerUntil_ = watchdog_.now() + limits_.lingerTotal;
    lingerDeadline();
    waitFor(IdleConnections::Wait::kNextRequest);
  }

  // Another lingering read may take what is left of the linger time, and the quiet time at most.
  void lingerDeadline() { deadline = std::min(watchdog_.now() + limits_.lingerQuiet, lingerUntil_); }

  // The body was drained whole: the connection carries the next request.
  void endLinger() {
    lingering_ = false;
    if (idle_ != nullptr) idle_->leave(*this);
  }

  void waitFor(IdleConnections::Wait wait) {
    if (idle_ != nullptr) idle_->enter(*this, wait);
  }

  // A head read needs more bytes than have come: once the head has begun, the connection waits
  // for the rest of it, from now on (its first byte, or the start of a head already buffered).
  void headUnfinished(const RequestParser& parser) {
    if (buffer_.size() != 0 || parser.got_some()) waitFor(IdleConnections::Wait::kHead);
  }

  // Writes the pieces whole, and then what a file reply holds beyond them: its file a piece at a
  // time as the file gives its bytes, then its tail. Each goes out at once as far as the transport
  // takes it, the rest as the socket takes it; each step of progress moves the deadline on, and
  // after kFileTurn file bytes in a row the other connections of the thread get their turn. The
  // outcome is the error that ended the write, or none.
  class WriteAwaiter final : public Transport::Waiter {
   public:
    WriteAwaiter(Connection& connection, const Transport::Pieces& pieces, const http::Reply* fileReply = nullptr)
        : connection_(connection), pieces_(pieces), fileReply_(fileReply) {}

    bool await_ready() { return advance(); }
    void await_suspend(std::coroutine_handle<> coroutine) {
      coroutine_ = coroutine;
      proceed();
    }
    beast::error_code await_resume() const { return ec_; }

    void complete(const beast::error_code& ec, std::size_t n) noexcept override {
      Connection& c = connection_;
      if (c.expired_) {
        ec_ = net::error::timed_out;
      } else if (ec) {
        ec_ = ec;
      } else {
        consume(n);
        c.deadline = c.watchdog_.now() + c.limits_.progress;
        if (goOn()) return;
      }
      coroutine_.resume();
    }
    void abandon() noexcept override { coroutine_.destroy(); }

   private:
    // Hands the writer back after the other connections had their turn; abandons it when the
    // context shuts down first.
    class TurnOver {
     public:
      explicit TurnOver(WriteAwaiter& writer) noexcept : writer_(&writer) {}
      TurnOver(TurnOver&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)) {}
      TurnOver& operator=(TurnOver&&) = delete;
      ~TurnOver() {
        if (writer_ != nullptr) writer_->abandon();
      }
      void operator()() {
        WriteAwaiter& writer = *std::exchange(writer_, nullptr);
        if (!writer.goOn()) writer.coroutine_.resume();
      }

     private:
      WriteAwaiter* writer_;
    };

    // Sends at once what the transport takes; true when the write is over (done, or ec_ says
    // why not), false when the rest waits (for the socket, or for the thread's other connections).
    bool advance() {
      Connection& c = connection_;
      for (;;) {
        while (net::buffer_size(pieces_) != 0) {
          consume(c.transport_->sendAtOnce(pieces_, ec_));
          if (ec_ == net::error::would_block) {
            ec_ = {};
            c.deadline = c.watchdog_.now() + c.limits_.progress;
            return false;
          }
          if (ec_) return true;
        }
        if (!refill()) return true;
        if (yield_) return false;
      }
    }

    // Starts what advance() left waiting.
    void proceed() {
      if (std::exchange(yield_, false)) {
        net::post(connection_.transport_->executor(), TurnOver(*this));
      } else {
        connection_.transport_->send(pieces_, *this);
      }
    }

    // After progress: true when the write goes on in the background, false when it is over.
    bool goOn() noexcept {
      try {
        if (advance()) return false;
        proceed();
        return true;
      } catch (...) {
        ec_ = net::error::no_memory;
        return false;
      }
    }

    // Once the pieces are out: the next piece of the file, else the tail. False when nothing is
    // left (or the file failed: ec_ says so).
    bool refill() {
      if (fileReply_ == nullptr) return false;
      const http::ReplyFile& file = *fileReply_->file;
      if (sinceTurn_ >= kFileTurn) {
        sinceTurn_ = 0;
        yield_ = true;
      }
      if (offset_ < file.size()) {
        if (!chunk_) {
          chunkBytes_ = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kFileChunk));
          chunk_ = std::make_unique_for_overwrite<char[]>(chunkBytes_);
        }
        std::size_t n = 0;
        ec_ = readFilePiece(file, offset_, std::span<char>(chunk_.get(), chunkBytes_), n);
        if (ec_) return false;
        offset_ += n;
        sinceTurn_ += n;
        pieces_ = {net::buffer(chunk_.get(), n), net::const_buffer()};
        return true;
      }
      if (tailSent_ || fileReply_->tail.empty()) return false;
      tailSent_ = true;
      pieces_ = {net::buffer(fileReply_->tail), net::const_buffer()};
      return true;
    }

    void consume(std::size_t n) {
      for (net::const_buffer& piece : pieces_) {
        const std::size_t taken = std::min(n, piece.size());
        piece += taken;
        n -= taken;
      }
    }

    Connection& connection_;
    Transport::Pieces pieces_;
    const http::Reply* fileReply_;  // set for a reply that goes on with a file
    std::unique_ptr<char[]> chunk_;
    std::size_t chunkBytes_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t sinceTurn_ = 0;
    bool tailSent_ = false;
    bool yield_ = false;  // the thread's other connections go first
    std::coroutine_handle<> coroutine_;
    beast::error_code ec_;
  };

  WriteAwaiter write(const Transport::Pieces& pieces) { return WriteAwaiter(*this, pieces); }

  // The reply to a header that could not be read: 431 past the header limit (or the server's
  // header budget), 400 for malformed bytes; none when the stream ended, failed or timed out.
  static std::optional<http::Reply> headerFault(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return http::textReply(431, http::kHeaderTooLargeBody);
    if (isSyntaxError(ec)) return http::textReply(400, http::kBadRequestBody);
    return std::nullopt;
  }

  // Judges a complete header before routing: the target's form, the Host field (one, or none
  // from HTTP/1.0), the Transfer-Encoding, then the Host's name (421) and the Origin's (403 unless
  // the request presents the key). A reply refuses the request and closes the connection. On
  // success the request's path and query are set.
  std::optional<http::Reply> checkHead(const RequestParser& parser) {
    const std::optional<http::Target> target = http::splitTarget(request_.target);
    const bool hostOk = parser.hostFields() == 1 || (parser.hostFields() == 0 && parser.httpVersion() < 11);
    if (!target || !hostOk || parser.transferCoding() == TransferCoding::kMalformed) {
      return http::textReply(400, http::kBadRequestBody);
    }
    if (parser.transferCoding() == TransferCoding::kUnsupported) return http::textReply(501, http::kNotImplementedBody);
    // A client names the same host in every request of a connection: the last one allowed is
    // kept, and compared instead of judged again.
    if (parser.hostFields() == 1 && settings_.hostCheck.active() && (!hostAllowed_ || parser.host() != allowedHost_)) {
      if (!settings_.hostCheck.allows(parser.host())) return http::textReply(421, http::kMisdirectedBody);
      allowedHost_.assign(parser.host());
      hostAllowed_ = true;
    }
    if (parser.originFields() != 0 && settings_.hostCheck.active()) {
      for (const auto& [name, value] : request_.headers) {
        if (beast::iequals(name, "origin") && !settings_.hostCheck.allowsOrigin(value)) {
          // A page elsewhere can make a browser send this, but cannot give it the key. What the
          // check found is kept for the key check behind the route.
          request_.keyPresented = limits_.presentsKey && limits_.presentsKey(request_);
          if (!request_.keyPresented) return http::textReply(403, http::kForbiddenBody);
          break;
        }
      }
    }
    target_ = *target;
    request_.path.assign(target->path);
    request_.query.assign(target->query);
    return std::nullopt;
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

  // At the connection cap, the server needs the place of this connection, which waits for its
  // client: it ends as if its time had run out. Unless it lingers or has begun a head, it is
  // passed over when its client's request has already arrived (the read that takes it is on its
  // way): it no longer waits. A head begun is taken however its bytes trickle.
  bool reclaim(IdleConnections::Wait waited) override {
    if (!lingering_ && waited != IdleConnections::Wait::kHead && transport_->bytesWaiting()) return false;
    expire();
    return true;
  }

  // The watchdog found the deadline passed: pending and later I/O on the socket fails, and the
  // coroutine ends without answering.
  void expire() override {
    expired_ = true;
    transport_->stop();
  }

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
      if (idle_ != nullptr) idle_->arrived(*this);
      if (awaitingFirstByte_) {
        awaitingFirstByte_ = false;
        deadline = watchdog_.now() + limits_.header;
      }
    }
    return {};
  }

  // Writes the head and the body. The reply must stay alive until the write is awaited.
  WriteAwaiter send(const http::Reply& reply, Persistence persistence, bool headOnly = false) {
    buildReplyHead(head_, reply, date_.now(), persistence);
    return WriteAwaiter(*this, {net::buffer(head_), headOnly ? net::const_buffer() : net::buffer(reply.body)});
  }

  // Writes the reply that ends the connection early.
  WriteAwaiter refuse() { return send(*refusal_, Persistence::kClose, refusalHeadOnly_); }

  // Writes "100 Continue" when the client holds the body back until it sees it (nothing else).
  WriteAwaiter continueIfAwaited(Exchange& exchange) {
    exchange.continueSent = exchange.clientAwaitsContinue;
    if (!exchange.clientAwaitsContinue) return write({net::const_buffer(), net::const_buffer()});
    return write({net::buffer(kContinueLine), net::const_buffer()});
  }

  // Writes the answer: head and body, then a file reply's file from the disk and its tail.
  WriteAwaiter sendReply(const Exchange& exchange) {
    const http::Reply& reply = exchange.reply;
    buildReplyHead(head_, reply, date_.now(), persistenceOf(exchange.parser, exchange.keepAlive));
    if (headOnly()) return WriteAwaiter(*this, {net::buffer(head_), net::const_buffer()});
    return WriteAwaiter(*this, {net::buffer(head_), net::buffer(reply.body)}, reply.file ? &reply : nullptr);
  }

  // What the next piece of a file reply is: its bytes, or the error that fails the reply (the
  // Content-Length was promised, so a file that fails or ends short cannot be answered).
  static beast::error_code readFilePiece(const http::ReplyFile& file, std::uint64_t offset, std::span<char> into,
                                         std::size_t& n) {
    const core::Result<std::size_t> got = file.read(offset, into);
    if (!got) return beast::error_code(boost::system::errc::io_error, boost::system::generic_category());
    n = *got;
    return n == 0 ? beast::error_code(net::error::eof) : beast::error_code{};
  }

  std::unique_ptr<Transport> transport_;
  const ConnectionSettings& settings_;
  const ServerLimits& limits_;
  Watchdog& watchdog_;
  IdleConnections* idle_;  // null: never reclaimed
  bool expired_ = false;
  bool lingerOnClose_ = false;  // the last reply closes the connection with request bytes unread
  // The reply that ends the connection early (a fault in the head or body), if any, and whether
  // it goes without its body.
  std::optional<http::Reply> refusal_;
  bool refusalHeadOnly_ = false;
  bool peerEnded_ = false;  // a read found the client's end of stream
  bool lingering_ = false;  // the last reply is out; only the client's bytes are awaited
  Watchdog::Clock::time_point lingerUntil_{};
  // The next head read waits idle for its first byte (its arrival starts the header time). A new
  // connection's first byte is part of its header time.
  bool awaitingFirstByte_ = false;
  beast::flat_buffer buffer_;
  http::Request request_;
  http::Client client_;  // what the handlers that await see of the connection
  std::string head_;
  std::string allowedHost_;           // the Host value of an earlier request that passed the check
  bool hostAllowed_ = false;          // allowedHost_ holds one
  http::Target target_;               // the current request's, split; views into request_.target
  std::size_t headerBytesTaken_ = 0;  // from settings_.headerBudget, for the header being read
  DateText date_;
};

}  // namespace

void serveConnection(std::unique_ptr<Transport> transport, const ConnectionSettings& settings, Watchdog& watchdog,
                     IdleConnections* idle, ConnectionEnded ended) {
  auto connection = std::make_unique<Connection>(std::move(transport), settings, watchdog, idle);
  Connection& served = *connection;
  served.run(std::move(connection), std::move(ended));
}

}  // namespace engine

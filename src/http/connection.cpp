#include "http/connection.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>  // boost/beast string_view streaming needs the full declaration
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "http/header_budget.h"
#include "http/messages.h"
#include "http/reply_head.h"
#include "http/request_parser.h"
#include "http/target.h"

namespace http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// Body bytes a reply may leave unread and still keep the connection: they are read and dropped
// after the handler. Anything longer closes the connection instead of being read.
constexpr std::uint64_t kDrainBound = 256 * 1024;
// A buffer that grew past this for one large request is given back once it is empty.
constexpr std::size_t kIdleBufferCapacity = 4 * 1024;

// Bytes asked of the socket per read, at most and (unless the buffer is at its limit) at least.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMinRead = 512;  // as Beast's read_size takes it
// The most the read buffer holds: a whole header must fit, and nothing else waits in it unparsed
// for long (body bytes are taken as they come; a chunk-size line or a trailer section has a
// limit of its own, below this).
constexpr std::size_t kReadBufferLimit = kHeaderLimit;

// A file reply goes out in sendfile calls of at most this many bytes; after this many in a row
// without the socket being full, the coroutine lets the other connections of its thread run.
constexpr std::size_t kSendfileChunk = 256 * 1024;
constexpr std::uint64_t kSendfileTurn = 1024 * 1024;

constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// A fault in the bytes the client sent, as opposed to the stream ending or failing.
bool isSyntaxError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool headerDone(const RequestParser& parser) { return parser.is_header_done(); }
bool bodyDoneOrFull(const RequestParser& parser) { return parser.is_done() || parser.bodyFull(); }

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

class Connection final : public Watchdog::Watched {
 public:
  Connection(tcp::socket socket, const ConnectionSettings& settings, Watchdog& watchdog)
      : socket_(std::move(socket)),
        settings_(settings),
        limits_(settings.limits),
        watchdog_(watchdog),
        buffer_(kReadBufferLimit) {
    request_.peerSocket = socket_.native_handle();
    watchdog_.watch(*this);
  }

  // One request after the other, in one coroutine frame: reading, answering and finishing a
  // request costs no frame of its own.
  net::awaitable<void> run() {
    // A new connection's first byte is part of its header time; later requests first wait idle.
    bool awaitingFirstByte = false;
    for (;;) {
      RequestParser parser(request_);
      deadline = watchdog_.now() + (awaitingFirstByte ? limits_.idle : limits_.header);
      // The read loop is written out here rather than awaited from parseUntil: the header of
      // every request passes through it, and a coroutine frame per request costs more than the
      // route's own work.
      beast::error_code headEc;
      while (!parseBuffered(parser, headerDone, headEc)) {
        if (!makeHeaderRoom()) {
          headEc = bhttp::error::header_limit;
          break;
        }
        auto [readEc, n] = co_await readSome();
        headEc = afterRead(parser, readEc, n);
        if (headEc) break;
        if (awaitingFirstByte) {
          awaitingFirstByte = false;
          deadline = watchdog_.now() + limits_.header;
        }
      }
      returnHeaderBytes();
      if (headEc) {
        if (std::optional<Reply> refusal = headerFault(headEc)) co_await send(*refusal, Persistence::kClose);
        break;
      }
      if (std::optional<Reply> refusal = checkHead(parser)) {
        co_await send(*refusal, Persistence::kClose);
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
          co_await route.prepare(request_);
        }
        parser.setBodyLimit(route.bodyLimit);
        if (!parser.is_done() && !parser.bodyFull()) {
          // The client holds the body back until it sees "100 Continue"; it is sent only when a
          // handler is going to read the body.
          if (clientAwaitsContinue) {
            auto [ec, n] = co_await net::async_write(socket_, net::buffer(kContinueLine), writeProgress(), kNoThrow);
            if (ec) break;
            continueSent = true;
          }
          // A small body usually came with the header and is parsed without a read.
          beast::error_code bodyEc;
          if (!parseBuffered(parser, bodyDoneOrFull, bodyEc)) bodyEc = co_await parseUntil(parser, bodyDoneOrFull);
          if (bodyEc) {
            // (Two statements: g++ 12 mishandles a conditional's temporary across co_await.)
            if (isBodyFault(bodyEc) && route.bodyUnreadable) {
              co_await send(*route.bodyUnreadable, Persistence::kClose, request_.method == Verb::head);
            } else if (isBodyFault(bodyEc)) {
              co_await send(textReply(400, kBadRequestBody), Persistence::kClose);
            }
            break;
          }
        }
        deadline = Watchdog::kNever;
        if (const Handler::AnswerNow* now = route.handler.answerNow()) {
          if (request_.body.size() > kLargeBodyBytes && settings_.largeBodies != nullptr) {
            reply = co_await runBlocking(*settings_.largeBodies, [&] { return (*now)(request_); });
          } else {
            reply = (*now)(request_);
          }
        } else if (const Handler::NowOrLater* either = route.handler.nowOrLater()) {
          std::optional<Reply> now = either->now(request_);
          if (now) {
            reply = std::move(*now);
          } else {
            reply = co_await either->later(request_);
          }
        } else {
          reply = co_await route.handler(request_);
        }
      }

      bool keepAlive = mayKeepAlive(parser);
      if (!parser.is_done()) {
        // Body bytes nobody reads. Unless the client is still waiting for "100 Continue" (it may
        // or may not send the body now), a modest remainder is read and dropped so the
        // connection can carry the next request; a larger one closes it.
        if (clientAwaitsContinue && !continueSent) {
          keepAlive = false;
        } else if (!co_await drain(parser)) {
          keepAlive = false;
        }
      }

      const Persistence persistence = persistenceOf(parser, keepAlive);
      const bool headOnly = request_.method == Verb::head;
      beast::error_code writeEc;
      if (reply.file && !headOnly) {
        writeEc = co_await sendWithFile(reply, persistence);
      } else {
        writeEc = std::get<0>(co_await send(reply, persistence, headOnly));
      }
      if (writeEc || !keepAlive) break;
      awaitingFirstByte = buffer_.size() == 0;
      if (awaitingFirstByte && buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  ~Connection() { returnHeaderBytes(); }

 private:
  // The reply to a header that could not be read: 431 past the header limit (or the server's
  // header budget), 400 for malformed bytes; none when the stream ended, failed or timed out.
  static std::optional<Reply> headerFault(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return textReply(431, kHeaderTooLargeBody);
    if (isSyntaxError(ec)) return textReply(400, kBadRequestBody);
    return std::nullopt;
  }

  // Judges a complete header before routing: the target's form, the Host field (one, or none
  // from HTTP/1.0), the Transfer-Encoding, then the Host's name. A reply refuses the request and
  // closes the connection. On success the request's path and query are set.
  std::optional<Reply> checkHead(const RequestParser& parser) {
    const std::optional<Target> target = splitTarget(request_.target);
    const bool hostOk = parser.hostFields() == 1 || (parser.hostFields() == 0 && parser.httpVersion() < 11);
    if (!target || !hostOk || parser.transferCoding() == TransferCoding::kMalformed) {
      return textReply(400, kBadRequestBody);
    }
    if (parser.transferCoding() == TransferCoding::kUnsupported) return textReply(501, kNotImplementedBody);
    // A client names the same host in every request of a connection: the last one allowed is
    // kept, and compared instead of judged again. Empty means none passed yet (an empty Host
    // never passes).
    if (parser.hostFields() == 1 && settings_.hostCheck.active() &&
        (allowedHost_.empty() || parser.host() != allowedHost_)) {
      if (!settings_.hostCheck.allows(parser.host())) return textReply(421, kMisdirectedBody);
      allowedHost_.assign(parser.host());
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

  // Before a header read: when the buffer must grow for the next read and the growth takes it
  // past the free allowance, the bytes above the allowance are taken from the server's header
  // budget first, and the buffer is grown here to exactly what was paid for. False when the
  // budget is spent.
  bool makeHeaderRoom() {
    if (buffer_.capacity() - buffer_.size() >= kMinRead) [[likely]]
      return true;
    return growHeaderRoom();
  }

  [[gnu::noinline]] bool growHeaderRoom() {
    const std::size_t size = buffer_.size();
    const std::size_t capacity = buffer_.capacity();
    if (capacity >= kReadBufferLimit || settings_.headerBudget == nullptr) return true;
    // What the buffer would grow to for the next read.
    const std::size_t grown = std::min(kReadBufferLimit, std::max(2 * size, size + kMinRead));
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

  // Gives the header budget back what this connection took for its header.
  void returnHeaderBytes() {
    if (headerBytesTaken_ == 0) return;
    settings_.headerBudget->give(headerBytesTaken_);
    headerBytesTaken_ = 0;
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

  // Reads the rest of the body, dropping it, as long as it stays within kDrainBound.
  net::awaitable<bool> drain(RequestParser& parser) {
    deadline = watchdog_.now() + limits_.progress;
    parser.setBodyLimit(request_.body.size());  // nothing more is kept
    if (const auto remaining = parser.content_length_remaining();
        remaining && parser.droppedBytes() + *remaining > kDrainBound) {
      co_return false;
    }
    const beast::error_code ec = co_await parseUntil(
        parser, [](const RequestParser& p) { return p.is_done() || p.droppedBytes() > kDrainBound; });
    co_return !ec && parser.is_done();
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

  // Reads what the socket has into the free space of the buffer (a full buffer reads nothing
  // and fails with buffer_overflow in afterRead).
  net::awaitable<std::tuple<beast::error_code, std::size_t>> readSome() {
    return socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)), kNoThrow);
  }

  // Takes the outcome of readSome: the error that ends parsing, or none to parse on. The end of
  // the stream completes a message that ends with it (or fails it as partial).
  beast::error_code afterRead(RequestParser& parser, const beast::error_code& readEc, std::size_t n) {
    if (expired_) return net::error::timed_out;
    if (n == 0 && !readEc) return bhttp::error::buffer_overflow;
    buffer_.commit(n);
    if (readEc == net::error::eof) {
      if (!parser.got_some()) return bhttp::error::end_of_stream;
      beast::error_code ec;
      parser.put_eof(ec);
      return ec;
    }
    return readEc;
  }

  // Parses until `enough` holds or something fails, reading from the socket whenever the
  // buffer runs dry. This is what Beast's read operations do, written out: their layers of
  // composed operations cost more per request than the parsing itself.
  // Used for bodies: each read that brings bytes moves the deadline on, and what the parser
  // leaves waiting in the buffer (a chunk-size line, a trailer section) is held to its limit.
  template <class Enough>
  net::awaitable<beast::error_code> parseUntil(RequestParser& parser, Enough enough) {
    deadline = watchdog_.now() + limits_.progress;
    beast::error_code ec;
    while (!parseBuffered(parser, enough, ec)) {
      if (!RequestParser::pendingWithinLimits(
              std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()))) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      auto [readEc, n] = co_await readSome();
      ec = afterRead(parser, readEc, n);
      if (ec) break;
      deadline = watchdog_.now() + limits_.progress;
    }
    co_return ec;
  }

  // Writes the head and the body in one gather write. The reply must stay alive until the write
  // is awaited; the buffer list itself is copied into the operation.
  net::awaitable<std::tuple<beast::error_code, std::size_t>> send(const Reply& reply, Persistence persistence,
                                                                  bool headOnly = false) {
    buildReplyHead(head_, reply, date_.now(), persistence);
    std::array<net::const_buffer, 2> buffers = {net::buffer(head_), net::buffer(reply.body)};
    if (headOnly) buffers[1] = net::const_buffer();
    return net::async_write(socket_, buffers, writeProgress(), kNoThrow);
  }

  // A reply with a file: the head and body, the file from the disk, then the tail.
  net::awaitable<beast::error_code> sendWithFile(const Reply& reply, Persistence persistence) {
    if (auto [ec, n] = co_await send(reply, persistence); ec) co_return ec;
    if (const beast::error_code ec = co_await sendFile(*reply.file)) co_return ec;
    if (reply.tail.empty()) co_return beast::error_code();
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(reply.tail), writeProgress(), kNoThrow);
    co_return ec;
  }

  // Sends the file's bytes from offset 0 with sendfile(2): the socket is non-blocking, so a full
  // socket buffer is waited out with the reactor. A file shorter than it said fails the reply
  // (its Content-Length was promised).
  net::awaitable<beast::error_code> sendFile(const ReplyFile& file) {
    beast::error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) co_return ec;
    off_t offset = 0;
    std::uint64_t sinceTurn = 0;
    while (static_cast<std::uint64_t>(offset) < file.size()) {
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(file.size() - static_cast<std::uint64_t>(offset), kSendfileChunk));
      const ssize_t n = ::sendfile(socket_.native_handle(), file.fd(), &offset, want);
      if (n > 0) {
        deadline = watchdog_.now() + limits_.progress;
        sinceTurn += static_cast<std::uint64_t>(n);
        if (sinceTurn >= kSendfileTurn) {
          sinceTurn = 0;
          co_await net::post(socket_.get_executor(), net::use_awaitable);
          if (expired_) co_return net::error::timed_out;
        }
        continue;
      }
      if (n == 0) co_return net::error::eof;  // the file ended early
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return beast::error_code(errno, boost::system::system_category());
      sinceTurn = 0;
      auto [waitEc] = co_await socket_.async_wait(tcp::socket::wait_write, kNoThrow);
      if (waitEc) co_return waitEc;
      if (expired_) co_return net::error::timed_out;
    }
    co_return beast::error_code();
  }

  tcp::socket socket_;
  const ConnectionSettings& settings_;
  const ServerLimits& limits_;
  Watchdog& watchdog_;
  bool expired_ = false;
  beast::flat_buffer buffer_;
  Request request_;
  std::string head_;
  std::string allowedHost_;           // the Host value of an earlier request that passed the check
  Target target_;                     // the current request's, split; views into request_.target
  std::size_t headerBytesTaken_ = 0;  // from settings_.headerBudget, for the header being read
  DateText date_;
};

}  // namespace

net::awaitable<void> serveConnection(tcp::socket socket, const ConnectionSettings& settings, Watchdog& watchdog) {
  Connection connection(std::move(socket), settings, watchdog);
  co_await connection.run();
}

}  // namespace http

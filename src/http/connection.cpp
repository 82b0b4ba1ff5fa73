#include "http/connection.h"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>  // boost/beast string_view streaming needs the full declaration
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/core/read_size.hpp>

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
constexpr std::size_t kIdleBufferCapacity = 64 * 1024;

// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// A fault in the bytes the client sent, as opposed to the stream ending or failing.
bool isSyntaxError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool headerDone(const RequestParser& parser) { return parser.is_header_done(); }
bool bodyDoneOrFull(const RequestParser& parser) { return parser.is_done() || parser.bodyFull(); }

Reply plainReply(unsigned status, std::string_view body) {
  Reply reply;
  reply.status = status;
  reply.contentType = kTextContentType;
  reply.body = body;
  return reply;
}

class Connection {
 public:
  Connection(tcp::socket socket, const Router& router) : socket_(std::move(socket)), router_(router) {}

  // One request after the other, in one coroutine frame: reading, answering and finishing a
  // request costs no frame of its own.
  net::awaitable<void> run() {
    for (;;) {
      RequestParser parser(request_);
      // The read loop is written out here rather than awaited from parseUntil: the header of
      // every request passes through it, and a coroutine frame per request costs more than the
      // route's own work.
      beast::error_code headEc;
      while (!parseBuffered(parser, headerDone, headEc)) {
        auto [readEc, n] = co_await readSome();
        headEc = afterRead(parser, readEc, n);
        if (headEc) break;
      }
      if (headEc) {
        if (headEc == bhttp::error::header_limit) {
          co_await send(plainReply(431, kHeaderTooLargeBody), Persistence::kClose);
        } else if (isSyntaxError(headEc)) {
          co_await send(plainReply(400, kBadRequestBody), Persistence::kClose);
        }
        break;
      }

      const std::optional<Target> target = splitTarget(request_.target);
      const bool hostOk = parser.hostFields() == 1 || (parser.hostFields() == 0 && parser.httpVersion() < 11);
      if (!target || !hostOk || parser.unknownTransferCoding()) {
        co_await send(plainReply(400, kBadRequestBody), Persistence::kClose);
        break;
      }
      request_.path.assign(target->path);
      request_.query.assign(target->query);

      Router::Match match = router_.match(request_.method, request_.target);
      std::optional<Reply> early = std::move(match.answer);
      if (!early && match.route->guard) early = match.route->guard(request_);

      // The client holds the body back until it sees "100 Continue"; it is sent only when a
      // handler is going to read the body.
      const bool clientAwaitsContinue = parser.expectsContinue() && parser.httpVersion() >= 11;
      bool continueSent = false;
      Reply reply;
      if (early) {
        reply = std::move(*early);
      } else {
        parser.setBodyLimit(match.route->bodyLimit);
        if (!parser.is_done() && !parser.bodyFull()) {
          if (clientAwaitsContinue) {
            auto [ec, n] = co_await net::async_write(socket_, net::buffer(kContinueLine), kNoThrow);
            if (ec) break;
            continueSent = true;
          }
          // A small body usually came with the header and is parsed without a read.
          beast::error_code bodyEc;
          if (!parseBuffered(parser, bodyDoneOrFull, bodyEc)) bodyEc = co_await parseUntil(parser, bodyDoneOrFull);
          if (bodyEc) {
            if (isSyntaxError(bodyEc)) co_await send(plainReply(400, kBadRequestBody), Persistence::kClose);
            break;
          }
        }
        if (const Handler::AnswerNow* now = match.route->handler.answerNow()) {
          reply = (*now)(request_);
        } else {
          reply = co_await match.route->handler(request_);
        }
      }

      bool keepAlive = parser.keep_alive();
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

      Persistence persistence = Persistence::kClose;
      if (keepAlive) persistence = parser.httpVersion() >= 11 ? Persistence::kKeepAlive : Persistence::kKeepAlive10;
      auto [writeEc, written] = co_await send(reply, persistence, request_.method == Verb::head);
      if (writeEc || !keepAlive) break;
      if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  // Reads the rest of the body, dropping it, as long as it stays within kDrainBound.
  net::awaitable<bool> drain(RequestParser& parser) {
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
  template <class Enough>
  net::awaitable<beast::error_code> parseUntil(RequestParser& parser, Enough enough) {
    beast::error_code ec;
    while (!parseBuffered(parser, enough, ec)) {
      auto [readEc, n] = co_await readSome();
      ec = afterRead(parser, readEc, n);
      if (ec) break;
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
    return net::async_write(socket_, buffers, kNoThrow);
  }

  tcp::socket socket_;
  const Router& router_;
  beast::flat_buffer buffer_;
  Request request_;
  std::string head_;
  DateText date_;
};

}  // namespace

net::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  Connection connection(std::move(socket), router);
  co_await connection.run();
}

}  // namespace http

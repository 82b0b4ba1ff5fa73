#include "engine/connection.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include "engine/connection_line.h"
#include "engine/head_policy.h"
#include "engine/idle_connections.h"
#include "engine/linger.h"
#include "engine/reply_head.h"
#include "engine/reply_writer.h"
#include "engine/request_parser.h"
#include "engine/request_reader.h"
#include "engine/resume.h"
#include "http/messages.h"
#include "http/target.h"

namespace engine {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A fault in the bytes the client sent, as opposed to the stream ending or failing.
bool isSyntaxError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A body that could not be read because of what the client sent or did (malformed framing, a
// limit passed, the stream ended early), as opposed to the socket failing or timing out.
bool isBodyFault(const beast::error_code& ec) { return isSyntaxError(ec) || ec == bhttp::error::partial_message; }

// The reply to a header that could not be read: 431 past the header limit (or the server's
// header budget), 400 for malformed bytes; none when the stream ended, failed or timed out.
std::optional<http::Reply> headerFault(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return http::textReply(431, http::kHeaderTooLargeBody);
  if (isSyntaxError(ec)) return http::textReply(400, http::kBadRequestBody);
  return std::nullopt;
}

// Whether the connection may carry another request after this one, as far as the request itself
// says. A Transfer-Encoding from an HTTP/1.0 client: the body was read as chunked, but whatever
// sits between may have framed it otherwise, so nothing after it is trusted.
bool mayKeepAlive(const RequestParser& parser) {
  return parser.keep_alive() && !(parser.httpVersion() < 11 && parser.transferCoding() != TransferCoding::kNone);
}

Persistence persistenceOf(const RequestParser& parser, bool keepAlive) {
  if (!keepAlive) return Persistence::kClose;
  return parser.httpVersion() >= 11 ? Persistence::kKeepAlive : Persistence::kKeepAlive10;
}

// The session of one connection: it reads a request (RequestReader), judges its head
// (HeadPolicy), asks the dispatch what to do and for the answer, writes the reply (ReplyWriter),
// and at the end lingers (Linger) when request bytes are still on their way.
class Connection final : public Watchdog::Watched, public IdleConnections::Entry {
 public:
  Connection(std::unique_ptr<Transport> transport, const ConnectionSettings& settings, Watchdog& watchdog,
             IdleConnections* idle)
      : settings_(settings),
        line_(std::move(transport), settings.limits, watchdog, *this, idle, *this),
        linger_(line_),
        reader_(line_, linger_, settings.headerBudget, headLimit(settings.limits.credentialFields)),
        writer_(line_),
        policy_(settings.hostCheck, settings.limits.presentsKey),
        client_(line_.transport()) {
    line_.waitFor(IdleConnections::Wait::kFirstByte);
  }

  // Serves one request after the other until the connection ends, then calls `ended` (with what
  // a handler threw, if anything). The coroutine frame owns the connection: `self` is this object,
  // so a frame destroyed with its I/O context takes the connection along.
  DetachedTask run(std::unique_ptr<Connection> self, ConnectionEnded ended) {
    std::exception_ptr failure;
    try {
      for (;;) {
        RequestParser parser(request_, settings_.limits.credentialFields);
        // The head and the checks before routing; a fault is refused and closes the connection.
        const beast::error_code headEc = co_await reader_.readHead(parser);
        if (!headRead(parser, headEc)) break;
        Exchange exchange{.parser = parser, .plan = settings_.dispatch.atHead(request_, target_)};
        if (planRequest(exchange)) {
          // The route's step before the body, "100 Continue" when the client waits for it, the body.
          if (const http::Handler::StepBeforeBody* before = exchange.plan.stepBeforeBody()) {
            exchange.prepared = co_await awaitOn(executor(), (*before)(request_));
          }
          if (readsBody(exchange)) {
            if (co_await continueIfAwaited(exchange)) break;
            if (!bodyRead(exchange, co_await reader_.readBody(parser))) break;
          }
          // The answer, at once or awaited.
          if (startAnswer(exchange)) co_await net::post(executor(), kResume);
          http::Answer& answer = askAnswer(exchange);
          if (http::Reply* ready = answer.ready()) {
            exchange.reply = ready;
          } else {
            exchange.reply = &exchange.awaited.emplace(co_await awaitOn(executor(), std::move(answer).later()));
          }
        }
        // The reply, then what it left of the body read and dropped, then the next request.
        planAfterReply(exchange);
        if (co_await writer_.send(*exchange.reply, persistenceOf(parser, exchange.keepAlive), headOnly())) break;
        if (exchange.drainAfterReply) drainDone(exchange, co_await reader_.drainBody(parser));
        if (!nextRequest(exchange)) break;
      }
      if (refusal_) lingerOnClose_ = !co_await writer_.send(*refusal_, Persistence::kClose, refusalHeadOnly_);
    } catch (...) {
      failure = std::current_exception();
      lingerOnClose_ = false;
    }
    if (closeWithLinger()) co_await linger_.discard(reader_.releaseForLinger());
    self.reset();
    if (ended) ended(failure);
  }

 private:
  // One request and its reply, as the steps of run() hand them on.
  struct Exchange {
    RequestParser& parser;
    http::Dispatch::Plan plan{};
    bool clientAwaitsContinue = false;
    bool continueSent = false;
    const http::Reply* reply = nullptr;  // the plan's, the answer's, or the awaited one
    std::optional<http::Answer> answer{};
    std::optional<http::Reply> awaited{};
    bool keepAlive = false;                         // the connection carries another request after this one
    bool drainAfterReply = false;                   // the rest of the body is read and dropped after the reply
    std::optional<http::Handler::Call> prepared{};  // what answers, from the route's step before the body
  };

  const net::any_io_executor& executor() const { return line_.transport().executor(); }
  bool headOnly() const { return request_.method == http::Verb::head; }

  // Takes the outcome of the head read and judges the head: false when the request ends here
  // (refusal_ is what answers it, if anything).
  bool headRead(const RequestParser& parser, const beast::error_code& headEc) {
    reader_.headDone();
    line_.leaveIdle();
    refusal_ = headEc ? headerFault(headEc) : policy_.judge(parser, request_, target_);
    return !headEc && !refusal_;
  }

  // Takes what the dispatch made of the head: false when its reply answers the request before the
  // body (the router's own 404, 405, 307, or the guard's). A route's step before the body is the
  // route's own work, not the client's: no time-out runs meanwhile.
  bool planRequest(Exchange& exchange) {
    exchange.clientAwaitsContinue = exchange.parser.expectsContinue() && exchange.parser.httpVersion() >= 11;
    if (exchange.plan.answer) {
      exchange.reply = &*exchange.plan.answer;
      return false;
    }
    if (exchange.plan.stepBeforeBody() != nullptr) line_.noDeadline();
    return true;
  }

  // Whether the body is to be read before the answer: what the route keeps of it has not all
  // arrived yet. The client holds the body back until it sees "100 Continue"; it is sent only
  // when a handler is going to read the body.
  bool readsBody(Exchange& exchange) {
    exchange.parser.setBodyLimit(exchange.plan.bodyLimit());
    return !exchange.parser.is_done() && !exchange.parser.bodyFull();
  }

  // Writes "100 Continue" when the client holds the body back until it sees it (nothing else).
  ReplyWriter::WriteAwaiter continueIfAwaited(Exchange& exchange) {
    exchange.continueSent = exchange.clientAwaitsContinue;
    return writer_.sendContinue(exchange.clientAwaitsContinue);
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
    line_.noDeadline();
    if (!exchange.plan.mayWait()) return false;
    client_.setReadAt(http::Client::Clock::now());
    return true;
  }

  // The dispatch's answer, kept in the exchange as it is given.
  http::Answer& askAnswer(Exchange& exchange) const {
    const http::Handler::Call* prepared = exchange.prepared ? &*exchange.prepared : nullptr;
    return exchange.answer.emplace(
        http::AnswerOf{[&] { return settings_.dispatch.answer(exchange.plan, request_, client_, prepared); }});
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
    if (!exchange.keepAlive || (exchange.clientAwaitsContinue && !exchange.continueSent) ||
        !reader_.startDrain(parser, request_.body.size())) {
      exchange.keepAlive = false;
    } else {
      exchange.drainAfterReply = true;
    }
  }

  // Takes the outcome of the drain: the connection carries the next request when the body was read whole.
  void drainDone(Exchange& exchange, const beast::error_code& drainEc) {
    exchange.keepAlive = !drainEc && exchange.parser.is_done();
    if (exchange.keepAlive) linger_.end();
  }

  // After the reply: false when the connection closes now (lingering when request bytes are
  // still unread).
  bool nextRequest(const Exchange& exchange) {
    if (!exchange.keepAlive) {
      lingerOnClose_ = !exchange.parser.is_done() || reader_.holdsBytes();
      return false;
    }
    reader_.awaitNextRequest();
    return true;
  }

  // The connection ends: its sending side is shut down. True when request bytes are still on
  // their way (see Linger); what the last request made the connection hold is given back first.
  bool closeWithLinger() {
    line_.transport().shutdownSend();
    if (!lingerOnClose_ || line_.expired() || line_.hasPeerEnded()) return false;
    if (!linger_.active()) linger_.start();
    request_ = http::Request{};
    return true;
  }

  // At the connection cap, the server needs the place of this connection, which waits for its
  // client: it ends as if its time had run out. Unless it lingers or has begun a head, it is
  // passed over when its client's request has already arrived (the read that takes it is on its
  // way): it no longer waits. A head begun is taken however its bytes trickle.
  bool reclaim(IdleConnections::Wait waited) override {
    if (!linger_.active() && waited != IdleConnections::Wait::kHead && line_.transport().bytesWaiting()) return false;
    line_.expire();
    return true;
  }

  // The watchdog found the deadline passed: pending and later I/O on the socket fails, and the
  // coroutine ends without answering.
  void expire() override { line_.expire(); }

  const ConnectionSettings& settings_;
  ConnectionLine line_;
  Linger linger_;
  RequestReader reader_;
  ReplyWriter writer_;
  HeadPolicy policy_;
  bool lingerOnClose_ = false;  // the last reply closes the connection with request bytes unread
  // The reply that ends the connection early (a fault in the head or body), if any, and whether
  // it goes without its body.
  std::optional<http::Reply> refusal_;
  bool refusalHeadOnly_ = false;
  http::Request request_;
  http::Client client_;  // what the handlers see of the connection
  http::Target target_;  // the current request's, split; views into request_.target
};

}  // namespace

void serveConnection(std::unique_ptr<Transport> transport, const ConnectionSettings& settings, Watchdog& watchdog,
                     IdleConnections* idle, ConnectionEnded ended) {
  auto connection = std::make_unique<Connection>(std::move(transport), settings, watchdog, idle);
  Connection& served = *connection;
  served.run(std::move(connection), std::move(ended));
}

}  // namespace engine

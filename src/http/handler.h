// What a route does with a request its guard let through. It is one of two kinds:
//   - it answers at once, from the request alone (most routes): Reply(const Request&); the
//     connection calls it without a coroutine, whose frame would cost more than those routes' work;
//   - it awaits something (the file system, the blocking pool): it gives an Answer, its reply at
//     once when it has one (a cache that is valid) or else the coroutine that answers. It sees the
//     Client too (when the request was read, whether the client is still there), and it may have
//     a step before the body (see beforeBody()).
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "http/reply.h"
#include "http/request.h"

namespace http {

// What a handler that awaits gives: its reply, or the coroutine that answers.
class Answer {
 public:
  Answer(Reply reply) : value_(std::move(reply)) {}  // NOLINT(google-explicit-constructor): returned as is
  Answer(boost::asio::awaitable<Reply> later)        // NOLINT(google-explicit-constructor): returned as is
      : value_(std::move(later)) {}

  // Set when the reply is there at once.
  Reply* ready() { return std::get_if<Reply>(&value_); }
  // The coroutine that answers; call it only when ready() is null.
  boost::asio::awaitable<Reply> later() && { return std::get<boost::asio::awaitable<Reply>>(std::move(value_)); }

 private:
  std::variant<Reply, boost::asio::awaitable<Reply>> value_;
};

class Handler {
 public:
  using AnswerNow = std::function<Reply(const Request&)>;
  using Await = std::function<Answer(const Request&, const Client&)>;
  // A step before the body that gives the handler's Await, with what it found bound in.
  using BeforeBody = std::function<boost::asio::awaitable<Await>(const Request&)>;

  Handler() = default;
  // From a callable that takes the request and returns a Reply (answers at once), or takes the
  // request (and the client) and returns an Answer or an awaitable Reply (awaits). A Handler is
  // such a callable too, and is copied or moved as itself, not wrapped.
  // Formatting left alone: clang-format 14 runs a requires clause into the declaration.
  // clang-format off
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Handler> &&
             (std::is_invocable_v<F&, const Request&> || std::is_invocable_v<F&, const Request&, const Client&>))
  Handler(F f) {  // NOLINT(google-explicit-constructor): route tables read as plain lambdas
    if constexpr (std::is_invocable_v<F&, const Request&, const Client&>) {
      call_.template emplace<Await>(std::move(f));
    } else if constexpr (std::is_same_v<std::invoke_result_t<F&, const Request&>, Reply>) {
      call_.template emplace<AnswerNow>(std::move(f));
    } else {
      call_.template emplace<Await>([f = std::move(f)](const Request& request, const Client&) -> Answer {
        return f(request);
      });
    }
  }
  // clang-format on

  // A handler that awaits, with a step before the body: `before(request)` runs once the guard let
  // the request through and before the body is read (and "100 Continue" sent); what it found is
  // handed to `after(request, client, found)` once the body is in.
  template <class T>
  static Handler beforeBody(std::function<boost::asio::awaitable<T>(const Request&)> before,
                            std::function<Answer(const Request&, const Client&, const T&)> after) {
    Handler handler;
    handler.call_.template emplace<BeforeBody>([before = std::move(before), after = std::move(after)](
                                                   const Request& request) { return bind<T>(before(request), after); });
    return handler;
  }

  // Set for a handler that answers at once.
  const AnswerNow* answerNow() const { return std::get_if<AnswerNow>(&call_); }
  // Set for a handler with a step before the body.
  const BeforeBody* beforeBody() const { return std::get_if<BeforeBody>(&call_); }

  // Answers the request: sets `reply` and gives nothing when the answer is there at once, else
  // gives the coroutine that answers. For a handler with a step before the body, `prepared` is
  // what that step gave (it answers instead).
  std::optional<boost::asio::awaitable<Reply>> answer(const Request& request, const Client& client, Reply& reply,
                                                      const Await* prepared = nullptr) const {
    const AnswerNow* now = answerNow();
    if (now != nullptr) {
      reply = (*now)(request);
      return std::nullopt;
    }
    Answer answer = prepared != nullptr ? (*prepared)(request, client) : std::get<Await>(call_)(request, client);
    if (Reply* ready = answer.ready()) {
      reply = std::move(*ready);
      return std::nullopt;
    }
    return std::move(answer).later();
  }

  // The whole answer, the step before the body included, as a coroutine.
  boost::asio::awaitable<Reply> operator()(const Request& request, Client client = Client()) const {
    std::optional<Await> prepared;
    if (const BeforeBody* before = beforeBody()) prepared = co_await (*before)(request);
    Reply reply;
    std::optional<boost::asio::awaitable<Reply>> later =
        answer(request, client, reply, prepared ? &*prepared : nullptr);
    if (later) co_return co_await std::move(*later);
    co_return reply;
  }

 private:
  template <class T>
  static boost::asio::awaitable<Await> bind(boost::asio::awaitable<T> finding,
                                            std::function<Answer(const Request&, const Client&, const T&)> after) {
    T found = co_await std::move(finding);
    co_return Await([after = std::move(after), found = std::move(found)](const Request& request, const Client& client) {
      return after(request, client, found);
    });
  }

  std::variant<AnswerNow, Await, BeforeBody> call_;
};

}  // namespace http

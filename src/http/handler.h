// What a route does with a request its guard let through: it takes the request and the client
// (when the request was read, whether the client is still there) and gives its Answer, the reply
// at once (most routes, and a cache that is valid) or the coroutine that answers. The reply at
// once costs no coroutine frame, which would cost more than most routes' own work.
//
// A route table writes handlers as plain callables: of the request alone giving a Reply (work on
// the request alone, which may run on any thread: see anyThread()), of the request giving an
// awaitable Reply, or of the request and the client giving an Answer. A handler may also have a
// step before the body (see beforeBody()).
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "http/reply.h"
#include "http/request.h"

namespace http {

// What a handler gives: its reply, or the coroutine that answers.
class Answer {
 public:
  Answer(Reply reply) : value_(std::move(reply)) {}  // NOLINT(google-explicit-constructor): returned as is
  Answer(boost::asio::awaitable<Reply> later)        // NOLINT(google-explicit-constructor): returned as is
      : value_(std::move(later)) {}
  // The reply that `make()` gives, made in its place: a reply at once is not moved on its way.
  template <class Make>
  Answer(std::in_place_t /*tag*/, Make make) : value_(std::in_place_index<0>, Made<Make>{make}) {}

  // Set when the reply is there at once.
  Reply* ready() { return std::get_if<Reply>(&value_); }
  // The coroutine that answers; call it only when ready() is null.
  boost::asio::awaitable<Reply> later() && { return std::get<boost::asio::awaitable<Reply>>(std::move(value_)); }

 private:
  // Converts to the reply `make` gives; the conversion's result initialises the reply in place.
  template <class Make>
  struct Made {
    Make& make;
    operator Reply() { return make(); }  // NOLINT(google-explicit-constructor): the point of it
  };

  std::variant<Reply, boost::asio::awaitable<Reply>> value_;
};

// Converts to the answer `make` gives, so that an optional<Answer> is emplaced with it in place.
template <class Make>
struct AnswerOf {
  Make make;
  operator Answer() { return make(); }  // NOLINT(google-explicit-constructor): the point of it
};
// Spelled out for compilers without class template argument deduction for aggregates (clang 14).
template <class Make>
AnswerOf(Make) -> AnswerOf<Make>;

class Handler {
 public:
  using Call = std::function<Answer(const Request&, const Client&)>;
  // A step before the body: it gives what answers the request once the body is in, with what the
  // step found bound in.
  using StepBeforeBody = std::function<boost::asio::awaitable<Call>(const Request&)>;

  Handler() = default;
  // From a callable as the route tables write them (see above). A Handler is such a callable
  // too, and is copied or moved as itself, not wrapped.
  // Formatting left alone: clang-format 14 runs a requires clause into the declaration.
  // clang-format off
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Handler> &&
             (std::is_invocable_v<F&, const Request&> || std::is_invocable_v<F&, const Request&, const Client&>))
  Handler(F f) {  // NOLINT(google-explicit-constructor): route tables read as plain lambdas
    if constexpr (std::is_invocable_v<F&, const Request&, const Client&>) {
      call_ = std::move(f);
    } else {
      anyThread_ = std::is_same_v<std::invoke_result_t<F&, const Request&>, Reply>;
      call_ = [f = std::move(f)](const Request& request, const Client&) -> Answer {
        if constexpr (std::is_same_v<std::invoke_result_t<F&, const Request&>, Reply>) {
          return Answer(std::in_place, [&] { return f(request); });
        } else {
          return f(request);
        }
      };
    }
  }
  // clang-format on

  // A handler with a step before the body: `before(request)` runs once the guard let the request
  // through and before the body is read (and "100 Continue" sent); what it found is handed to
  // `after(request, client, found)` once the body is in.
  template <class T>
  static Handler beforeBody(std::function<boost::asio::awaitable<T>(const Request&)> before,
                            std::function<Answer(const Request&, const Client&, const T&)> after) {
    Handler handler;
    handler.before_ =
        std::make_shared<const StepBeforeBody>([before = std::move(before), after = std::move(after)](
                                                   const Request& request) { return bind<T>(before(request), after); });
    handler.call_ = [step = handler.before_](const Request& request, const Client& client) -> Answer {
      return stepThenAnswer(*step, request, client);
    };
    return handler;
  }

  // The answer. For a handler with a step before the body, the step and then the answer: a
  // dispatch that reads the body runs the step before it instead (stepBeforeBody()).
  Answer operator()(const Request& request, const Client& client) const { return call_(request, client); }

  // The step before the body, if the handler has one.
  const StepBeforeBody* stepBeforeBody() const { return before_.get(); }

  // True when the answer is work on the request alone, given at once: it touches nothing of the
  // connection or of the I/O thread, so it may run on any thread.
  bool anyThread() const { return anyThread_; }

  // The whole answer, the step before the body included, as a coroutine.
  boost::asio::awaitable<Reply> reply(const Request& request, Client client = Client()) const {
    Answer answer = call_(request, client);
    if (Reply* ready = answer.ready()) co_return std::move(*ready);
    co_return co_await std::move(answer).later();
  }

 private:
  template <class T>
  static boost::asio::awaitable<Call> bind(boost::asio::awaitable<T> finding,
                                           std::function<Answer(const Request&, const Client&, const T&)> after) {
    T found = co_await std::move(finding);
    co_return Call([after = std::move(after), found = std::move(found)](const Request& request, const Client& client) {
      return after(request, client, found);
    });
  }

  static boost::asio::awaitable<Reply> stepThenAnswer(const StepBeforeBody& step, const Request& request,
                                                      Client client) {
    const Call answering = co_await step(request);
    Answer answer = answering(request, client);
    if (Reply* ready = answer.ready()) co_return std::move(*ready);
    co_return co_await std::move(answer).later();
  }

  Call call_;
  std::shared_ptr<const StepBeforeBody> before_;  // shared: a Handler is copied with its route
  bool anyThread_ = false;
};

}  // namespace http

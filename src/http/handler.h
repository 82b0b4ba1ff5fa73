// What a route does with a request its guard let through. Most routes answer at once, from the
// request alone; the others wait for something (the file system, the blocking pool) and are
// coroutines; a few answer at once when they can (from a cache that is valid) and wait otherwise.
// A Handler holds any of the three and the connection calls the instant parts directly: a
// coroutine frame per request would cost more than those routes' own work.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"
#include "http/request.h"

namespace http {

class Handler {
 public:
  using AnswerNow = std::function<Reply(const Request&)>;
  using AnswerLater = std::function<boost::asio::awaitable<Reply>(const Request&)>;
  // An answer at once, or none when the handler must wait: then `later` answers.
  using TryNow = std::function<std::optional<Reply>(const Request&)>;
  struct NowOrLater {
    TryNow now;
    AnswerLater later;
  };

  Handler() = default;
  // From any callable that takes the request and returns a Reply or an awaitable Reply. A Handler
  // is such a callable too, and is copied or moved as itself, not wrapped.
  // Formatting left alone: clang-format 14 runs a requires clause into the declaration.
  // clang-format off
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Handler> && std::is_invocable_v<F&, const Request&>)
  Handler(F f) {  // NOLINT(google-explicit-constructor): route tables read as plain lambdas
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const Request&>, Reply>) {
      call_.template emplace<AnswerNow>(std::move(f));
    } else {
      call_.template emplace<AnswerLater>(std::move(f));
    }
  }
  // clang-format on

  // A handler that tries `now` first and awaits `later` when it gives no reply. The connection
  // calls `now` only after the other connections its thread has ready have had their turn, and
  // sets Request::readAt first: what `now` checks to answer at once (a system call, which costs
  // more than the rest of the request) may then serve every request read before the check.
  Handler(TryNow now, AnswerLater later) : call_(NowOrLater{std::move(now), std::move(later)}) {}

  // Set for a handler that answers at once; the connection calls it without a coroutine.
  const AnswerNow* answerNow() const { return std::get_if<AnswerNow>(&call_); }
  // Set for a handler that answers at once when it can.
  const NowOrLater* nowOrLater() const { return std::get_if<NowOrLater>(&call_); }

  // The answer of any kind, as a coroutine.
  boost::asio::awaitable<Reply> operator()(const Request& request) const {
    if (const AnswerNow* now = answerNow()) co_return (*now)(request);
    if (const NowOrLater* either = nowOrLater()) {
      if (std::optional<Reply> reply = either->now(request)) co_return std::move(*reply);
      co_return co_await either->later(request);
    }
    co_return co_await std::get<AnswerLater>(call_)(request);
  }

 private:
  std::variant<AnswerNow, AnswerLater, NowOrLater> call_;
};

}  // namespace http

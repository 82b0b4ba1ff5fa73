// A thin coroutine for the connections: asio completion handlers resume it directly, with none of
// the frames, await_transform and async_result layers of asio::awaitable between the socket and
// the code that reads it. Awaiting an asio::awaitable (a route that waits) is bridged with
// co_spawn, which only the routes that wait pay for.
//
//   DetachedTask serve(...) {
//     auto [ec, n] = co_await socket.async_read_some(buffer, kResume);
//   }
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace engine {

// A coroutine that starts at once and runs on its own: nobody awaits it, and its frame is freed
// when it returns. Its body must catch what it throws (an escaping exception ends the process).
struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Resumes a suspended coroutine once. Until then it owns the coroutine: dropped without being
// used (asio destroys the handlers of a context that shuts down), it destroys the frame, and with
// it everything the coroutine held.
class ResumeHandle {
 public:
  explicit ResumeHandle(std::coroutine_handle<> coroutine) noexcept : coroutine_(coroutine) {}
  ResumeHandle(ResumeHandle&& other) noexcept : coroutine_(std::exchange(other.coroutine_, nullptr)) {}
  ResumeHandle& operator=(ResumeHandle&&) = delete;
  ~ResumeHandle() {
    if (coroutine_) coroutine_.destroy();
  }

  void resume() { std::exchange(coroutine_, nullptr).resume(); }

 private:
  std::coroutine_handle<> coroutine_;
};

// The completion token: `co_await op(args..., kResume)` suspends the coroutine, starts the
// operation, and resumes with the handler's arguments as a tuple.
struct Resume {};
inline constexpr Resume kResume;

template <class Initiation, class InitArgs, class... Results>
class ResumeAwaiter {
 public:
  ResumeAwaiter(Initiation initiation, InitArgs args) : initiation_(std::move(initiation)), args_(std::move(args)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> coroutine) {
    std::apply(
        [&](auto&&... args) {
          std::move(initiation_)(Handler{this, ResumeHandle(coroutine)}, std::forward<decltype(args)>(args)...);
        },
        std::move(args_));
  }

  std::tuple<Results...> await_resume() { return std::move(*results_); }

 private:
  struct Handler {
    ResumeAwaiter* awaiter;
    ResumeHandle resume;

    template <class... Args>
    void operator()(Args&&... args) {
      awaiter->results_.emplace(std::forward<Args>(args)...);
      resume.resume();
    }
  };

  Initiation initiation_;
  InitArgs args_;
  std::optional<std::tuple<Results...>> results_;
};

// Waits for an asio::awaitable from a DetachedTask: it runs as its own asio coroutine on
// `executor`, and its result (or exception) comes back to the awaiting coroutine.
template <class T, class Executor>
class AwaitableAwaiter {
 public:
  AwaitableAwaiter(Executor executor, boost::asio::awaitable<T> work)
      : executor_(std::move(executor)), work_(std::move(work)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> coroutine) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(executor_, std::move(work_),
                            [this, resume = ResumeHandle(coroutine)](std::exception_ptr failure) mutable {
                              failure_ = failure;
                              resume.resume();
                            });
    } else {
      boost::asio::co_spawn(executor_, std::move(work_),
                            [this, resume = ResumeHandle(coroutine)](std::exception_ptr failure, T value) mutable {
                              failure_ = failure;
                              if (!failure) value_.emplace(std::move(value));
                              resume.resume();
                            });
    }
  }

  T await_resume() {
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  struct Nothing {};

  Executor executor_;
  boost::asio::awaitable<T> work_;
  std::exception_ptr failure_;
  std::optional<std::conditional_t<std::is_void_v<T>, Nothing, T>> value_;
};

template <class T, class Executor>
AwaitableAwaiter<T, Executor> awaitOn(Executor executor, boost::asio::awaitable<T> work) {
  return AwaitableAwaiter<T, Executor>(std::move(executor), std::move(work));
}

}  // namespace engine

template <class... Results>
struct boost::asio::async_result<engine::Resume, void(Results...)> {
  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& initiation, engine::Resume /*token*/, InitArgs&&... args) {
    using Args = std::tuple<std::decay_t<InitArgs>...>;
    return engine::ResumeAwaiter<std::decay_t<Initiation>, Args, std::decay_t<Results>...>(
        std::forward<Initiation>(initiation), Args(std::forward<InitArgs>(args)...));
  }
};

// Work that may block (file system, key derivation) runs on a pool of its own; the awaiting
// coroutine resumes on its own I/O executor afterwards.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

using BlockingPool = boost::asio::thread_pool;

// Runs f() on `pool` and returns its result to the caller's executor.
template <class F>
auto runBlocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  // co_spawn of an awaitable<T> needs a default-constructible T, so the child fills a slot in
  // this frame, which outlives it.
  std::optional<T> out;
  co_await boost::asio::co_spawn(
      pool.get_executor(),
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(f());
        co_return;
      },
      boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace http

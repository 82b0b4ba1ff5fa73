// Work that may block (file system, key derivation) runs on a pool of its own; the awaiting
// coroutine resumes on its own I/O executor afterwards.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

using BlockingPool = boost::asio::thread_pool;

// Runs f() on `pool` and returns its result (or what it threw) to the caller's executor. The
// result is handed from the pool thread straight to the caller's executor: it never waits in the
// pool's queue behind the work queued after it.
template <class F>
auto runBlocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  // Slots in this frame, which outlives the work: it resumes only once the work is done.
  std::optional<T> out;
  std::exception_ptr failure;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The caller's executor is kept busy until the result is posted to it, so that its event
        // loop does not run out of work while the caller waits.
        auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(pool, [&, handler = std::move(handler), caller = std::move(caller)]() mutable {
          try {
            out.emplace(f());
          } catch (...) {
            failure = std::current_exception();
          }
          boost::asio::post(caller, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

}  // namespace http

#include "http/blocking.h"

#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/error.h"

namespace http {
namespace {

// The work runs on the pool, and the caller carries on on its own I/O thread with the result,
// also for a result type without a default constructor.
TEST(RunBlockingTest, RunsOnThePoolAndResumesOnTheCallersContext) {
  boost::asio::io_context io;
  BlockingPool pool(1);
  std::thread::id ioThread, workThread, resumedOn;
  std::optional<core::Result<int>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        core::Result<int> r = co_await runBlocking(pool, [&] {
          workThread = std::this_thread::get_id();
          return core::Result<int>(42);
        });
        resumedOn = std::this_thread::get_id();
        got.emplace(std::move(r));
      },
      boost::asio::detached);
  io.run();
  pool.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, 42);
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumedOn, ioThread);
}

}  // namespace
}  // namespace http

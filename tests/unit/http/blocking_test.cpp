#include "http/blocking.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// The result goes straight back to the caller: it does not wait in the pool's queue behind work
// queued after it (a pool thread busy with that work would delay every caller behind it).
TEST(RunBlockingTest, TheResultDoesNotWaitBehindWorkQueuedAfterIt) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context io;
  BlockingPool pool(1);
  const Clock::time_point start = Clock::now();
  Clock::duration resumedAfter{};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const int r = co_await runBlocking(pool, [&] {
          // Queued behind this work, on the pool's only thread: work that takes long.
          boost::asio::post(pool, [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
          return 1;
        });
        resumedAfter = Clock::now() - start;
        EXPECT_EQ(r, 1);
      },
      boost::asio::detached);
  io.run();
  pool.join();
  EXPECT_LT(resumedAfter, std::chrono::milliseconds(400));
}

// What the work throws reaches the caller, on its own thread.
TEST(RunBlockingTest, WhatTheWorkThrowsReachesTheCaller) {
  boost::asio::io_context io;
  BlockingPool pool(1);
  std::string caught;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          (void)co_await runBlocking(pool, []() -> int { throw std::runtime_error("from the pool"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      boost::asio::detached);
  io.run();
  pool.join();
  EXPECT_EQ(caught, "from the pool");
}

}  // namespace
}  // namespace http

#include "core/fan_out.h"

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace core {
namespace {

Spawn spawnOn(boost::asio::thread_pool& pool) {
  return [&pool](std::function<void()> task) { boost::asio::post(pool, std::move(task)); };
}

TEST(FanOutTest, EveryStepRunsExactlyOnce) {
  boost::asio::thread_pool pool(4);
  for (std::size_t n : {0u, 1u, 2u, 7u, 300u}) {
    for (std::size_t helpers : {0u, 1u, 3u, 16u}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " helpers=" << helpers);
      std::vector<std::atomic<int>> runs(n);
      fanOut(n, helpers, spawnOn(pool), [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
  std::vector<int> alone(5);
  fanOut(alone.size(), 4, Spawn{}, [&](std::size_t i) { alone[i] = static_cast<int>(i) + 1; });
  EXPECT_EQ(alone, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A read runs on the blocking pool and fans out onto that same pool; with every thread of the pool
// busy fanning out, the helpers never start, and each caller must finish on its own.
TEST(FanOutTest, FanningOutOntoTheCallersOwnFullPoolFinishes) {
  boost::asio::thread_pool pool(2);
  std::vector<std::future<std::size_t>> callers;
  for (int c = 0; c < 4; ++c) {
    auto done = std::make_shared<std::promise<std::size_t>>();
    callers.push_back(done->get_future());
    boost::asio::post(pool, [&pool, done] {
      std::atomic<std::size_t> steps{0};
      fanOut(200, 8, spawnOn(pool), [&](std::size_t) { steps.fetch_add(1); });
      done->set_value(steps.load());
    });
  }
  for (auto& f : callers) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), 200u);
  }
}

}  // namespace
}  // namespace core

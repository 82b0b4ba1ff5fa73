// The heartbeat's own thread against a blocking pool whose every thread is taken by slow work:
// on the pool the heartbeat writes nothing until the work ends, on its own thread it keeps time.
#include "service/heartbeat_thread.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's heartbeat runs at 60 s; here at tens of milliseconds.
constexpr auto kPeriod = 20ms;
constexpr auto kWait = 2s;  // generous: tens of periods on a busy machine

bool heartbeatWithin(const fs::path& dir, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(dir / kHeartbeatFileName)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return fs::exists(dir / kHeartbeatFileName);
}

TEST(HeartbeatThreadTest, WritesWhileEveryPoolThreadIsBusy) {
  testing_support::TempDir onPool, onOwnThread;
  ServerRecord poolServer, ownServer;
  poolServer.stateDir = onPool.str();
  ownServer.stateDir = onOwnThread.str();
  const core::SystemClock clock;

  // Slow contact work holds both threads of the pool until released.
  boost::asio::thread_pool pool(2);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) boost::asio::post(pool, [released] { released.wait(); });

  {
    Heartbeat shared(pool.get_executor(), poolServer, clock, kPeriod);
    shared.start();
    const HeartbeatThread own(ownServer, clock, kPeriod);
    EXPECT_TRUE(heartbeatWithin(onOwnThread.path(), kWait)) << "its own thread writes on time";
    EXPECT_FALSE(fs::exists(onPool.path() / kHeartbeatFileName)) << "the shared pool's heartbeat waits for the work";
    release.set_value();
  }
  pool.join();
}

TEST(HeartbeatThreadTest, StopsAndJoinsWithoutAWrite) {
  testing_support::TempDir dir;
  ServerRecord server;
  server.stateDir = dir.str();
  const core::SystemClock clock;
  { const HeartbeatThread heartbeat(server, clock, 1h); }  // must not wait for the tick
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace service

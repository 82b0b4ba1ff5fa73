// Concurrent callers share calls, and no caller is ever answered by a call that began before it
// asked.
#include "http/shared_call.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace http {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

// I/O contexts, each run by a thread of its own, as the server runs them.
class IoThreads {
 public:
  explicit IoThreads(std::size_t n) : contexts_(n) {
    for (net::io_context& io : contexts_) {
      guards_.emplace_back(io.get_executor());
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~IoThreads() {
    guards_.clear();
    for (std::jthread& t : threads_) t.join();
  }
  net::io_context& operator[](std::size_t i) { return contexts_[i]; }
  std::size_t size() const { return contexts_.size(); }
  // Returns once every handler posted so far has run. A coroutine spawned from another thread
  // starts with one post to its context and asks the probe within that handler, so afterwards
  // every resolve() spawned before this call is queued with the probe.
  void drain() {
    for (net::io_context& io : contexts_) net::post(io, net::use_future).get();
  }

 private:
  std::vector<net::io_context> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::jthread> threads_;
};

// What a call sees on disk: whether a directory exists.
using Seen = std::string;
constexpr std::string_view kThere = "there";
constexpr std::string_view kAbsent = "absent";

// A directory in a fresh place, which the test creates and removes, and a shared call that looks
// for it on its own blocking pool.
struct DirectoryOnDisk {
  DirectoryOnDisk() : probe([dir = dir] { return Seen(fs::exists(dir) ? kThere : kAbsent); }, blocking) {}
  ~DirectoryOnDisk() { blocking.join(); }

  testing_support::TempDir tmp;
  const fs::path dir = tmp / "p" / "inbox";
  BlockingPool blocking{4};
  SharedCall<Seen> probe;
};

Seen resolveOn(net::io_context& io, SharedCall<Seen>& probe) {
  return net::co_spawn(io, probe.resolve(), net::use_future).get();
}

// A call whose every run is numbered and can be held until the test lets it finish.
class CountingProbe {
 public:
  SharedCall<Seen>::Call fn() {
    return [this] {
      std::unique_lock lock(mu_);
      const int n = ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= n; });
      return std::to_string(n);
    };
  }
  void awaitStarted(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  void release(int n) {
    const std::lock_guard lock(mu_);
    released_ = n;
    changed_.notify_all();
  }
  int started() {
    const std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
};

TEST(SharedCallTest, CallersWhileACallRunsShareTheNextCall) {
  CountingProbe counting;
  BlockingPool blocking(4);
  IoThreads io(3);
  SharedCall<Seen> probe(counting.fn(), blocking);

  std::future<Seen> first = net::co_spawn(io[0], probe.resolve(), net::use_future);
  counting.awaitStarted(1);
  // Asked while call 1 runs: they may not take its result, and they all share call 2.
  std::vector<std::future<Seen>> later;
  for (int i = 0; i < 30; ++i) later.push_back(net::co_spawn(io[i % io.size()], probe.resolve(), net::use_future));
  io.drain();
  counting.release(2);
  EXPECT_EQ(first.get(), "1");
  for (std::future<Seen>& f : later) EXPECT_EQ(f.get(), "2");
  EXPECT_EQ(counting.started(), 2);

  // Nothing is kept between batches: a lone caller afterwards gets a call of its own.
  counting.release(3);
  EXPECT_EQ(resolveOn(io[1], probe), "3");
  blocking.join();
}

TEST(SharedCallTest, ManyCallersOnSeveralThreadsAllGetTheMode) {
  DirectoryOnDisk disk;
  SharedCall<Seen>& probe = disk.probe;
  IoThreads io(4);

  for (const bool dirThere : {true, false}) {
    SCOPED_TRACE(dirThere);
    if (dirThere) fs::create_directories(disk.dir);
    else fs::remove(disk.dir);
    const Seen want(dirThere ? kThere : kAbsent);
    constexpr int kCallers = 400;
    constexpr int kCallsEach = 5;
    std::atomic<int> right = 0;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kCallers; ++i) {
      done.push_back(net::co_spawn(
          io[i % io.size()],
          [&]() -> net::awaitable<void> {
            for (int k = 0; k < kCallsEach; ++k)
              if (co_await probe.resolve() == want) ++right;
          },
          net::use_future));
    }
    for (std::future<void>& f : done) f.get();
    EXPECT_EQ(right.load(), kCallers * kCallsEach);
  }
}

TEST(SharedCallTest, AChangeMadeBeforeTheCallIsSeenWhileOtherProbesRun) {
  DirectoryOnDisk disk;
  SharedCall<Seen>& probe = disk.probe;
  const fs::path& dir = disk.dir;
  IoThreads io(3);

  // Callers on two threads keep probes in flight the whole time, so most of the calls below land
  // while a probe that began before the change is still running.
  std::atomic<bool> stop = false;
  std::vector<std::future<void>> noise;
  for (int i = 0; i < 16; ++i) {
    noise.push_back(net::co_spawn(
        io[1 + i % 2],
        [&]() -> net::awaitable<void> {
          while (!stop) co_await probe.resolve();
        },
        net::use_future));
  }
  for (int round = 0; round < 300; ++round) {
    fs::create_directories(dir);
    ASSERT_EQ(resolveOn(io[0], probe), kThere) << "round " << round;
    fs::remove(dir);
    ASSERT_EQ(resolveOn(io[0], probe), kAbsent) << "round " << round;
  }
  stop = true;
  for (std::future<void>& f : noise) f.get();
}

TEST(SharedCallTest, AWaitingCallerOutlivesTheSharedCall) {
  CountingProbe counting;
  BlockingPool blocking(2);
  IoThreads io(1);
  std::future<Seen> pending;
  {
    SharedCall<Seen> probe(counting.fn(), blocking);
    pending = net::co_spawn(io[0], probe.resolve(), net::use_future);
    counting.awaitStarted(1);
  }
  counting.release(1);
  EXPECT_EQ(pending.get(), "1");
  blocking.join();
}

}  // namespace
}  // namespace http

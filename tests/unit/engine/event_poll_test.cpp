#include "engine/event_poll.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace engine {
namespace {

// A socket in the set that counts the readiness reported to it and stops waiting at the first,
// as a transport whose read then completes does.
class Counted final : public EventPoll::Watcher {
 public:
  void ready(std::uint32_t events) noexcept override {
    if ((events & EPOLLIN) == 0) return;
    ++readable_;
    unlink();
  }
  void completeDeferred() noexcept override { ++deferred_; }
  void abandon() noexcept override { abandoned_ = true; }

  int readable_ = 0;
  int deferred_ = 0;
  bool abandoned_ = false;
};

class EventPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    poll_ = EventPoll::open(context_);
    ASSERT_NE(poll_, nullptr);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets_.data()), 0);
    ASSERT_TRUE(poll_->add(sockets_[0], watcher_));
  }

  void TearDown() override {
    poll_.reset();
    for (const int s : sockets_) {
      if (s >= 0) ::close(s);
    }
  }

  // Runs the context until `done` holds, or a few seconds have passed.
  template <class Done>
  void runUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done() && std::chrono::steady_clock::now() < until) {
      context_.restart();
      context_.run_for(std::chrono::milliseconds(10));
    }
  }

  // Makes the watcher's socket readable again (the edge of new bytes).
  void sendByte() { ASSERT_EQ(::write(sockets_[1], "x", 1), 1); }

  boost::asio::io_context context_{1};
  std::unique_ptr<EventPoll> poll_;
  std::array<int, 2> sockets_{-1, -1};  // [0] in the set, [1] the peer's
  Counted watcher_;
};

TEST_F(EventPollTest, AParkedSocketHearsOfEveryNewArrival) {
  poll_->park(watcher_);  // the first wait of an idle thread starts the watch
  sendByte();
  runUntil([&] { return watcher_.readable_ == 1; });
  ASSERT_EQ(watcher_.readable_, 1);

  poll_->park(watcher_);
  sendByte();
  runUntil([&] { return watcher_.readable_ == 2; });
  EXPECT_EQ(watcher_.readable_, 2);
}

// A turn that ends with nothing parked stops the watch. A socket that parks before that stop has
// gone through (its park finds the watch still pending) is watched all the same.
TEST_F(EventPollTest, ASocketParkedWhileTheWatchStopsIsWatched) {
  poll_->park(watcher_);
  watcher_.unlink();  // gone to a handler: nothing waits for readiness
  Counted other;
  poll_->defer(other);
  ASSERT_EQ(context_.run_one(), 1U);  // the turn: runs `other`, ends with nothing parked
  ASSERT_EQ(other.deferred_, 1);

  poll_->park(watcher_);  // back from the handler, before the stop's completion has run
  sendByte();
  runUntil([&] { return watcher_.readable_ == 1; });
  EXPECT_EQ(watcher_.readable_, 1);
}

TEST_F(EventPollTest, WithNothingWaitingTheContextRunsDry) {
  poll_->park(watcher_);
  sendByte();
  runUntil([&] { return watcher_.readable_ == 1; });
  ASSERT_EQ(watcher_.readable_, 1);
  context_.restart();
  const auto started = std::chrono::steady_clock::now();
  context_.run();  // returns once the stopped watch's completion has run
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(EventPollTest, DeferredWorkRunsInTheNextTurnAndWhatWaitsIsAbandonedWithTheSet) {
  poll_->defer(watcher_);
  runUntil([&] { return watcher_.deferred_ == 1; });
  EXPECT_EQ(watcher_.deferred_, 1);

  poll_->park(watcher_);
  poll_.reset();
  EXPECT_TRUE(watcher_.abandoned_);
}

}  // namespace
}  // namespace engine

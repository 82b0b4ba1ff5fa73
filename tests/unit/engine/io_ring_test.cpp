/*
 * Drives an IoRing on one end of a Unix stream socket pair while the test plays the peer on the
 * other. Each operation is a Recorded passed by reference, and its outcome arrives either through
 * complete(), while the test runs the io_context, or through abandon(), when the ring is
 * destroyed. Tests therefore start an operation, run the context for a bounded time and then look
 * at what was recorded.
 */
#include "engine/io_ring.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace engine {
namespace {

// Records how an operation ended.
class Recorded final : public IoRing::Operation {
 public:
  void complete(int result) noexcept override { result_ = result; }
  void abandon() noexcept override { abandoned_ = true; }

  // Stays empty until complete() runs, which tells "still pending" from a result of 0, the end of
  // the stream.
  std::optional<int> result_;
  bool abandoned_ = false;
};

class IoRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = IoRing::open(context_);
    // Skipping leaves both sockets at -1; TearDown still runs, and its check passes over them.
    if (!ring_) GTEST_SKIP() << "this system offers no io_uring that polls sockets";
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_.data()), 0);
  }

  void TearDown() override {
    // The ring goes first, so that no operation is in flight on a descriptor being closed.
    ring_.reset();
    for (const int s : sockets_) {
      if (s >= 0) ::close(s);
    }
  }

  // Runs the context until `operation` has completed, or a few seconds have passed.
  void runUntilDone(const Recorded& operation) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!operation.result_ && std::chrono::steady_clock::now() < until) {
      // A context that ran out of work is stopped, and run_for would return at once without this.
      context_.restart();
      context_.run_for(std::chrono::milliseconds(10));
    }
  }

  boost::asio::io_context context_{1};
  std::unique_ptr<IoRing> ring_;
  std::array<int, 2> sockets_{-1, -1};  // [0] the ring's end, [1] the peer's
};

TEST_F(IoRingTest, AReceiveWaitsForTheBytesAndASendDeliversThem) {
  std::array<char, 16> buffer{};
  Recorded receive;
  ring_->receive(sockets_[0], buffer.data(), buffer.size(), receive);
  context_.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(receive.result_) << "completed before anything was sent";

  ASSERT_EQ(::write(sockets_[1], "hello", 5), 5);
  runUntilDone(receive);
  ASSERT_EQ(receive.result_, 5);
  EXPECT_EQ(std::string_view(buffer.data(), 5), "hello");

  std::array<char, 3> head{'a', 'b', 'c'};
  std::string_view tail = "def";
  // Two pieces of 3 bytes go out as one gathered send, hence the result of 6.
  std::array<iovec, 2> pieces{{{head.data(), head.size()}, {const_cast<char*>(tail.data()), tail.size()}}};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  Recorded send;
  ring_->send(sockets_[0], message, send);
  runUntilDone(send);
  ASSERT_EQ(send.result_, 6);
  std::array<char, 8> got{};
  EXPECT_EQ(::read(sockets_[1], got.data(), got.size()), 6);
  EXPECT_EQ(std::string_view(got.data(), 6), "abcdef");
}

TEST_F(IoRingTest, TheEndOfTheStreamAndErrorsComeAsResults) {
  std::array<char, 16> buffer{};
  Recorded receive;
  ring_->receive(sockets_[0], buffer.data(), buffer.size(), receive);
  ::close(sockets_[1]);
  // Keeps TearDown from closing the same descriptor number twice.
  sockets_[1] = -1;
  runUntilDone(receive);
  EXPECT_EQ(receive.result_, 0);

  Recorded bad;
  // A bad descriptor is reported as a negative errno through complete(), not by the call itself.
  ring_->receive(-1, buffer.data(), buffer.size(), bad);
  runUntilDone(bad);
  EXPECT_EQ(bad.result_, -EBADF);
}

// The kernel lets go of the buffer before the operation is abandoned; nothing completes late.
TEST_F(IoRingTest, DestroyingTheRingAbandonsWhatIsInFlight) {
  std::array<char, 16> buffer{};
  Recorded submitted;
  Recorded queued;
  ring_->receive(sockets_[0], buffer.data(), buffer.size(), submitted);
  context_.run_for(std::chrono::milliseconds(20));                    // handed to the kernel
  ring_->receive(sockets_[0], buffer.data(), buffer.size(), queued);  // still in the queue
  ring_.reset();
  EXPECT_TRUE(submitted.abandoned_);
  EXPECT_TRUE(queued.abandoned_);
  EXPECT_FALSE(submitted.result_);
  EXPECT_FALSE(queued.result_);
  ASSERT_EQ(::write(sockets_[1], "late", 4), 4);
  // Had the kernel kept the receive, "late" would have put 'l' here.
  EXPECT_EQ(buffer[0], '\0');
}

}  // namespace
}  // namespace engine

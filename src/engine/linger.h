// The lingering of a connection after its last reply: while request bytes are still on their way
// (the rest of a body, or anything before the client's end of stream once the reply closed the
// connection), what arrives is read and dropped, within the linger time-outs of ServerLimits
// (lingerTotal in all, lingerQuiet without a byte), and the connection counts as idle meanwhile.
// Closing at once instead would reset the connection, and the reset destroys the reply the
// client has not read yet.
#pragma once

#include <algorithm>
#include <coroutine>

#include <boost/asio/buffer.hpp>

#include "engine/connection_line.h"
#include "engine/transport.h"
#include "engine/watchdog.h"

namespace engine {

class Linger {
 public:
  explicit Linger(ConnectionLine& line) : line_(line) {}

  bool active() const { return active_; }

  // Lingering starts: from now on the connection waits only for its client, within the linger
  // time-outs, and counts as idle.
  void start() {
    active_ = true;
    until_ = line_.now() + line_.limits().lingerTotal;
    moveDeadline();
    line_.waitFor(IdleConnections::Wait::kNextRequest);
  }

  // After bytes arrived: another lingering read may take what is left of the linger time, and
  // the quiet time at most.
  void moveDeadline() { line_.deadlineAt(std::min(line_.now() + line_.limits().lingerQuiet, until_)); }

  // The body was drained whole: the connection carries the next request.
  void end() {
    active_ = false;
    line_.leaveIdle();
  }

  // Reads and drops what arrives until the client's end of stream, a failed read, or the linger
  // deadline. The bytes go to `room` and are never kept: a lingering connection holds no more.
  class DiscardAwaiter final : public Transport::Waiter {
   public:
    DiscardAwaiter(Linger& linger, boost::asio::mutable_buffer room) : linger_(linger), room_(room) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) {
      coroutine_ = coroutine;
      receive();
    }
    void await_resume() const noexcept {}

    void complete(const boost::system::error_code& ec, std::size_t n) noexcept override;
    void abandon() noexcept override { coroutine_.destroy(); }

   private:
    void receive() { linger_.line_.transport().receive(room_, *this); }

    Linger& linger_;
    boost::asio::mutable_buffer room_;
    std::coroutine_handle<> coroutine_;
  };

  DiscardAwaiter discard(boost::asio::mutable_buffer room) { return DiscardAwaiter(*this, room); }

 private:
  ConnectionLine& line_;
  bool active_ = false;  // the last reply is out; only the client's bytes are awaited
  Watchdog::Clock::time_point until_{};
};

}  // namespace engine

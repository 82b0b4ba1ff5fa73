// When the turns of an I/O thread's socket work run (EventPoll's readiness, IoRing's
// completions): one runs when the work's descriptor turns readable, or is posted when work is
// queued outside a turn; work queued while a turn runs is taken before that turn ends, so at most
// one turn is posted at a time. (How each watches its descriptor differs: the ring is watched
// always, since its submissions complete there; the epoll set only while a socket waits for
// readiness, so that a thread whose connections have ended holds no operation in its context.)
//
// On the context's thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace engine {

class TurnSchedule {
 public:
  // Runs `turn()` after the context's other work, unless a turn is posted already or running.
  template <class Turn>
  void post(boost::asio::io_context& context, Turn turn) {
    if (posted_ || running_) return;
    posted_ = true;
    boost::asio::post(context, [this, turn] {
      posted_ = false;
      turn();
    });
  }

  // Around the work of a turn, however it was started.
  void begin() { running_ = true; }
  void end() { running_ = false; }
  bool running() const { return running_; }

 private:
  bool posted_ = false;
  bool running_ = false;
};

}  // namespace engine

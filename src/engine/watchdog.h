// The clock and the sweep behind the connection time-outs, one per I/O context. A connection
// records when it must have made progress by (a store of a coarse time, nothing armed per
// request); a timer sweeps the connections of the context about once a second (more often for
// short test time-outs) and expires those past their deadline. Everything happens on the
// context's own thread.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace engine {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // One watched connection. It leaves the watchdog's list when destroyed.
  class Watched : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    Clock::time_point deadline = kNever;

   protected:
    Watched() = default;
    ~Watched() = default;
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

   private:
    friend class Watchdog;
    // Called once the deadline has passed; ends the connection's pending and future I/O.
    virtual void expire() = 0;
  };

  // `period`: the interval between sweeps (and the coarseness of now()).
  Watchdog(boost::asio::io_context& io, Clock::duration period);
  ~Watchdog();  // releases the connections still listed, which may outlive it
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts sweeping. A watchdog that is never started never expires anything (a context that
  // must run dry, as in a fuzz harness).
  void start();

  void watch(Watched& watched) { list_.push_back(watched); }

  // The time as of the last sweep: deadlines are reckoned from it, at most one period late.
  Clock::time_point now() const { return now_; }

 private:
  void arm();
  void sweep();

  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point now_;
  boost::intrusive::list<Watched, boost::intrusive::constant_time_size<false>> list_;
};

}  // namespace engine

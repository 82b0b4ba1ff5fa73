// The connections of one I/O context that wait for nothing but their client: never used yet,
// kept alive between requests, or lingering after their last reply. At the connection cap the
// server ends the one idle longest, across its contexts, to make room for a client that waits:
// closing it costs its client nothing but the connection, where refusing the newcomer would cost
// it its request. Everything but oldest() happens on the context's own thread.
#pragma once

#include <atomic>
#include <chrono>

#include <boost/intrusive/list.hpp>

namespace http {

class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection that may go idle. It must leave (leave()) before it is destroyed.
  class Entry : public boost::intrusive::list_base_hook<> {
   protected:
    Entry() = default;
    ~Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class IdleConnections;
    // Ends the connection's pending and future I/O and returns true; or returns false when it
    // turns out busy after all (its client's next request is already there). Called after it left
    // the list.
    virtual bool reclaim() = 0;
    Clock::time_point since;
  };

  IdleConnections() = default;
  ~IdleConnections() { list_.clear(); }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // `entry` is idle from now on (unless it already was: then since its first call).
  void enter(Entry& entry);
  // `entry` is busy again, or ends.
  void leave(Entry& entry);
  // Ends the connection idle longest (passing over those that turn out busy); false when there is
  // none.
  bool reclaimOldest();

  // Since when the oldest entry has been idle; Clock::time_point::max() when none is. Any thread.
  Clock::time_point oldest() const {
    return Clock::time_point(Clock::duration(oldest_.load(std::memory_order_relaxed)));
  }

 private:
  void publish();

  // In the order they went idle: the front is the oldest.
  boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>> list_;
  std::atomic<Clock::rep> oldest_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace http

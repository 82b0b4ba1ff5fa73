// The connections of one I/O context that wait for nothing but their client, by what they wait
// for: the rest of a request head they have begun, the first byte of a connection never used, or
// the next request after a completed one (kept alive between requests, or lingering after the
// last reply). At the connection cap the server ends one of them, across its contexts, to make
// room for a client that waits (chooseReclaim says which): closing it costs its client at most
// the request it has not finished sending, where refusing the newcomer would cost it its request.
// Everything but oldest() happens on the context's own thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/intrusive/list.hpp>

namespace engine {

class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // What a listed connection waits for its client to send.
  enum class Wait : std::uint8_t {
    kHead,         // the rest of a request head, listed from its first byte
    kFirstByte,    // anything, on a connection never used
    kNextRequest,  // the next request, or the end of stream after the last reply
  };
  static constexpr std::size_t kWaits = 3;

  // One connection that may wait. It must leave (leave()) before it is destroyed.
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
    // the list of what it waited for, `waited`.
    virtual bool reclaim(Wait waited) = 0;
    Clock::time_point since;
    Wait wait = Wait::kFirstByte;
  };

  IdleConnections() = default;
  ~IdleConnections() {
    for (List& list : lists_) list.entries.clear();
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // `entry` waits for `wait` from now on, and for nothing else (unless it already did: then
  // since its first call).
  void enter(Entry& entry, Wait wait);
  // Bytes arrived for `entry`: it no longer waits for a first byte or a next request. A head it
  // has begun stays listed, since its first byte: however its bytes trickle, it is still unfinished.
  void arrived(Entry& entry) {
    if (entry.is_linked() && entry.wait != Wait::kHead) leave(entry);
  }
  // `entry` waits for nothing any more (it is busy, or ends).
  void leave(Entry& entry);
  // Ends the connection that has waited for `wait` longest, when it has since `notAfter` or
  // earlier (passing over those that turn out busy); false when there is none.
  bool reclaimOldest(Wait wait, Clock::time_point notAfter = Clock::time_point::max());

  // Since when the connection that has waited for `wait` longest has; Clock::time_point::max()
  // when none does. Any thread.
  Clock::time_point oldest(Wait wait) const {
    return Clock::time_point(Clock::duration(at(wait).oldest.load(std::memory_order_relaxed)));
  }

 private:
  struct List {
    // In the order they began to wait: the front is the oldest.
    boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>> entries;
    std::atomic<Clock::rep> oldest{Clock::time_point::max().time_since_epoch().count()};
  };

  List& at(Wait wait) { return lists_[static_cast<std::size_t>(wait)]; }
  const List& at(Wait wait) const { return lists_[static_cast<std::size_t>(wait)]; }
  static void publish(List& list);

  std::array<List, kWaits> lists_;
};

}  // namespace engine

// The readiness of one I/O thread's sockets, from an epoll set of the thread's own: each socket
// is added once, edge-triggered, and its transport remembers what the socket can do until a
// system call says otherwise (as a short read says that nothing more waits). A read or a write is
// then one system call when the socket is ready and none when it is not, with no lock, no
// operation object and no trip through the scheduler per operation, which asio's reactor spends
// on every one. The thread's asio context watches the set's descriptor (its timers, posts and
// the rest stay with asio) and runs a turn of the set when it is readable.
//
// Everything but the destructor happens on the context's thread.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list_hook.hpp>

namespace engine {

class EventPoll {
 public:
  // A socket in the set (its transport). Linked into one of the set's lists while it has an
  // operation waiting: for readiness, or to complete in the set's next turn.
  class Watcher : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    // In a turn: the socket reported `events` (EPOLLIN, EPOLLOUT, EPOLLRDHUP, ...).
    virtual void ready(std::uint32_t events) noexcept = 0;
    // In a turn: the operation the watcher deferred is to complete now.
    virtual void completeDeferred() noexcept = 0;
    // The set is being destroyed with the watcher's operation waiting: whatever waits for it must
    // be destroyed now, without running.
    virtual void abandon() noexcept = 0;

   protected:
    Watcher() = default;
    ~Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
  };

  // A set for `context`, or null where the system gives none (no descriptor left).
  static std::unique_ptr<EventPoll> open(boost::asio::io_context& context) noexcept;

  // Call it once the context has stopped for good and before it is destroyed: abandons the
  // operations still waiting.
  ~EventPoll();
  EventPoll(const EventPoll&) = delete;
  EventPoll& operator=(const EventPoll&) = delete;

  // Adds `socket` for reading, writing and the peer's end of stream; false when epoll refuses it
  // (errno says why).
  bool add(int socket, Watcher& watcher) noexcept;
  // Before `watcher` is destroyed: the events of the running turn not yet handed out to it are
  // dropped. (Its descriptor leaves the set when it is closed.)
  void forget(Watcher& watcher) noexcept;
  // The watcher waits for readiness; unlinking it (or destroying it) ends the wait.
  void park(Watcher& watcher);
  // The watcher's completeDeferred() runs in this turn (when one runs) or the next.
  void defer(Watcher& watcher);

 private:
  struct Impl;
  explicit EventPoll(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine

#include "engine/event_poll.h"

#include <unistd.h>

#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/intrusive/list.hpp>

#include "engine/turn_schedule.h"

namespace engine {

namespace {

namespace net = boost::asio;

// Events taken from the set at a time, and batches per turn before the other work of the context
// gets its turn.
constexpr int kBatch = 128;
constexpr unsigned kBatchesPerTurn = 8;

using WatcherList = boost::intrusive::list<EventPoll::Watcher, boost::intrusive::constant_time_size<false>>;

// Abandons every watcher of `list`; each one's abandon() may destroy it, and others of the list
// with it (their hooks unlink themselves).
void abandonAll(WatcherList& list) {
  while (!list.empty()) {
    EventPoll::Watcher& watcher = list.front();
    watcher.unlink();
    watcher.abandon();
  }
}

}  // namespace

struct EventPoll::Impl {
  Impl(net::io_context& context, int descriptor)
      : context(context), descriptor(descriptor), watch(context, descriptor) {}

  ~Impl() {
    watch.close();  // closes the set: its sockets leave it
    abandonAll(deferred);
    abandonAll(parked);
  }

  void scheduleTurn() {
    turns.post(context, [this] { turn(); });
  }

  // Hands out the events that are there, then completes what was deferred, and again while either
  // brings more: a connection's read, its reply and its next read are one turn, without a trip
  // through the event loop between them. Then it watches the set for the next events.
  void turn() {
    turns.begin();
    for (unsigned batch = 0; batch < kBatchesPerTurn; ++batch) {
      const int count = ::epoll_wait(descriptor, events.data(), kBatch, 0);
      handOut = count > 0 ? count : 0;
      for (next = 0; next < handOut;) {
        const epoll_event& event = events[next++];
        if (event.data.ptr != nullptr) static_cast<Watcher*>(event.data.ptr)->ready(event.events);
      }
      handOut = 0;
      const bool completed = runDeferred();
      if (count < kBatch && !completed) break;
    }
    turns.end();
    // Completions left for later: another turn after the context's other work. (Events left in
    // the set keep its descriptor readable, which the watch sees when it is armed.)
    if (!deferred.empty()) scheduleTurn();
    // The set is watched while something waits for readiness, and only then: a thread whose
    // connections have all ended holds no operation in its context.
    if (!parked.empty()) {
      watchSet();
    } else if (watching) {
      watch.cancel();
    }
  }

  // Runs a turn once the set has events (its descriptor is readable), unless that is arranged.
  void watchSet() {
    if (watching) return;
    watching = true;
    watch.async_wait(net::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
      watching = false;
      if (!ec) {
        turn();
      } else if (!parked.empty()) {
        // Cancelled when nothing waited, and something has parked since (its park() found the
        // watch still pending): it waits for readiness all the same.
        watchSet();
      }
    });
  }

  // Completes what is deferred now (not what these completions defer in turn); true when there
  // was any.
  bool runDeferred() {
    if (deferred.empty()) return false;
    WatcherList now;
    now.splice(now.end(), deferred);
    while (!now.empty()) {
      Watcher& watcher = now.front();
      watcher.unlink();
      watcher.completeDeferred();
    }
    return true;
  }

  net::io_context& context;
  const int descriptor;
  // The set's descriptor in the context's reactor: readable when events are waiting.
  net::posix::stream_descriptor watch;
  std::array<epoll_event, kBatch> events{};
  int handOut = 0;  // events of the running batch
  int next = 0;     // the first of them not yet handed out
  WatcherList parked;
  WatcherList deferred;
  TurnSchedule turns;
  bool watching = false;
};

std::unique_ptr<EventPoll> EventPoll::open(net::io_context& context) noexcept {
  const int descriptor = ::epoll_create1(EPOLL_CLOEXEC);
  if (descriptor < 0) return nullptr;
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(context, descriptor);  // the reactor may refuse the descriptor
  } catch (...) {
    ::close(descriptor);
    return nullptr;
  }
  // From here on the descriptor is the Impl's to close.
  try {
    return std::unique_ptr<EventPoll>(new EventPoll(std::move(impl)));
  } catch (...) {
    return nullptr;
  }
}

EventPoll::EventPoll(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventPoll::~EventPoll() = default;

bool EventPoll::add(int socket, Watcher& watcher) noexcept {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watcher;
  return ::epoll_ctl(impl_->descriptor, EPOLL_CTL_ADD, socket, &event) == 0;
}

void EventPoll::forget(Watcher& watcher) noexcept {
  for (int i = impl_->next; i < impl_->handOut; ++i) {
    if (impl_->events[i].data.ptr == &watcher) impl_->events[i].data.ptr = nullptr;
  }
}

void EventPoll::park(Watcher& watcher) {
  watcher.unlink();
  impl_->parked.push_back(watcher);
  // A running turn watches the set when it ends; otherwise (the first wait of an idle thread) the
  // watch starts now.
  if (!impl_->turns.running()) impl_->watchSet();
}

void EventPoll::defer(Watcher& watcher) {
  watcher.unlink();
  impl_->deferred.push_back(watcher);
  impl_->scheduleTurn();
}

}  // namespace engine

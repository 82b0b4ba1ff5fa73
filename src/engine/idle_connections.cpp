#include "engine/idle_connections.h"

namespace http {

void IdleConnections::enter(Entry& entry) {
  if (entry.is_linked()) return;
  entry.since = Clock::now();
  list_.push_back(entry);
  if (&list_.front() == &entry) publish();
}

void IdleConnections::leave(Entry& entry) {
  if (!entry.is_linked()) return;
  const bool wasOldest = &list_.front() == &entry;
  list_.erase(list_.iterator_to(entry));
  if (wasOldest) publish();
}

bool IdleConnections::reclaimOldest() {
  while (!list_.empty()) {
    Entry& oldest = list_.front();
    list_.pop_front();
    publish();
    if (oldest.reclaim()) return true;
  }
  return false;
}

void IdleConnections::publish() {
  const Clock::time_point front = list_.empty() ? Clock::time_point::max() : list_.front().since;
  oldest_.store(front.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace http

/*
 * Appends each entry with the current steady time, so a list's front is its oldest, and
 * republishes that time for other threads whenever the front changes.
 */
#include "engine/idle_connections.h"

namespace engine {

void IdleConnections::enter(Entry& entry, Wait wait) {
  if (entry.is_linked()) {
    if (entry.wait == wait) return;
    // Must come before entry.wait changes: leave() finds the list through it.
    leave(entry);
  }
  List& list = at(wait);
  entry.since = Clock::now();
  entry.wait = wait;
  list.entries.push_back(entry);
  if (&list.entries.front() == &entry) publish(list);
}

void IdleConnections::leave(Entry& entry) {
  if (!entry.is_linked()) return;
  List& list = at(entry.wait);
  // Read before the erase, which moves the front or empties the list.
  const bool wasOldest = &list.entries.front() == &entry;
  list.entries.erase(list.entries.iterator_to(entry));
  if (wasOldest) publish(list);
}

bool IdleConnections::reclaimOldest(Wait wait, Clock::time_point notAfter) {
  List& list = at(wait);
  while (!list.entries.empty() && list.entries.front().since <= notAfter) {
    Entry& oldest = list.entries.front();
    // Unlinked first, so reclaim() meets a consistent list and a busy entry is not tried again.
    list.entries.pop_front();
    publish(list);
    if (oldest.reclaim(wait)) return true;
  }
  return false;
}

void IdleConnections::publish(List& list) {
  // An empty list publishes the latest possible time, so it never compares as older than a real
  // wait.
  const Clock::time_point front = list.entries.empty() ? Clock::time_point::max() : list.entries.front().since;
  list.oldest.store(front.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace engine

/*
 * Hands out strictly rising send times through a lock-free loop on one atomic.
 */
#include "contact/media/send_clock.h"

#include <algorithm>

namespace contact::media {

std::int64_t SendClock::next(std::int64_t atLeast) {
  const std::int64_t now = std::max(core::unixMillis(wall_.wallNow()), atLeast);
  std::int64_t last = last_.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t want = std::max(now, last + 1);
    // A failed exchange reloads `last`, so the next pass recomputes `want`: with now 990 and last
    // 1000 it is 1001.
    if (last_.compare_exchange_weak(last, want, std::memory_order_relaxed)) return want;
  }
}

}  // namespace contact::media

/*
 * Rearms a one-shot timer after each sweep, which expires listed entries past their deadline.
 */
#include "engine/watchdog.h"

namespace engine {

Watchdog::Watchdog(boost::asio::io_context& io, Clock::duration period)
    : timer_(io), period_(period), now_(Clock::now()) {}

Watchdog::~Watchdog() { list_.clear(); }

void Watchdog::start() { arm(); }

void Watchdog::arm() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    sweep();
    arm();
  });
}

void Watchdog::sweep() {
  now_ = Clock::now();
  for (auto it = list_.begin(); it != list_.end();) {
    // Step past the entry first: expire() may destroy it, which unlinks it and would invalidate
    // its iterator.
    Watched& watched = *it++;
    if (watched.deadline < now_) {
      watched.deadline = kNever;
      watched.expire();
    }
  }
}

}  // namespace engine

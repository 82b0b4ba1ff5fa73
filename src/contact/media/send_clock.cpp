#include "contact/media/send_clock.h"

#include <algorithm>

namespace contact::media {
namespace {

// How far back the clock remembers what it handed out, and at most how many times.
constexpr std::int64_t kRememberedMillis = 2000;
constexpr std::size_t kRememberedTimes = 1 << 16;

}  // namespace

std::int64_t SendClock::next(std::int64_t atLeast) {
  const std::int64_t now = core::unixMillis(wall_.wallNow());
  std::int64_t at = std::max(now, atLeast);
  const std::lock_guard lock(mu_);
  while (handedOut_.contains(at)) ++at;
  handedOut_.insert(at);
  handedOut_.erase(handedOut_.begin(), handedOut_.lower_bound(now - kRememberedMillis));
  while (handedOut_.size() > kRememberedTimes) handedOut_.erase(handedOut_.begin());
  return at;
}

}  // namespace contact::media

// The keys of the passwords that reads presented lately, kept a short while, so that reads which
// repeat a password share one derivation: an honest poller, and a flood of reads whose clients
// close before the answer (which the service cannot tell from a half-close until it writes, so it
// carries them out). Bounded in count and in age. A key dropped is wiped, with its password, once
// the last read holding it lets it go (token::LazyKey); nothing of it ever reaches a disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "contact/token/token.h"
#include "core/clock.h"

namespace contact::endpoints {

// What a KeyMemo keeps at most: keys at once, and time from the read that first presented each.
struct KeyMemoLimits {
  std::size_t keys = 8;
  std::chrono::steady_clock::duration age = std::chrono::seconds(30);
};

class KeyMemo {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `clock` (its monotonic time) must outlive the memo.
  explicit KeyMemo(const core::Clock& clock, KeyMemoLimits limits = {});
  KeyMemo(const KeyMemo&) = delete;
  KeyMemo& operator=(const KeyMemo&) = delete;

  // The key of `password`: the one kept, when a read presented it within the age, else a new one
  // (derived when first used, once for all the reads that share it), kept from now in place of
  // the oldest when the memo is full. Thread-safe.
  std::shared_ptr<const token::LazyKey> keyFor(std::string_view password);

  // Drops the keys past their age, and tells when the oldest one left reaches it (nothing when
  // none is left), so that the caller can come back then although no read comes. Thread-safe.
  std::optional<TimePoint> dropExpired();

 private:
  struct Entry {
    TimePoint madeAt;
    std::shared_ptr<const token::LazyKey> key;
  };

  void dropExpiredLocked(TimePoint now);

  const core::Clock& clock_;
  const KeyMemoLimits limits_;
  std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace contact::endpoints

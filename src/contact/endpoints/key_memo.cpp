#include "contact/endpoints/key_memo.h"

#include <algorithm>
#include <utility>

#include "crypto/compare.h"

namespace contact::endpoints {

KeyMemo::KeyMemo(const core::Clock& clock, KeyMemoLimits limits) : clock_(clock), limits_(limits) {}

std::shared_ptr<const token::LazyKey> KeyMemo::keyFor(std::string_view password) {
  const TimePoint now = clock_.monoNow();
  std::lock_guard lock(mutex_);
  dropExpiredLocked(now);
  // The comparison takes the same time wherever two passwords differ.
  const auto kept = std::find_if(entries_.begin(), entries_.end(), [password](const Entry& e) {
    return crypto::equalConstantTime(e.key->password(), password);
  });
  if (kept != entries_.end()) return kept->key;
  auto key = std::make_shared<const token::LazyKey>(password);
  if (limits_.keys == 0) return key;
  if (entries_.size() >= limits_.keys) entries_.pop_front();
  entries_.push_back({now, key});
  return key;
}

std::optional<KeyMemo::TimePoint> KeyMemo::dropExpired() {
  const TimePoint now = clock_.monoNow();
  std::lock_guard lock(mutex_);
  dropExpiredLocked(now);
  if (entries_.empty()) return std::nullopt;
  return entries_.front().madeAt + limits_.age;
}

void KeyMemo::dropExpiredLocked(TimePoint now) {
  while (!entries_.empty() && now - entries_.front().madeAt >= limits_.age) entries_.pop_front();
}

}  // namespace contact::endpoints

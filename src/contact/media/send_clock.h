// Send times for envelope file names. A medium's file name holds nothing but the send time in
// milliseconds, so two sends of this process must never take the same millisecond: the clock
// hands out the wall clock's millisecond, or the one after the last it handed out when that is
// later. Sends of other processes can still take a name first; the writer then asks for a later
// millisecond (writeNewEnvelopeFile).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/clock.h"

namespace contact::media {

class SendClock {
 public:
  // `wall` must outlive the clock.
  explicit SendClock(const core::Clock& wall) : wall_(wall) {}
  SendClock(const SendClock&) = delete;
  SendClock& operator=(const SendClock&) = delete;

  // The greatest of: the wall clock in whole milliseconds since 1970, `atLeast`, and one more
  // than the last value handed out. Thread-safe; every value is handed out once.
  std::int64_t next(std::int64_t atLeast = std::numeric_limits<std::int64_t>::min());

 private:
  const core::Clock& wall_;
  std::atomic<std::int64_t> last_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace contact::media

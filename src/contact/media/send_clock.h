// Send times for envelope file names. A medium's file name holds nothing but the send time in
// milliseconds. The clock hands out the wall clock's millisecond; only when a send of this process
// has already been handed that millisecond (two sends in one millisecond) does it hand out the
// next one not handed out, so concurrent sends do not write a file only to find the name taken.
// Sends of other processes can still take a name first; the writer then asks for a later
// millisecond (writeNewEnvelopeFile). There is no floor: after the wall clock steps back, sends
// carry the wall clock's time again at once.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include "core/clock.h"

namespace contact::media {

class SendClock {
 public:
  // `wall` must outlive the clock.
  explicit SendClock(const core::Clock& wall) : wall_(wall) {}
  SendClock(const SendClock&) = delete;
  SendClock& operator=(const SendClock&) = delete;

  // The first millisecond from the greater of the wall clock (whole milliseconds since 1970) and
  // `atLeast` that this clock has not handed out lately. Thread-safe.
  std::int64_t next(std::int64_t atLeast = std::numeric_limits<std::int64_t>::min());

 private:
  const core::Clock& wall_;
  std::mutex mu_;
  // What was handed out within the last moments of the wall clock; an older time can come back
  // only after the clock stepped back that far, and then the rename that refuses to replace
  // settles the clash.
  std::set<std::int64_t> handedOut_;
};

}  // namespace contact::media

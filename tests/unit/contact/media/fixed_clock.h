// A clock that stands still at a chosen millisecond, so that tests can make sends meet on one
// envelope file name; a test may move it (not while other threads read it).
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace contact::testing {

class FixedClock final : public core::Clock {
 public:
  explicit FixedClock(std::int64_t unixMillis) : at_(std::chrono::milliseconds(unixMillis)) {}
  std::chrono::system_clock::time_point wallNow() const override { return at_; }
  std::chrono::steady_clock::time_point monoNow() const override { return {}; }
  void set(std::int64_t unixMillis) {
    at_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMillis));
  }

 private:
  std::chrono::system_clock::time_point at_;
};

}  // namespace contact::testing

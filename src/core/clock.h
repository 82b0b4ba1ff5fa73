// Wall-clock and monotonic time behind an interface, so that code reading the time can be tested
// with a clock that the test sets.
#pragma once

#include <chrono>
#include <cstdint>

namespace core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual std::chrono::steady_clock::time_point monoNow() const = 0;
};

// The process's real clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monoNow() const override { return std::chrono::steady_clock::now(); }
};

// Whole milliseconds since 1970-01-01T00:00:00Z (truncated toward negative infinity).
inline std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whole seconds since 1970-01-01T00:00:00Z.
inline std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace core

// The bytes that incomplete request headers may hold across the whole server. Each connection
// reads the start of a header into a small allowance of its own; growing past it takes bytes from
// this budget until the header is complete or the connection ends. A flood of slow, large headers
// thus costs a bounded amount of memory, while ordinary headers, which fit the allowance, never
// touch it.
#pragma once

#include <atomic>
#include <cstddef>

namespace engine {

// Header bytes a connection holds without drawing on the budget.
inline constexpr std::size_t kHeaderFreeAllowance = 4 * 1024;

class HeaderBudget {
 public:
  explicit HeaderBudget(std::size_t bytes) : left_(bytes) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // Takes `bytes` from the budget; false (and nothing taken) when fewer are left. Thread-safe.
  [[nodiscard]] bool take(std::size_t bytes) {
    std::size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }

  // Returns bytes taken earlier. Thread-safe.
  void give(std::size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> left_;
};

}  // namespace engine

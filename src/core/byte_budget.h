// A number of bytes that many holders share, such as the room that all reads of a server may take
// in the temporary directory: a holder takes bytes before it uses them and gives them back when
// done, and a request for more than is left is refused rather than waited for.
#pragma once

#include <atomic>
#include <cstdint>

namespace core {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t bytes) : left_(bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `n` bytes when that many are left; false (and nothing taken) otherwise.
  [[nodiscard]] bool take(std::uint64_t n);
  void give(std::uint64_t n) { left_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> left_;
};

// The bytes one holder has taken from a budget, given back when the share goes away.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(ByteBudget& budget) : budget_(&budget) {}
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare();

  // Takes `n` more bytes from the budget; false when it has not that many left (or there is none).
  [[nodiscard]] bool grow(std::uint64_t n);
  std::uint64_t bytes() const { return bytes_; }

 private:
  ByteBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace core

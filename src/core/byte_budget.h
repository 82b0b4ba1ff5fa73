// A number of bytes that many holders share, such as the room that all reads of a server may take
// in the temporary directory: a holder takes bytes before it uses them and gives them back when
// done, and a request for more than is left is refused rather than waited for.
#pragma once

#include <atomic>
#include <cstdint>

namespace core {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t bytes) : total_(bytes), left_(static_cast<std::int64_t>(bytes)) {}
  virtual ~ByteBudget() = default;
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `n` bytes when that many are left; false (and nothing taken) otherwise.
  [[nodiscard]] bool take(std::uint64_t n);
  void give(std::uint64_t n) { left_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed); }
  std::uint64_t left() const;
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  // What the holders hold now; more than the total after the total shrank below it.
  std::uint64_t held() const;

  // Makes the budget `total` bytes. The holders keep what they hold: after a shrink below it,
  // nothing more is taken until enough has been given back.
  void resize(std::uint64_t total);
  // Brings the total up to date where it follows something outside the budget
  // (FreeSpaceBudget); a budget of a fixed total has nothing to do.
  virtual void refresh() {}

 private:
  std::atomic<std::uint64_t> total_;
  std::atomic<std::int64_t> left_;  // below zero while the holders hold more than the total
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

#include "core/byte_budget.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace core {

bool ByteBudget::take(std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  const auto wanted = static_cast<std::int64_t>(n);
  std::int64_t left = left_.load(std::memory_order_relaxed);
  do {
    if (left < wanted) return false;
  } while (!left_.compare_exchange_weak(left, left - wanted, std::memory_order_relaxed));
  return true;
}

std::uint64_t ByteBudget::left() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, left_.load(std::memory_order_relaxed)));
}

std::uint64_t ByteBudget::held() const {
  const auto held = static_cast<std::int64_t>(total()) - left_.load(std::memory_order_relaxed);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, held));
}

void ByteBudget::resize(std::uint64_t total) {
  // Concurrent resizes each move `left_` by their own step, so the steps add up to the last total.
  const std::uint64_t before = total_.exchange(total, std::memory_order_relaxed);
  left_.fetch_add(static_cast<std::int64_t>(total) - static_cast<std::int64_t>(before), std::memory_order_relaxed);
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) budget_->give(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BudgetShare::~BudgetShare() {
  if (budget_ != nullptr) budget_->give(bytes_);
}

bool BudgetShare::grow(std::uint64_t n) {
  if (budget_ == nullptr || !budget_->take(n)) return false;
  bytes_ += n;
  return true;
}

}  // namespace core

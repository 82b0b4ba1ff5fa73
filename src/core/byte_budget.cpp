#include "core/byte_budget.h"

#include <utility>

namespace core {

bool ByteBudget::take(std::uint64_t n) {
  std::uint64_t left = left_.load(std::memory_order_relaxed);
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
  return true;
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

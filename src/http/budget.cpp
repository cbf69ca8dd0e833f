// The client-bytes budget and the accounts charged to it.
#include "http/budget.h"

#include <algorithm>

namespace http {

bool ByteBudget::charge(std::size_t n, std::size_t ceiling) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > ceiling || used > ceiling - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (used + n > peak &&
         !peak_.compare_exchange_weak(peak, used + n, std::memory_order_relaxed)) {
  }
  return true;
}

bool ByteBudget::chargeAllowance(std::size_t n) {
  if (!charge(n, limit_)) return false;
  allowances_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

void ByteBudget::releaseAllowance(std::size_t n) {
  allowances_.fetch_sub(n, std::memory_order_relaxed);
  used_.fetch_sub(n, std::memory_order_relaxed);
}

bool Account::open(ByteBudget& budget, std::size_t allowance) {
  close();
  if (!budget.chargeAllowance(allowance)) return false;
  budget_ = &budget;
  allowance_ = allowance;
  return true;
}

void Account::close() {
  if (budget_ != nullptr) {
    budget_->releaseAllowance(allowance_);
    if (held_ > allowance_) budget_->releaseGrowth(held_ - allowance_);
  }
  budget_ = nullptr;
  allowance_ = 0;
}

void Account::add(std::size_t n) {
  const std::size_t after = held_ + n;
  if (budget_ != nullptr && after > allowance_) {
    // Only the part beyond what is charged already: the allowance, or more.
    const std::size_t beyond = after - std::max(held_, allowance_);
    if (!budget_->chargeGrowth(beyond)) {
      BudgetExhausted e;
      e.hopeless = budget_->allowances() + (after - allowance_) > budget_->growthCeiling();
      throw e;
    }
  }
  held_ = after;
}

void Account::remove(std::size_t n) {
  const std::size_t after = held_ - n;
  if (budget_ != nullptr && held_ > allowance_) {
    budget_->releaseGrowth(held_ - std::max(after, allowance_));
  }
  held_ = after;
}

}  // namespace http

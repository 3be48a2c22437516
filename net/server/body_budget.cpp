#include "net/server/body_budget.h"

#include <utility>

namespace zelm::net {

bool BodyBudget::try_reserve(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::release(std::uint64_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  for (auto& wake : woken) wake();
}

void BodyBudget::on_next_release(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(std::move(wake));
}

}  // namespace zelm::net

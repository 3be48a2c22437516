// hub/ingress/sign_in_throttle.h: failed local sign-ins counted per account
// and for the whole process, beside the per-address attempt limiter.
//
//   - The account (the local administrator's user name): after
//     kFreeFailures failures in a row, from whatever addresses, attempts on
//     it take turns, spaced kBackoffFirst apart and doubling with each
//     further failure up to kBackoffMax. An attempt waits for its turn and
//     is then checked as usual, the right password included, which clears
//     the count: others' failures slow the account down but never lock it
//     out. An attempt whose turn is further than kBackoffMax away is
//     refused at once instead of queued.
//   - Any other user name cannot sign in at all; such attempts share one
//     process-wide budget of kFailureBudget per kBudgetWindow, past which
//     they are refused before their password is hashed, so names sprayed
//     from many addresses cannot keep the hashing pool busy. The account's
//     own attempts never draw on it.
//
// Threads: every member is safe from any thread (one mutex, held for one
// step). Time: steady time points from the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

namespace zelm::ingress {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kFreeFailures = 5;
  static constexpr Clock::duration kBackoffFirst = std::chrono::seconds(1);
  static constexpr Clock::duration kBackoffMax = std::chrono::seconds(30);
  static constexpr std::uint32_t kFailureBudget = 20;
  static constexpr Clock::duration kBudgetWindow = std::chrono::seconds(60);

  struct Turn {
    bool refused = false;
    Clock::duration wait{};  // how long the attempt waits before its check
  };

  // An attempt at `now`, on the account (`account`) or on another name.
  Turn admit(bool account, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!account) {
      if (now - budget_start_ >= kBudgetWindow) {
        budget_start_ = now;
        budget_used_ = 0;
      }
      if (budget_used_ >= kFailureBudget) return {.refused = true};
      ++budget_used_;
      return {};
    }
    if (failures_ < kFreeFailures) return {};
    Clock::time_point turn = std::max(now, next_turn_);
    if (turn - now > kBackoffMax) return {.refused = true};
    next_turn_ = turn + spacing();
    return {.wait = turn - now};
  }

  // The outcome of an admitted attempt on the account.
  void record(bool ok) {
    std::lock_guard lock(mutex_);
    if (ok) {
      failures_ = 0;
      next_turn_ = Clock::time_point{};
    } else if (failures_ < std::numeric_limits<std::uint32_t>::max()) {
      ++failures_;
    }
  }

 private:
  Clock::duration spacing() const {
    std::uint32_t doublings = std::min<std::uint32_t>(failures_ - kFreeFailures, 5);
    return std::min(kBackoffFirst * (1 << doublings), kBackoffMax);
  }

  std::mutex mutex_;
  std::uint32_t failures_ = 0;        // GUARDED_BY(mutex_): the account's, in a row
  Clock::time_point next_turn_{};     // GUARDED_BY(mutex_)
  Clock::time_point budget_start_{};  // GUARDED_BY(mutex_)
  std::uint32_t budget_used_ = 0;     // GUARDED_BY(mutex_)
};

}  // namespace zelm::ingress

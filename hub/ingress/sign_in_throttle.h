// hub/ingress/sign_in_throttle.h: failed local sign-ins counted per account
// and for the whole process, beside the per-address attempt limiter.
//
//   - The account (the local administrator's user name): after
//     kFreeFailures failures in a row, from whatever addresses, attempts on
//     it take turns, spaced kBackoffFirst apart and doubling with each
//     further failure up to kBackoffMax. An attempt waits for its turn and
//     is then checked as usual, the right password included, which clears
//     the count. An attempt whose turn is further than kBackoffMax away is
//     refused at once instead of queued, unless it comes from an address
//     that has not failed on the account itself: such an attempt takes a
//     turn in a second line, kept for those addresses and spaced
//     kBackoffFirst apart, so that others' failures slow the account down
//     but never lock its owner out. That line refuses only past its own
//     kBackoffMax, which takes a steady supply of fresh addresses.
//   - The addresses that failed on the account are remembered for
//     kAddressMemory after their last failure, at most kMaxTrackedAddresses
//     of them (the oldest failure is forgotten first); a success clears the
//     address's record.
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
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zelm::ingress {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kFreeFailures = 5;
  static constexpr Clock::duration kBackoffFirst = std::chrono::seconds(1);
  static constexpr Clock::duration kBackoffMax = std::chrono::seconds(30);
  static constexpr std::uint32_t kFailureBudget = 20;
  static constexpr Clock::duration kBudgetWindow = std::chrono::seconds(60);
  static constexpr Clock::duration kAddressMemory = std::chrono::minutes(15);
  static constexpr std::size_t kMaxTrackedAddresses = 4096;

  struct Turn {
    bool refused = false;
    Clock::duration wait{};  // how long the attempt waits before its check
  };

  // An attempt at `now` from `address`, on the account (`account`) or on
  // another name.
  Turn admit(bool account, std::string_view address, Clock::time_point now) {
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
    if (turn - now <= kBackoffMax) {
      next_turn_ = turn + spacing();
      return {.wait = turn - now};
    }
    if (failed_here(address, now)) return {.refused = true};
    Clock::time_point clean_turn = std::max(now, next_clean_turn_);
    if (clean_turn - now > kBackoffMax) return {.refused = true};
    next_clean_turn_ = clean_turn + kBackoffFirst;
    return {.wait = clean_turn - now};
  }

  // The outcome of an admitted attempt on the account from `address`.
  void record(bool ok, std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (ok) {
      failures_ = 0;
      next_turn_ = Clock::time_point{};
      next_clean_turn_ = Clock::time_point{};
      if (auto it = failed_at_.find(address); it != failed_at_.end()) failed_at_.erase(it);
      return;
    }
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    remember_failure(address, now);
  }

  // Addresses remembered as having failed; for tests.
  [[nodiscard]] std::size_t tracked_addresses() const {
    std::lock_guard lock(mutex_);
    return failed_at_.size();
  }

 private:
  Clock::duration spacing() const {
    std::uint32_t doublings = std::min<std::uint32_t>(failures_ - kFreeFailures, 5);
    return std::min(kBackoffFirst * (1 << doublings), kBackoffMax);
  }

  bool failed_here(std::string_view address, Clock::time_point now) const {
    auto it = failed_at_.find(address);
    return it != failed_at_.end() && now - it->second < kAddressMemory;
  }

  void remember_failure(std::string_view address, Clock::time_point now) {
    if (auto it = failed_at_.find(address); it != failed_at_.end()) {
      it->second = now;
      return;
    }
    if (failed_at_.size() >= kMaxTrackedAddresses) {
      std::erase_if(failed_at_, [&](const auto& entry) { return now - entry.second >= kAddressMemory; });
    }
    if (failed_at_.size() >= kMaxTrackedAddresses) {
      auto oldest = std::ranges::min_element(failed_at_, {}, [](const auto& entry) { return entry.second; });
      failed_at_.erase(oldest);
    }
    failed_at_.emplace(std::string(address), now);
  }

  mutable std::mutex mutex_;
  std::uint32_t failures_ = 0;           // GUARDED_BY(mutex_): the account's, in a row
  Clock::time_point next_turn_{};        // GUARDED_BY(mutex_)
  Clock::time_point next_clean_turn_{};  // GUARDED_BY(mutex_)
  // GUARDED_BY(mutex_): the last failure on the account of each address.
  std::map<std::string, Clock::time_point, std::less<>> failed_at_;
  Clock::time_point budget_start_{};  // GUARDED_BY(mutex_)
  std::uint32_t budget_used_ = 0;     // GUARDED_BY(mutex_)
};

}  // namespace zelm::ingress

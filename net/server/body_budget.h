// net/server/body_budget.h: a count of request-body bytes held in memory,
// with a ceiling.
//
// The listener reserves from one BodyBudget for the whole process (every
// connection's buffered bodies, and the bodies layers decode from them)
// and from one per HTTP/2 connection, so that many large uploads wait or
// are refused instead of exhausting memory. A reservation that would pass
// the ceiling fails; it never blocks.
//
// Threads: any thread; the count is atomic and the waiters list is guarded
// by a mutex. A waiter is called on the thread that releases, with no lock
// held: it should only post work to its own executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zelm::net {

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Counts `n` more bytes when the total stays within the limit; false
  // (nothing counted) otherwise. Zero bytes always succeed.
  [[nodiscard]] bool try_reserve(std::uint64_t n);
  // Gives back `n` counted bytes and calls every waiter once.
  // REQUIRES: at most what was reserved and not yet released.
  void release(std::uint64_t n);
  // `wake` is called once, on the next release.
  void on_next_release(std::function<void()> wake);

  [[nodiscard]] std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiters_;  // GUARDED_BY(mutex_)
};

// Bytes counted against a budget, given back when the reservation ends.
// Move-only. REQUIRES: the budget outlives the reservation.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(BodyBudget* budget) : budget_(budget) {}
  BodyReservation(BodyReservation&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  BodyReservation& operator=(BodyReservation&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = o.budget_;
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~BodyReservation() { reset(); }

  // Adds `n` bytes when the budget has room (always, without a budget).
  [[nodiscard]] bool grow(std::uint64_t n) {
    if (budget_ != nullptr && !budget_->try_reserve(n)) return false;
    bytes_ += n;
    return true;
  }
  // Gives back what is held beyond `n` bytes (nothing when it holds less).
  void shrink_to(std::uint64_t n) {
    if (bytes_ <= n) return;
    if (budget_ != nullptr) budget_->release(bytes_ - n);
    bytes_ = n;
  }
  // Gives every byte back.
  void reset() {
    if (budget_ != nullptr && bytes_ > 0) budget_->release(bytes_);
    bytes_ = 0;
  }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace zelm::net

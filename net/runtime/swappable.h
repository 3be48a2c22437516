// net/runtime/swappable.h: a value that is replaced whole at run time.
//
// Routing snapshots, policy, cache settings and similar values are built
// once, published, and later replaced by a freshly built value. Readers call
// load() and keep the answer for the rest of their work: they see either the
// old or the new value, never a mix, and take no lock of their own. A
// replaced value is freed when its last reader lets go.
//
// Threads: load() and store() may be called from any thread at once.
#pragma once

#include <atomic>
#include <cassert>
#include <memory>

namespace zelm::runtime {

template <class T>
class Swappable {
 public:
  // REQUIRES: `initial` is not null.
  explicit Swappable(std::shared_ptr<const T> initial) : value_(std::move(initial)) {
    assert(value_.load() != nullptr);
  }
  explicit Swappable(T initial) : Swappable(std::make_shared<const T>(std::move(initial))) {}

  Swappable(const Swappable&) = delete;
  Swappable& operator=(const Swappable&) = delete;

  // The current value; never null.
  [[nodiscard]] std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }

  // Publishes `next`. REQUIRES: not null.
  void store(std::shared_ptr<const T> next) {
    assert(next != nullptr);
    value_.store(std::move(next), std::memory_order_release);
  }
  void store(T next) { store(std::make_shared<const T>(std::move(next))); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace zelm::runtime

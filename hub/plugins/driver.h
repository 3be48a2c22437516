// hub/plugins/driver.h: running one component call to its end on a thread
// that may block (the blocking pool), under a deadline.
//
// A call runs until it waits on the host (a WASI poll, a blocking stream
// read, a wasi:http future); the driver then sleeps until the call's
// context can go on (its clock instant, or a wake-up from a sender thread),
// the deadline, or a cancellation, and resumes it. The deadline holds for
// the guest's own code too: the store's epoch deadline is set from it, so a
// guest that spins without calling the host traps with the engine's
// deadline text.
//
// Threads: one call, its store and its context on one thread at a time;
// Waker::notify and the cancellation flag from any thread. The epoch
// clock is one process-wide ticker thread, started on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wasm/component/instance.h"
#include "wasm/core/runtime.h"
#include "wasm/wasi/wasi.h"

namespace zelm::plugins {

using Clock = std::chrono::steady_clock;

// Wakes a driver waiting for its call's context.
class Waker {
 public:
  void notify();
  [[nodiscard]] std::uint64_t generation() const;
  void wait(std::uint64_t seen, Clock::time_point until);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

struct RunBounds {
  Clock::time_point deadline = Clock::time_point::max();
  // Set from any thread: the call stops at its next wait.
  std::shared_ptr<std::atomic<bool>> cancelled;
};

// The options of a call's WASI context: the environment, the monotonic
// clock the driver reads, and the wake-up through `waker`.
[[nodiscard]] wasm::wasi::Options context_options(std::shared_ptr<Waker> waker,
                                                  std::vector<std::pair<std::string, std::string>> environment);

// Sets the store's epoch deadline from `deadline` (far deadlines: none).
void apply_deadline(wasm::Store& store, Clock::time_point deadline);

// The deadline `d` from now, saturating instead of overflowing.
[[nodiscard]] Clock::time_point deadline_after(Clock::duration d);

struct Driven {
  wasm::component::ComponentCall::State state;
  bool timed_out = false;  // stopped at the deadline (or cancelled)
};

// Runs `call` (Ready or Suspended) to Done or Trapped. A suspension that no
// WASI function of `context` made is resumed with a trap.
[[nodiscard]] Driven drive(wasm::component::ComponentCall& call, wasm::wasi::Context& context, Waker& waker,
                           const RunBounds& bounds);

}  // namespace zelm::plugins

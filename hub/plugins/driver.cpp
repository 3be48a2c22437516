/*
 * Drives a component call to its end, blocking the thread while the call waits on the host.
 * drive() resumes the call with values from its WASI context or sleeps on the Waker, which
 * context_options connects to the context's notify hook. apply_deadline turns a steady-clock
 * deadline into ticks of one process-wide epoch, for guest code that never suspends. drive() does
 * not call it, so it has to be applied to the store separately.
 */
#include "hub/plugins/driver.h"

#include <algorithm>
#include <thread>

namespace zelm::plugins {
namespace {

namespace wc = wasm::component;

constexpr auto kTick = std::chrono::milliseconds(5);
constexpr std::string_view kSuspendedOutside = "host function suspended outside the WASI context";

// The process's epoch: advanced every kTick by a thread that lives as long
// as the process.
class EpochClock {
 public:
  EpochClock() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(kTick);
        epoch_.advance();
      }
    }).detach();
  }
  wasm::Epoch& epoch() { return epoch_; }

 private:
  wasm::Epoch epoch_;
};

wasm::Epoch& process_epoch() {
  static EpochClock* clock = new EpochClock();  // never destroyed: the ticker thread uses it
  return clock->epoch();
}

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

void Waker::notify() {
  {
    std::lock_guard lock(mu_);
    // Changed under the lock that wait() holds while testing its predicate, so a waiter either
    // sees the new count or is already asleep when the notification comes.
    ++generation_;
  }
  cv_.notify_all();
}

std::uint64_t Waker::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void Waker::wait(std::uint64_t seen, Clock::time_point until) {
  std::unique_lock lock(mu_);
  // Returns at once if a notify came after `seen` was read; the predicate also sends spurious
  // wake-ups back to sleep.
  cv_.wait_until(lock, until, [&] { return generation_ != seen; });
}

wasm::wasi::Options context_options(std::shared_ptr<Waker> waker,
                                    std::vector<std::pair<std::string, std::string>> environment) {
  wasm::wasi::Options o;
  o.environment = std::move(environment);
  o.monotonic_now = monotonic_ns;
  o.notify = [waker = std::move(waker)] { waker->notify(); };
  return o;
}

Clock::time_point deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  // Compared with the room left before the maximum, because forming now + d first would already
  // overflow.
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

void apply_deadline(wasm::Store& store, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return;
  wasm::Epoch& epoch = process_epoch();
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  // The division rounds down and one tick is added: 12 ms left gives 12 / 5 = 2, plus 1, so 3
  // ticks. A deadline already past is clamped to zero and gives 1 tick.
  const auto ticks = static_cast<std::uint64_t>(left / kTick) + 1;
  store.set_epoch_deadline(epoch, epoch.now() + ticks);
}

Driven drive(wc::ComponentCall& call, wasm::wasi::Context& context, Waker& waker, const RunBounds& bounds) {
  using State = wc::ComponentCall::State;
  State state = call.state() == State::Ready ? call.run() : call.state();
  while (state == State::Suspended) {
    // Must be read before context.wake(). A notify that lands between a wake() without values and
    // the wait below then changes the count and ends the wait at once; read any later, that
    // wake-up could be missed.
    const std::uint64_t seen = waker.generation();
    if (!context.suspended()) return {call.resume_trap(std::string(kSuspendedOutside)), false};
    // Tried before the deadline check, so a call whose values are ready is resumed even when its
    // time is up.
    if (auto values = context.wake()) {
      state = call.resume(std::move(*values));
      continue;
    }
    const auto now = Clock::now();
    const bool cancelled = bounds.cancelled && bounds.cancelled->load(std::memory_order_relaxed);
    if (now >= bounds.deadline || cancelled) {
      return {call.resume_trap(std::string(wasm::kTrapDeadline)), true};
    }
    Clock::time_point until = bounds.deadline;
    if (auto at = context.wake_at()) {
      // The context's instants are nanoseconds of the same clock that monotonic_ns reports, so
      // they convert straight to a time point.
      until = std::min(until, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::nanoseconds(*at))));
    }
    // A cancellation is noticed within a tick even while nothing wakes the call.
    if (bounds.cancelled) until = std::min(until, now + kTick * 20);
    waker.wait(seen, until);
  }
  // Guest code stopped by the epoch ends as an ordinary trap; only the engine's message tells it
  // from other traps.
  const bool timed_out =
      state == State::Trapped && call.trap_message().find(wasm::kTrapDeadline) != std::string::npos;
  return {state, timed_out};
}

}  // namespace zelm::plugins

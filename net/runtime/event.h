// net/runtime/event.h: a one-shot event that coroutines can wait for.
//
// set() wakes every waiter at once and every later wait() completes at once;
// the event never resets. A wait may carry a time-out, which is how
// shutdown bounds its drains. Waiting is cancellable: a cancelled wait
// (for example by Task::abort()) ends the waiting coroutine like any other
// cancelled operation.
//
// Threads: set(), is_set() and wait() may be used from any thread and any
// executor. The event must outlive its waiters.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelm::runtime {

class OneShotEvent {
 public:
  using Duration = std::chrono::steady_clock::duration;

  OneShotEvent() = default;
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  // Marks the event as happened and wakes every waiter. Idempotent.
  void set();
  [[nodiscard]] bool is_set() const;

  // Completes once the event is set (answer true) or `timeout` has passed
  // without it (answer false). Duration::max() waits without a bound. A
  // cancelled wait answers false; the cancelled coroutine's next
  // asynchronous operation then reports the cancellation.
  [[nodiscard]] boost::asio::awaitable<bool> wait(Duration timeout = Duration::max());

 private:
  mutable std::mutex mutex_;
  bool set_ = false;                                // GUARDED_BY(mutex_)
  std::vector<boost::asio::steady_timer*> timers_;  // GUARDED_BY(mutex_): pending waits
};

}  // namespace zelm::runtime

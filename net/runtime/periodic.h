// net/runtime/periodic.h: the timing rule of the hub's periodic tasks.
//
// A periodic task ticks at once when it starts and then once per period.
// When a tick is late, the next one falls a full period after the late tick:
// missed ticks are neither caught up in a burst nor realigned to the first
// tick's schedule.
//
// run_periodic() is the loop; next_tick() is its pure rule, tested alone.
// Threads: run_periodic() runs on the calling coroutine's executor.
#pragma once

#include <chrono>
#include <concepts>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelm::runtime {

using SteadyClock = std::chrono::steady_clock;

// A tick that fires later than this after its time counts as late.
inline constexpr std::chrono::milliseconds kLateTickTolerance{5};

// When the tick after one scheduled at `scheduled`, that fired at `fired`,
// is due.
[[nodiscard]] constexpr SteadyClock::time_point next_tick(SteadyClock::time_point scheduled,
                                                          SteadyClock::time_point fired,
                                                          SteadyClock::duration period) {
  if (fired > scheduled + kLateTickTolerance) return fired + period;
  return scheduled + period;
}

// Calls `tick` (a callable answering awaitable<void>) at once and then
// every `period`, until the coroutine is cancelled.
template <class Tick>
  requires std::invocable<Tick&>
boost::asio::awaitable<void> run_periodic(SteadyClock::duration period, Tick tick) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  SteadyClock::time_point scheduled = SteadyClock::now();
  while (true) {
    SteadyClock::time_point fired = SteadyClock::now();
    co_await tick();
    scheduled = next_tick(scheduled, fired, period);
    timer.expires_at(scheduled);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // cancelled
  }
}

}  // namespace zelm::runtime

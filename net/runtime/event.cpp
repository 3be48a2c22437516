/*
 * A waiter sleeps on a timer of its own, listed in timers_ so that set() can cancel it. Expiry,
 * set() and a cancelled coroutine all end that sleep, so its error code is ignored. What wait()
 * answers is set_, read again under the lock.
 */
#include "net/runtime/event.h"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelm::runtime {

namespace asio = boost::asio;

void OneShotEvent::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  // Each waiter's timer is touched only under mutex_, so cancelling here
  // cannot race with the waiter starting or finishing its wait.
  for (auto* timer : timers_) timer->cancel();
}

bool OneShotEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<bool> OneShotEvent::wait(Duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (timeout == Duration::max()) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_after(timeout);
  }
  auto start_wait = [this, &timer](auto handler) {
    std::lock_guard lock(mutex_);
    // set() may have run before this timer was listed and so not cancelled it; a time already past
    // then ends the wait at once.
    if (set_) timer.expires_at(asio::steady_timer::time_point::min());
    timers_.push_back(&timer);
    timer.async_wait(std::move(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto result = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(start_wait), token);
  (void)result;
  std::lock_guard lock(mutex_);
  timers_.erase(std::find(timers_.begin(), timers_.end(), &timer));
  co_return set_;
}

}  // namespace zelm::runtime

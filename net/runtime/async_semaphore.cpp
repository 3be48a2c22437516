/*
 * Counts free permits and queues a callback for each suspended caller, both under one mutex.
 * acquire() tries the count first and queues otherwise; release() raises the count only when
 * nobody waits, so waiters_ is non-empty only while available_ is 0.
 */
#include "net/runtime/async_semaphore.h"

#include <cassert>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelm::runtime {

namespace asio = boost::asio;

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : available_(permits) { assert(permits >= 1); }

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  auto wait = [this](auto handler) {
    // Keeps the waiter's executor from running out of work while the handler sits in waiters_.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    std::unique_lock lock(mutex_);
    // A permit may have come free between try_acquire() and here.
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      lock.unlock();
      // Posted, not called, so the coroutine does not resume inside its own initiation.
      asio::post(work.get_executor(), std::move(handler));
      return;
    }
    waiters_.push_back([handler = std::move(handler), work = std::move(work)]() mutable {
      auto executor = work.get_executor();
      asio::post(executor, std::move(handler));
      work.reset();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(wait), asio::use_awaitable);
  // The releaser handed its permit over before resuming this waiter.
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

void AsyncSemaphore::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  // available_ stays at 0 here: the permit goes to this waiter, and try_acquire() cannot take it
  // in between.
  auto resume = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  // Runs unlocked, as it touches only its own captures.
  resume();
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace zelm::runtime

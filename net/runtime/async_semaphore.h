// net/runtime/async_semaphore.h: a counting semaphore that coroutines await.
//
//   runtime::AsyncSemaphore::Permit permit = co_await semaphore.acquire();
//   ... at most `permits` holders run this part at once ...
//   // the permit is given back when `permit` is destroyed
//
// A caller that finds no permit free is suspended, not its thread: the io
// thread goes on serving other work. Waiters are served in arrival order;
// a released permit passes straight to the longest waiter, so a stream of
// newcomers cannot starve it. With one permit it is the asynchronous mutex
// of components whose writes span a store call (write, then swap).
//
// Waiting is not cancellable; holders are expected to finish their bounded
// work. Threads: every member may be used from any thread and executor; a
// waiter resumes on its own executor. The semaphore must outlive every
// permit and waiter.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace zelm::runtime {

class AsyncSemaphore {
 public:
  // REQUIRES: permits >= 1.
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // One held permit; gives it back when destroyed. Move-only.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_;
  };

  // A permit, waiting in arrival order while none is free.
  [[nodiscard]] boost::asio::awaitable<Permit> acquire();
  // A permit when one is free right now (and nobody waits), else none.
  [[nodiscard]] std::optional<Permit> try_acquire();

  // Permits free right now and callers waiting; for tests.
  [[nodiscard]] std::size_t available() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::size_t available_;                           // GUARDED_BY(mutex_)
  std::deque<std::move_only_function<void()>> waiters_;  // GUARDED_BY(mutex_): resume, permit included
};

}  // namespace zelm::runtime

/*
 * Tests the semaphore's count and its hand-over to waiters. The first test stays on the calling
 * thread; the others spawn coroutines on a runtime and join them before checking the final counts.
 * Those counts rely on each permit being a coroutine local, given back before its coroutine
 * completes.
 */
#include "net/runtime/async_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/runtime/task.h"
#include "net/runtime/test_support.h"

namespace zelm::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncSemaphore, TryAcquireTakesFreePermitsOnly) {
  AsyncSemaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);
  a.reset();
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_TRUE(semaphore.try_acquire());
}

struct Counters {
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
};

// Holds a permit across a short timer wait. `semaphore` and `counters`
// outlive the task (the test joins it).
asio::awaitable<void> hold_briefly(AsyncSemaphore& semaphore, Counters& counters) {
  auto permit = co_await semaphore.acquire();
  int now = ++counters.inside;
  int seen = counters.peak.load();
  // Raises the peak to `now` unless it is already as high. A failed exchange reloads `seen`: with
  // now = 3 and seen = 2, a peak another task has set to 3 ends the loop without a write.
  while (now > seen && !counters.peak.compare_exchange_weak(seen, now)) {
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  // Must come before `permit` is destroyed at the end of the body; otherwise the next holder could
  // count itself in first and push the peak past the permit count.
  --counters.inside;
  ++counters.done;
}

asio::awaitable<void> take_and_note(AsyncSemaphore& semaphore, std::atomic<bool>& got) {
  auto permit = co_await semaphore.acquire();
  got = true;
}

// Many tasks on several threads: never more than the permit count inside,
// and every task gets through.
TEST(AsyncSemaphore, BoundsConcurrentHolders) {
  auto runtime = testing::start_runtime(4);
  AsyncSemaphore semaphore(3);
  Counters counters;
  std::vector<Task> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(Task::spawn(runtime->io().get_executor(), hold_briefly(semaphore, counters)));
  }
  // As a parameter, the reference is kept in the coroutine frame; a capture would live in the
  // temporary lambda.
  bool ended = runtime->block_on([](std::vector<Task>& tasks) -> asio::awaitable<bool> {
    for (auto& task : tasks) {
      if (!co_await task.join(30s)) co_return false;
    }
    co_return true;
  }(tasks));
  EXPECT_TRUE(ended);
  EXPECT_EQ(counters.done.load(), 40);
  EXPECT_LE(counters.peak.load(), 3);
  EXPECT_EQ(semaphore.available(), 3u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

// A newcomer's try_acquire never jumps a waiter.
TEST(AsyncSemaphore, WaitersComeBeforeNewcomers) {
  auto runtime = testing::start_runtime(1);
  AsyncSemaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  std::atomic<bool> waiter_got{false};
  Task waiter = Task::spawn(runtime->io().get_executor(), take_and_note(semaphore, waiter_got));
  while (semaphore.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(semaphore.try_acquire());
  // Hands the permit straight to the queued waiter, so it is free again only once take_and_note()
  // ends.
  held.reset();
  EXPECT_TRUE(runtime->block_on(waiter.join(30s)));
  EXPECT_TRUE(waiter_got.load());
  EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
}  // namespace zelm::runtime

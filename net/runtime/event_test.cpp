/*
 * Runs OneShotEvent on a real runtime, with waiters as spawned tasks or directly under block_on().
 * The 30s joins bound a failing run: a waiter that is never woken gives a failed check, not a
 * hang.
 */
#include "net/runtime/event.h"

#include <gtest/gtest.h>

#include "net/runtime/task.h"
#include "net/runtime/test_support.h"

namespace zelm::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OneShotEvent, SetWakesEveryWaiter) {
  auto runtime = testing::start_runtime(4);
  OneShotEvent event;
  auto results = std::make_shared<std::array<std::atomic<int>, 8>>();
  std::vector<Task> waiters;
  for (std::size_t i = 0; i < results->size(); ++i) {
    // The coroutine takes what it uses as parameters, which its frame keeps; captures would die
    // with the temporary closure.
    waiters.push_back(Task::spawn(runtime->io().get_executor(),
                                  [](OneShotEvent& event, std::atomic<int>& out) -> asio::awaitable<void> {
                                    // The final check wants 1, so a wait that wrongly answers
                                    // false shows up as 2.
                                    out = (co_await event.wait()) ? 1 : 2;
                                  }(event, (*results)[i])));
  }
  // Nothing here waits for the tasks to start: set() may come before or during a wait, and both
  // must answer true.
  event.set();
  bool all_ended = runtime->block_on([](std::vector<Task>& waiters) -> asio::awaitable<bool> {
    for (auto& waiter : waiters) {
      if (!co_await waiter.join(30s)) co_return false;
    }
    co_return true;
  }(waiters));
  EXPECT_TRUE(all_ended);
  for (auto& result : *results) EXPECT_EQ(result.load(), 1);
}

TEST(OneShotEvent, WaitAfterSetCompletesAtOnce) {
  auto runtime = testing::start_runtime(1);
  OneShotEvent event;
  event.set();
  EXPECT_TRUE(runtime->block_on(event.wait()));
  EXPECT_TRUE(event.is_set());
}

TEST(OneShotEvent, TimeoutAnswersFalse) {
  auto runtime = testing::start_runtime(1);
  OneShotEvent event;
  EXPECT_FALSE(runtime->block_on(event.wait(1ms)));
  EXPECT_FALSE(event.is_set());
}

TEST(OneShotEvent, AbortedWaiterEnds) {
  auto runtime = testing::start_runtime(2);
  OneShotEvent event;
  Task waiter = Task::spawn(runtime->io().get_executor(), [](OneShotEvent& event) -> asio::awaitable<void> {
    co_await event.wait();
  }(event));
  waiter.abort();
  EXPECT_TRUE(runtime->block_on(waiter.join(30s)));
  EXPECT_FALSE(event.is_set());
}

}  // namespace
}  // namespace zelm::runtime

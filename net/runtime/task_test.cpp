#include "net/runtime/task.h"

#include <gtest/gtest.h>

#include "net/runtime/event.h"
#include "net/runtime/periodic.h"
#include "net/runtime/test_support.h"

namespace zelm::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Task, AbortEndsASleepingTask) {
  auto runtime = testing::start_runtime(2);
  std::vector<std::string> errors;
  Task task = Task::spawn(runtime->io().get_executor(), sleep_forever(),
                          [&errors](const std::string& what) { errors.push_back(what); });
  EXPECT_FALSE(task.finished());
  task.abort();
  EXPECT_TRUE(runtime->block_on(task.join(30s)));
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(errors.empty()) << "an abort is not a failure";
}

TEST(Task, JoinIsBounded) {
  auto runtime = testing::start_runtime(1);
  Task task = Task::spawn(runtime->io().get_executor(), sleep_forever());
  EXPECT_FALSE(runtime->block_on(task.join(1ms)));
  task.abort();
  EXPECT_TRUE(runtime->block_on(task.join(30s)));
}

TEST(Task, FailureReachesTheErrorHandler) {
  auto runtime = testing::start_runtime(1);
  std::string error;
  Task task = Task::spawn(runtime->io().get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("tick failed");
    co_return;
  }(), [&error](const std::string& what) { error = what; });
  EXPECT_TRUE(runtime->block_on(task.join(30s)));
  EXPECT_EQ(error, "tick failed");
}

TEST(Task, EmptyHandleIsHarmless) {
  auto runtime = testing::start_runtime(1);
  Task task;
  task.abort();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(runtime->block_on(task.join(0ms)));
}

TEST(Task, PeriodicLoopTicksAtOnceAndStopsOnAbort) {
  auto runtime = testing::start_runtime(2);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto first = std::make_shared<OneShotEvent>();
  Task task = Task::spawn(runtime->io().get_executor(),
                          run_periodic(1h, [ticks, first]() -> asio::awaitable<void> {
                            ticks->fetch_add(1);
                            first->set();
                            co_return;
                          }));
  EXPECT_TRUE(runtime->block_on(first->wait(30s)));
  task.abort();
  EXPECT_TRUE(runtime->block_on(task.join(30s)));
  EXPECT_EQ(ticks->load(), 1);
}

}  // namespace
}  // namespace zelm::runtime

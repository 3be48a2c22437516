/*
 * Exercises the trip of a job from a coroutine to the blocking pool and back, then the start,
 * thread layout and teardown of the Runtime beneath it. The test thread waits in block_on() or on
 * a future while the workers run the coroutines. Coroutine lambdas take what they use as
 * parameters, because the coroutine frame keeps parameters while captures go with the closure.
 */
#include "net/runtime/run_blocking.h"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/runtime/task.h"
#include "net/runtime/test_support.h"

namespace zelm::runtime {
namespace {

namespace asio = boost::asio;

TEST(RunBlocking, ResumesWithTheResultOffTheIoThreads) {
  auto runtime = testing::start_runtime(2);
  auto caller = std::this_thread::get_id();
  auto [value, job_thread, resumed_on_io] = runtime->block_on([](Runtime& rt) -> asio::awaitable<
                                                                   std::tuple<std::string, std::thread::id, bool>> {
    std::thread::id io_thread = std::this_thread::get_id();
    std::thread::id job_thread;
    std::string value = co_await run_blocking(rt.blocking(), [&job_thread] {
      // Written on the pool thread without a lock: the coroutine stays suspended until the job has
      // ended and its result is posted back.
      job_thread = std::this_thread::get_id();
      return std::string("done");
    });
    bool resumed_on_io = rt.io().get_executor().running_in_this_thread();
    EXPECT_NE(job_thread, io_thread);
    co_return std::tuple{value, job_thread, resumed_on_io};
  }(*runtime));
  EXPECT_EQ(value, "done");
  EXPECT_NE(job_thread, caller);
  EXPECT_TRUE(resumed_on_io);
}

TEST(RunBlocking, ResumesOnTheWorkerItWasAwaitedFrom) {
  auto runtime = testing::start_runtime(3);
  auto executors = runtime->connection_executors();
  ASSERT_EQ(executors.size(), 3U);
  for (std::size_t i = 0; i < executors.size(); ++i) {
    auto body = [](Runtime& rt, asio::any_io_executor ex) -> asio::awaitable<bool> {
      co_await run_blocking(rt.blocking(), [] {});
      // Each worker has a context of its own, so this is true only on the very worker the
      // coroutine was spawned on. target() finds the type because connection_executors() hands out
      // the contexts' plain executors.
      co_return ex.target<asio::io_context::executor_type>()->running_in_this_thread();
    };
    std::promise<bool> resumed;
    asio::co_spawn(executors[i], body(*runtime, executors[i]),
                   [&resumed](std::exception_ptr, bool value) { resumed.set_value(value); });
    EXPECT_TRUE(resumed.get_future().get()) << "worker " << i;
  }
}

TEST(RunBlocking, VoidAndMoveOnlyResults) {
  auto runtime = testing::start_runtime(1);
  auto result = runtime->block_on([](Runtime& rt) -> asio::awaitable<std::unique_ptr<int>> {
    int side = 0;
    // A void job takes the Unit branch of call_boxed(). The reference to side stays valid because
    // the suspended coroutine's frame holds it.
    co_await run_blocking(rt.blocking(), [&side] { side = 7; });
    EXPECT_EQ(side, 7);
    // A unique_ptr cannot be copied, so this compiles only while the result is moved at each step
    // back to the coroutine.
    co_return co_await run_blocking(rt.blocking(), [] { return std::make_unique<int>(42); });
  }(*runtime));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, 42);
}

TEST(RunBlocking, ExceptionsReachTheCoroutine) {
  auto runtime = testing::start_runtime(1);
  std::string caught = runtime->block_on([](Runtime& rt) -> asio::awaitable<std::string> {
    try {
      // The explicit int return type selects the non-void branch. The box then comes back empty,
      // and the exception has to be rethrown before run_blocking() dereferences it.
      co_await run_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }(*runtime));
  EXPECT_EQ(caught, "boom");
}

TEST(RunBlocking, ManyConcurrentCallsBeyondThePoolBound) {
  auto runtime = testing::start_runtime(2);  // blocking bound 8
  int total = runtime->block_on([](Runtime& rt) -> asio::awaitable<int> {
    std::vector<Task> tasks;
    auto sum = std::make_shared<std::atomic<int>>(0);
    // 64 jobs against a bound of 8 leave many queued. Each adds its own index, so the total is 0 +
    // 1 + ... + 63 = 2016, and a job lost or run twice would change it, except for index 0.
    for (int i = 0; i < 64; ++i) {
      tasks.push_back(Task::spawn(rt.io().get_executor(), [](Runtime& rt, int i, std::shared_ptr<std::atomic<int>> sum)
                                                              -> asio::awaitable<void> {
        int v = co_await run_blocking(rt.blocking(), [i] { return i; });
        sum->fetch_add(v);
      }(rt, i, sum)));
    }
    for (auto& task : tasks) EXPECT_TRUE(co_await task.join(std::chrono::seconds(30)));
    co_return sum->load();
  }(*runtime));
  EXPECT_EQ(total, 63 * 64 / 2);
}

}  // namespace
}  // namespace zelm::runtime

namespace zelm::runtime {
namespace {

// stop() runs twice here and once more from the destructor; after the first call it returns at
// once.
TEST(Runtime, DefaultsToOneWorkerPerCpuAndStopsTwice) {
  auto runtime = Runtime::start();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)->worker_count(), available_cpus());
  EXPECT_GE(available_cpus(), 1u);
  EXPECT_EQ((*runtime)->block_on([]() -> boost::asio::awaitable<int> { co_return 5; }()), 5);
  (*runtime)->stop();
  (*runtime)->stop();
}

// Coroutines left suspended at the end, each owning a timer of another
// worker's context: freeing the runtime must not touch a freed context.
TEST(Runtime, EndsWithCoroutinesHoldingObjectsOfOtherContexts) {
  auto runtime = testing::start_runtime(2);
  auto executors = runtime->connection_executors();
  auto wait_forever = [](asio::any_io_executor timer_home) -> asio::awaitable<void> {
    asio::steady_timer timer(timer_home, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  };
  std::promise<void> both_started;
  asio::co_spawn(executors[0], wait_forever(executors[1]), asio::detached);
  asio::co_spawn(executors[1], wait_forever(executors[0]), asio::detached);
  // The inner post is queued on the second worker only after the first has run the outer one, so
  // the signal comes behind the starts that co_spawn queued on both.
  asio::post(executors[0], [&] { asio::post(executors[1], [&] { both_started.set_value(); }); });
  both_started.get_future().wait();
  // Each suspended frame owns a timer of the other context, and destroying a timer reaches into
  // its context. release_contexts() therefore destroys the handlers of both contexts before it
  // frees either.
  runtime.reset();
}

TEST(Runtime, EachWorkerRunsItsOwnContextOnItsOwnThread) {
  auto runtime = testing::start_runtime(3);
  auto executors = runtime->connection_executors();
  ASSERT_EQ(executors.size(), runtime->worker_count());
  // Executors of two different contexts never compare equal, so this shows that both name the same
  // context.
  EXPECT_TRUE(executors.front() == boost::asio::any_io_executor(runtime->io().get_executor()))
      << "io() is the first worker";
  std::vector<std::thread::id> threads;
  for (auto& ex : executors) {
    std::promise<std::thread::id> where;
    boost::asio::post(ex, [&where] { where.set_value(std::this_thread::get_id()); });
    threads.push_back(where.get_future().get());
  }
  // Sorting puts equal ids side by side, as std::unique needs; it returns the end only if no id
  // repeats.
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end()) << "one thread per context";
}

}  // namespace
}  // namespace zelm::runtime

#include "net/runtime/task.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "net/runtime/event.h"
#include "net/runtime/own_thread.h"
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

// Notes what `classify` says of the executor the task runs on, then sleeps.
asio::awaitable<void> note_executor(std::shared_ptr<std::atomic<int>> seen, std::shared_ptr<OneShotEvent> started,
                                    std::function<int(const asio::any_io_executor&)> classify) {
  seen->store(classify(co_await asio::this_coro::executor));
  started->set();
  co_await sleep_forever();
}

// A worker's own executor (one thread) carries the task as it is: the
// coroutine sees that executor, not a strand of it, and an abort from
// another thread still ends it.
TEST(Task, RunsOnAOneThreadContextsOwnExecutor) {
  auto runtime = testing::start_runtime(2);
  auto seen = std::make_shared<std::atomic<int>>(0);  // 1: the plain executor, on its thread
  auto started = std::make_shared<OneShotEvent>();
  auto io = runtime->io().get_executor();
  auto classify = [io](const asio::any_io_executor& executor) {
    const auto* plain = executor.target<asio::io_context::executor_type>();
    return plain != nullptr && *plain == io && io.running_in_this_thread() ? 1 : 2;
  };
  Task task = Task::spawn(io, note_executor(seen, started, classify));
  EXPECT_TRUE(runtime->block_on(started->wait(30s)));
  EXPECT_EQ(seen->load(), 1);
  task.abort();
  EXPECT_TRUE(runtime->block_on(task.join(30s)));
}

// A context that several threads run gives each task a strand.
TEST(Task, RunsOnAStrandOfAContextWithSeveralThreads) {
  asio::io_context shared_io;  // no concurrency hint: any number of threads
  auto guard = asio::make_work_guard(shared_io);
  std::thread a([&] { shared_io.run(); });
  std::thread b([&] { shared_io.run(); });
  auto on_strand = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<OneShotEvent>();
  auto classify = [](const asio::any_io_executor& executor) {
    return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ? 1 : 2;
  };
  Task task = Task::spawn(shared_io.get_executor(), note_executor(on_strand, started, classify));
  auto runtime = testing::start_runtime(1);
  EXPECT_TRUE(runtime->block_on(started->wait(30s)));
  EXPECT_EQ(on_strand->load(), 1);
  task.abort();
  EXPECT_TRUE(runtime->block_on(task.join(30s)));
  guard.reset();
  shared_io.stop();
  a.join();
  b.join();
}

TEST(OwnThreadContext, OnlyAOneThreadContextsOwnExecutors) {
  asio::io_context single(1);
  asio::io_context several;
  auto tracked = asio::prefer(single.get_executor(), asio::execution::outstanding_work.tracked);
  EXPECT_EQ(own_thread_context(single.get_executor()), &single);
  EXPECT_EQ(own_thread_context(tracked), &single);
  EXPECT_EQ(own_thread_context(asio::make_strand(single.get_executor())), nullptr);
  EXPECT_EQ(own_thread_context(several.get_executor()), nullptr);
  EXPECT_EQ(own_thread_context(asio::any_io_executor()), nullptr);
}

}  // namespace
}  // namespace zelm::runtime

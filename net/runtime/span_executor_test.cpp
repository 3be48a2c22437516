/*
 * Runs coroutines on slotted executors, captures what they log and compares the span printed on
 * the lines. A typical test opens a TaskLogSpan inside a slotted task, suspends it on timers,
 * posts or child tasks, and logs again after the resumption, when the span must come back from the
 * slot. Unslotted work serves as the contrast and has to log with no span. Where log order is
 * compared, joins, events or a single io thread fix it. The last test runs no handlers and only
 * inspects executors.
 */
#include "net/runtime/span_executor.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/captured_log.h"
#include "net/runtime/event.h"
#include "net/runtime/own_thread.h"
#include "net/runtime/task.h"
#include "net/runtime/test_support.h"

namespace zelm::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class SpanExecutorTest : public ::testing::Test {
 protected:
  // The lines with their timestamps cut off.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // The cut starts at the second of two adjacent spaces, so one space stays in front of the
    // level, as in " INFO t: neighbour". Without a double space, npos + 1 wraps to 0 and the whole
    // line is kept.
    for (const std::string& line : log_.lines()) out.push_back(line.substr(line.find("  ") + 1));
    return out;
  }

  log::CapturedLog log_{log::Format::Text, log::Level::Info};
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // The timer takes the awaiting coroutine's executor, so its completion passes through that
  // task's slot, if it has one.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> child() {
  co_await pause(1ms);
  log::info("t", "child after wait");
}

// Runs on the other worker for a while, so the span must follow the hop.
asio::awaitable<int> traced(asio::any_io_executor other) {
  log::info("t", "first run");
  co_await pause(1ms);
  log::info("t", "after timer");
  // The completion is queued on the other worker, then handed back to this coroutine's own
  // executor, to which its handler is bound.
  co_await asio::post(other, asio::use_awaitable);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log::info("t", "after hop");
  co_await child();
  // The spawner's executor has a slot, so the new task gets its own, filled with the span held at
  // this moment. Joining it below puts its line before the caller's last one.
  Task background = Task::spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<void> {
    log::info("t", "background task");
    co_return;
  }());
  co_await background.join(30s);
  co_return 7;
}

asio::awaitable<void> untraced_neighbour() {
  for (int i = 0; i < 3; ++i) {
    co_await pause(1ms);
    log::info("t", "neighbour");
  }
}

// Runs `work` as a task of its own with a span slot, as the net server runs
// each connection, and waits for its result.
template <typename T>
T run_slotted(std::unique_ptr<Runtime>& runtime, const asio::any_io_executor& executor, asio::awaitable<T> work) {
  // block_on() drives an unslotted coroutine on io(); only the work spawned inside it runs on the
  // slotted executor. The calling thread blocks until the end, so temporaries in the caller's
  // expression, such as a capturing lambda, outlive the coroutine that uses them.
  return runtime->block_on(asio::co_spawn(with_span_slot(executor), std::move(work), asio::use_awaitable));
}

TEST_F(SpanExecutorTest, EveryResumptionLogsInsideTheSpanAndNothingElseDoes) {
  auto runtime = testing::start_runtime(2);
  auto executors = runtime->connection_executors();
  ASSERT_GE(executors.size(), 2u);
  auto span = std::make_shared<const log::Span>("infer", log::Fields{{"connector", "c1"}, {"run_id", "-"}});

  int result = run_slotted(runtime, executors[0], [&]() -> asio::awaitable<int> {
    // Spawned on the plain executor, this task has no slot, yet it shares the worker thread with
    // the traced one. A span left behind on the thread after a handler would show up in its lines.
    Task neighbour = Task::spawn(executors[0], untraced_neighbour());
    int r = 0;
    {
      TaskLogSpan in_span(std::move(span));
      r = co_await traced(executors[1]);
    }
    log::info("t", "caller after the call");
    co_await neighbour.join(30s);
    co_return r;
  }());
  EXPECT_EQ(result, 7);

  const std::string in = "infer{connector=\"c1\" run_id=\"-\"}: t: ";
  std::vector<std::string> traced_lines;
  int neighbour = 0;
  // How the two tasks interleave depends on timing, so the neighbour's lines are only counted,
  // while the traced lines must match in order.
  for (const std::string& line : lines()) {
    if (line.ends_with("neighbour\n")) {
      EXPECT_EQ(line, " INFO t: neighbour\n");
      ++neighbour;
    } else {
      traced_lines.push_back(line);
    }
  }
  EXPECT_EQ(neighbour, 3);
  const std::vector<std::string> expected = {
      " INFO " + in + "first run\n",        " INFO " + in + "after timer\n",
      " INFO " + in + "after hop\n",        " INFO " + in + "child after wait\n",
      " INFO " + in + "background task\n", " INFO t: caller after the call\n",
  };
  EXPECT_EQ(traced_lines, expected);
  EXPECT_EQ(log::current_span(), nullptr);
}

TEST_F(SpanExecutorTest, ANestedCallReturnsToTheCallersSpan) {
  auto runtime = testing::start_runtime(1);
  auto outer = std::make_shared<const log::Span>("outer", log::Fields{});
  auto inner = std::make_shared<const log::Span>("inner", log::Fields{});
  run_slotted(runtime, runtime->io().get_executor(), [outer, inner]() -> asio::awaitable<int> {
    TaskLogSpan in_outer(outer);
    // Named: g++ 12 destroys a capturing lambda twice when it is a
    // temporary inside a co_await.
    auto callee = [](std::shared_ptr<const log::Span> span) -> asio::awaitable<int> {
      // The slot goes from outer to inner here and back to outer when the callee's locals are
      // destroyed, before the caller resumes.
      TaskLogSpan in_inner(std::move(span));
      co_await pause(1ms);
      log::info("t", "callee");
      co_return 1;
    };
    int r = co_await callee(inner);
    // This line runs in the same handler that ended the inner scope, so it shows that the thread's
    // span was restored; the line after the next pause shows that the slot was restored too.
    log::info("t", "caller");
    co_await pause(1ms);
    log::info("t", "caller after a wait");
    co_return r;
  }());
  EXPECT_EQ(lines(), (std::vector<std::string>{" INFO inner{}: t: callee\n", " INFO outer{}: t: caller\n",
                                               " INFO outer{}: t: caller after a wait\n"}));
}

TEST_F(SpanExecutorTest, StrandsAndRequiredVariantsKeepTheSpan) {
  auto runtime = testing::start_runtime(1);
  auto span = std::make_shared<const log::Span>("infer", log::Fields{{"connector", "c2"}});
  run_slotted(runtime, runtime->io().get_executor(), [span]() -> asio::awaitable<int> {
    TaskLogSpan in_span(span);
    asio::any_io_executor slotted = co_await asio::this_coro::executor;
    auto never = asio::require(slotted, asio::execution::blocking.never);
    auto strand = asio::make_strand(slotted);
    // This timer does not expire by itself: whichever handler raises ran to 2 cancels it. Both
    // handlers are queued, not run inline, so on the single worker they start only once the wait
    // is pending; an earlier cancel would find nothing to cancel and the test would hang. The wait
    // also keeps the captured locals alive.
    asio::steady_timer both(slotted, std::chrono::steady_clock::time_point::max());
    int ran = 0;
    asio::post(strand, [&] {
      log::info("t", "on strand");
      if (++ran == 2) both.cancel();
    });
    never.execute([&] {
      log::info("t", "never blocking");
      if (++ran == 2) both.cancel();
    });
    (void)co_await both.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ran;
  }());
  EXPECT_EQ(lines(), (std::vector<std::string>{" INFO infer{connector=\"c2\"}: t: on strand\n",
                                               " INFO infer{connector=\"c2\"}: t: never blocking\n"}));
  EXPECT_EQ(log::current_span(), nullptr);
}

// Work that outlives the call keeps the call's span, while the task that
// spawned it moves on to its next call; outside a slotted task a span
// scope changes nothing.
TEST_F(SpanExecutorTest, ASpawnedTaskKeepsTheSpanItStartedIn) {
  auto runtime = testing::start_runtime(1);
  auto first = std::make_shared<const log::Span>("infer", log::Fields{{"connector", "first"}});
  auto second = std::make_shared<const log::Span>("infer", log::Fields{{"connector", "second"}});
  run_slotted(runtime, runtime->io().get_executor(), [first, second]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    OneShotEvent next_call_started;
    Task background;
    {
      TaskLogSpan in_first(first);
      // The child's slot copies the first span now, and the event holds the child back until the
      // spawner's slot has moved on to the second. The event is passed by reference, so the join
      // below must finish before this frame ends.
      background = Task::spawn(executor, [](OneShotEvent& started) -> asio::awaitable<void> {
        co_await started.wait();
        log::info("t", "background after the call");
      }(next_call_started));
    }
    TaskLogSpan in_second(second);
    next_call_started.set();
    co_await background.join(30s);
    log::info("t", "next call");
    co_return 0;
  }());
  runtime->block_on([]() -> asio::awaitable<int> {
    // block_on() uses the plain io() executor, so no slot is running and the constructor returns
    // without touching the thread's span.
    TaskLogSpan ignored(std::make_shared<const log::Span>("unslotted", log::Fields{}));
    log::info("t", "unslotted task");
    co_return 0;
  }());
  EXPECT_EQ(lines(), (std::vector<std::string>{" INFO infer{connector=\"first\"}: t: background after the call\n",
                                               " INFO infer{connector=\"second\"}: t: next call\n",
                                               " INFO t: unslotted task\n"}));
  EXPECT_EQ(log::current_span(), nullptr);
}

// A slot over a one-thread context's own executor is still that context's
// own: work there runs inline, with no strand; a slot over a strand is not.
TEST_F(SpanExecutorTest, ASlottedExecutorIsStillItsContextsOwn) {
  asio::io_context single(1);
  asio::io_context several(4);
  // Tracked work has a different executor type from the plain one, so it takes its own branch in
  // unwrap(). It counts as outstanding work on the context, so it is declared after it and
  // destroyed first.
  asio::any_io_executor tracked = asio::prefer(single.get_executor(), asio::execution::outstanding_work.tracked);
  struct Row {
    const char* what;
    asio::any_io_executor executor;
    // Null where the executor does not belong to a context with one thread, so that a task there
    // needs a strand.
    asio::io_context* own;
  };
  const std::vector<Row> rows = {
      {"plain", with_span_slot(single.get_executor()), &single},
      {"tracked", with_span_slot(tracked), &single},
      {"slot over a slot", with_span_slot(with_span_slot(single.get_executor())), &single},
      {"strand", with_span_slot(asio::make_strand(single.get_executor())), nullptr},
      {"several threads", with_span_slot(several.get_executor()), nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(own_thread_context(row.executor), row.own) << row.what;
    EXPECT_TRUE(has_span_slot(row.executor)) << row.what;
  }
  EXPECT_FALSE(has_span_slot(single.get_executor()));
}

}  // namespace
}  // namespace zelm::runtime

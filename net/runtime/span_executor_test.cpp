#include "net/runtime/span_executor.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/captured_log.h"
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
    for (const std::string& line : log_.lines()) out.push_back(line.substr(line.find("  ") + 1));
    return out;
  }

  log::CapturedLog log_{log::Format::Text, log::Level::Info};
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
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
  co_await asio::post(other, asio::use_awaitable);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log::info("t", "after hop");
  co_await child();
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

TEST_F(SpanExecutorTest, EveryResumptionLogsInsideTheSpanAndNothingElseDoes) {
  auto runtime = testing::start_runtime(2);
  auto executors = runtime->connection_executors();
  ASSERT_GE(executors.size(), 2u);
  auto span = std::make_shared<const log::Span>("infer", log::Fields{{"connector", "c1"}, {"run_id", "-"}});

  int result = runtime->block_on([&]() -> asio::awaitable<int> {
    Task neighbour = Task::spawn(executors[0], untraced_neighbour());
    int r = co_await in_log_span(std::move(span), traced(executors[1]));
    log::info("t", "caller after the call");
    co_await neighbour.join(30s);
    co_return r;
  }());
  EXPECT_EQ(result, 7);

  const std::string in = "infer{connector=\"c1\" run_id=\"-\"}: t: ";
  std::vector<std::string> traced_lines;
  int neighbour = 0;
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
}

TEST_F(SpanExecutorTest, ANestedCallReturnsToTheCallersSpan) {
  auto runtime = testing::start_runtime(1);
  auto outer = std::make_shared<const log::Span>("outer", log::Fields{});
  auto inner = std::make_shared<const log::Span>("inner", log::Fields{});
  runtime->block_on(in_log_span(outer, [inner]() -> asio::awaitable<int> {
    int r = co_await in_log_span(inner, []() -> asio::awaitable<int> {
      co_await pause(1ms);
      log::info("t", "callee");
      co_return 1;
    }());
    log::info("t", "caller");
    co_return r;
  }()));
  EXPECT_EQ(lines(), (std::vector<std::string>{" INFO inner{}: t: callee\n", " INFO outer{}: t: caller\n"}));
}

TEST_F(SpanExecutorTest, StrandsAndRequiredVariantsKeepTheSpan) {
  auto runtime = testing::start_runtime(1);
  auto span = std::make_shared<const log::Span>("infer", log::Fields{{"connector", "c2"}});
  asio::any_io_executor wrapped = with_log_span(runtime->io().get_executor(), span);
  auto never = asio::require(wrapped, asio::execution::blocking.never);
  auto strand = asio::make_strand(wrapped);
  std::promise<void> done;
  asio::post(strand, [] { log::info("t", "on strand"); });
  never.execute([&done] {
    log::info("t", "never blocking");
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_EQ(lines(), (std::vector<std::string>{" INFO infer{connector=\"c2\"}: t: on strand\n",
                                               " INFO infer{connector=\"c2\"}: t: never blocking\n"}));
  EXPECT_EQ(log::current_span(), nullptr);
}

}  // namespace
}  // namespace zelm::runtime

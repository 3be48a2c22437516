/*
 * Runs health cycles against a loopback server that answers with whatever status the path asks
 * for. The fixture supplies a runtime with one worker thread and a client bound to it; the cycle
 * tests block on the coroutine directly and compare the map and the captured log lines. The last
 * test starts the real loop as a task and watches the shared map from the test thread.
 */
#include "hub/process/health_checks.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "hub/store/testing/log_capture.h"
#include "net/runtime/runtime.h"
#include "net/server/test_support.h"

namespace zelm::process {
namespace {

namespace asio = boost::asio;
using store::testing::LogCapture;

// Answers the status named by the path ("/204"), or never ("/hang").
net::Service status_service() {
  net::Service s;
  s.body_plan = [](const net::Request&) { return net::BodyPlan{.limit = 100}; };
  s.handle = [](net::Request r) -> asio::awaitable<net::Response> {
    if (r.path == "/hang") {
      // Far longer than the 200 ms limit of the test that uses it, so the client's time-out is
      // what ends that probe.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // "/204" gives 204, and a bare "/" gives 200.
    unsigned status = r.path.size() > 1 ? static_cast<unsigned>(std::stoul(r.path.substr(1))) : 200;
    co_return net::make_response(status, "text/plain", std::string(100000, 'x'));
  };
  return s;
}

class HealthChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{
        .worker_threads = 1, .max_blocking_threads = 2, .blocking_drain = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
    auto client = net::HttpClient::create(rt_->io().get_executor());
    ASSERT_TRUE(client);
    client_ = std::make_unique<net::HttpClient>(std::move(*client));
  }
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }

  // Members are destroyed in reverse order: the client first, then the runtime whose executor it
  // uses, then the server.
  net::testing::LoopbackServer server_{status_service()};
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<net::HttpClient> client_;
};

TEST_F(HealthChecksTest, CycleJudgesEachTargetByItsStatus) {
  // The inner scope destroys this server before the cycle starts, leaving only its port number for
  // the "gone" target.
  std::uint16_t closed_port = 0;
  {
    net::testing::LoopbackServer closed(status_service());
    closed_port = closed.port();
  }
  LogCapture logs;
  std::vector<HealthTarget> targets = {
      {"ok", url("/200")},
      {"no-content", url("/204")},
      {"missing", url("/404")},
      {"broken", url("/500")},
      {"redirect", url("/302")},
      {"gone", "http://127.0.0.1:" + std::to_string(closed_port) + "/"},
      {"not-a-url", "::"},
      {"twice", url("/500")},
      {"twice", url("/299")},
      {"keyed", url("/503?api_key=s3cret&x=1")},
  };
  auto map = rt_->block_on(health_cycle(*client_, targets, std::chrono::seconds(20)));
  // Ten targets give nine entries, because "twice" appears two times and its later 299 replaces
  // the earlier 500.
  state::ConnectorHealthMap expected = {
      {"ok", true},      {"no-content", true}, {"missing", false},   {"broken", false},
      {"redirect", false}, {"gone", false},      {"not-a-url", false},
      {"twice", true},   {"keyed", false},
  };
  EXPECT_EQ(map, expected);
  // One more than the six false entries: the first probe of "twice" failed and was logged,
  // although its result was then replaced.
  EXPECT_EQ(logs.count("health check failed"), 7u);
  EXPECT_EQ(logs.count("connector=\"broken\""), 1u);
  EXPECT_EQ(logs.count(url("/404")), 1u);
  EXPECT_EQ(logs.count("s3cret"), 0u) << "credentials in a check URL are not logged";
  // The bodies are not read: each dropped stream stops its transfer.
  for (int i = 0; i < 2000000 && client_->in_flight() != 0; ++i) std::this_thread::yield();
  // The wait above is bounded, so a transfer that does not stop fails here instead of hanging the
  // test.
  EXPECT_EQ(client_->in_flight(), 0u);
}

TEST_F(HealthChecksTest, ATargetThatDoesNotAnswerInTimeIsUnhealthy) {
  LogCapture logs;
  auto map = rt_->block_on(health_cycle(*client_, {{"slow", url("/hang")}}, std::chrono::milliseconds(200)));
  EXPECT_EQ(map, (state::ConnectorHealthMap{{"slow", false}}));
  EXPECT_EQ(logs.count("connector=\"slow\""), 1u);
}

TEST_F(HealthChecksTest, NoTargetsGiveAnEmptyMap) {
  LogCapture logs;
  auto map = rt_->block_on(health_cycle(*client_, {}, std::chrono::milliseconds(300)));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(logs.count("health check failed"), 0u);
}

TEST_F(HealthChecksTest, LoopPublishesAtOnceAndReadsTargetsEachCycle) {
  auto health = std::make_shared<runtime::Swappable<state::ConnectorHealthMap>>(state::ConnectorHealthMap{});
  // Atomic because the loop increments it on the runtime's thread while the test thread reads it.
  std::atomic<int> cycles{0};
  HealthTargets targets = [&] {
    ++cycles;
    return std::vector<HealthTarget>{{"a", url("/200")}, {"b", url("/404")}};
  };
  // With a period of an hour, only the immediate first cycle can run during the test.
  auto task = spawn_health_checks(rt_->io().get_executor(), std::chrono::hours(1), targets, health, {});
  // The map goes from empty to complete in a single store, so a non-empty map already holds both
  // results.
  for (int i = 0; i < 2000000 && health->load()->empty(); ++i) std::this_thread::yield();
  EXPECT_EQ(*health->load(), (state::ConnectorHealthMap{{"a", true}, {"b", false}}));
  EXPECT_EQ(cycles.load(), 1) << "the next cycle waits a full period";
  // The target function refers to locals of this test, so the task is stopped and joined before
  // they go out of scope.
  task.abort();
  EXPECT_TRUE(rt_->block_on(task.join(std::chrono::seconds(10))));
}

}  // namespace
}  // namespace zelm::process

/*
 * Checks the refresh loop by letting two sets of tables work on one store: changes go in through
 * one set and must show up in the other only after a cycle. The tests control time through the
 * injected sleep, whose body runs between cycles and therefore makes both the changes and the
 * checks. A second fixture makes chosen store operations fail, and the last test aborts a real
 * timer.
 */
#include "hub/process/coherence_poller.h"

#include <functional>

#include <gtest/gtest.h>

#include "hub/store/mem_kv.h"
#include "hub/store/testing/log_capture.h"
#include "hub/store/testing/store_fixtures.h"
#include "net/runtime/runtime.h"
#include "net/runtime/task.h"

namespace zelm::process {
namespace {

namespace asio = boost::asio;
using store::testing::Backend;
using store::testing::LogCapture;

// Answers null when the runtime does not start; the fixtures assert on that before they use its
// pool.
std::unique_ptr<runtime::Runtime> start_runtime() {
  auto started = runtime::Runtime::start(runtime::RuntimeOptions{
      .worker_threads = 1, .max_blocking_threads = 4, .blocking_drain = std::chrono::milliseconds(5000)});
  return started ? std::move(*started) : nullptr;
}

// Two hubs on one shared store: each holds its own in-memory tables.
class CoherenceTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // The runtime comes first because opening the tables needs its blocking pool.
    rt_ = start_runtime();
    ASSERT_TRUE(rt_);
    if (GetParam() == Backend::Memory) {
      mem_ = std::make_shared<store::MemKv>();
      kv_ = mem_;
    } else {
      auto kv = store::testing::make_backend(GetParam(), scratch_);
      // A backend that cannot be set up skips the test instead of failing it. The replicas are
      // then never opened, and the test body does not run.
      if (!kv) GTEST_SKIP() << kv.error();
      kv_ = std::move(*kv);
    }
    here_ = open_replica();
    there_ = open_replica();
  }

  CoherenceTargets open_replica() {
    auto list = auth::Blocklist::open(kv_, std::nullopt, rt_->blocking());
    auto dir = auth::PrincipalDirectory::open(kv_, std::nullopt, rt_->blocking());
    // `ASSERT_TRUE` cannot be used in a function that returns a value. After a failure here the
    // `value_or(nullptr)` below hands out null tables.
    EXPECT_TRUE(list && dir);
    auto agents = std::make_shared<agents::AgentCatalog>(std::vector<agents::AgentManifest>{}, kv_);
    auto kbs = std::make_shared<agents::KbCatalog>(kv_);
    EXPECT_TRUE(agents->load() && kbs->load());
    // Filled by position, so the order must follow the fields of `CoherenceTargets`.
    return {list.value_or(nullptr), dir.value_or(nullptr), agents, kbs, &rt_->blocking()};
  }

  // Runs the loop with a sleep that awaits `before_cycle(n)` at its n-th
  // call (from 1) and ends the loop once that answers false.
  void run_loop(std::function<asio::awaitable<bool>(int)> before_cycle) {
    int calls = 0;
    // Capturing locals by reference works because `block_on` returns only after the loop has
    // ended.
    CoherenceSleep sleep = [&calls, &before_cycle] { return before_cycle(++calls); };
    rt_->block_on(coherence_refresh_loop(here_, std::move(sleep)));
  }

  // Declared first and so destroyed last: the tables below were opened on its pool.
  std::unique_ptr<runtime::Runtime> rt_;
  store::testing::Scratch scratch_;
  std::shared_ptr<store::MemKv> mem_;
  std::shared_ptr<store::KvStore> kv_;
  CoherenceTargets here_, there_;
};

TEST_P(CoherenceTest, ChangesOfAnotherReplicaArriveAfterTheSleepNotBefore) {
  // The n-th call runs before the n-th cycle. Call 1 makes the changes, call 2 sees the result of
  // cycle 1, and call 3 sees that of cycle 2 and ends the loop.
  run_loop([this](int n) -> asio::awaitable<bool> {
    if (n == 1) {
      // Before the first sleep ends nothing has been reloaded.
      EXPECT_TRUE(co_await there_.blocklist->ban("key:mallory", "abuse", 7));
      co_await there_.directory->note_principal("oidc:idp.example/pool:alice", "a@example.com", "pro", 11);
      EXPECT_FALSE(here_.blocklist->is_banned("key:mallory"));
      EXPECT_FALSE(here_.directory->snapshot()->contains("oidc:idp.example/pool:alice"));
      co_return true;
    }
    if (n == 2) {
      // One cycle later both tables hold the other replica's rows.
      EXPECT_TRUE(here_.blocklist->is_banned("key:mallory"));
      const auto& record = here_.directory->snapshot()->at("oidc:idp.example/pool:alice");
      EXPECT_EQ(record.email, "a@example.com");
      EXPECT_EQ(record.first_seen, 11u);
      // A ban lifted elsewhere goes too.
      EXPECT_TRUE(co_await there_.blocklist->unban("key:mallory"));
      // The ban is already gone from the store, but this replica keeps its own map until cycle 2.
      EXPECT_TRUE(here_.blocklist->is_banned("key:mallory"));
      co_return true;
    }
    EXPECT_FALSE(here_.blocklist->is_banned("key:mallory"));
    co_return false;
  });
}

TEST_P(CoherenceTest, AgentsAndKnowledgeBasesOfAnotherReplicaArriveWithinOneCycle) {
  ASSERT_TRUE(there_.agents->put(agents::AgentManifest{.id = "helper"}));
  ASSERT_TRUE(there_.knowledge_bases->put(agents::KnowledgeBase{.id = "docs"}));
  there_.agents->rebuild();
  there_.knowledge_bases->rebuild();
  // The other replica has stored and rebuilt, yet this one still shows the view from its own load;
  // only its own cycle changes that.
  EXPECT_TRUE(here_.agents->view()->empty());
  rt_->block_on(coherence_cycle(here_));
  ASSERT_EQ(here_.agents->view()->size(), 1u);
  EXPECT_EQ(here_.agents->view()->front().source, agents::AgentSource::Dynamic);
  ASSERT_EQ(here_.knowledge_bases->view()->size(), 1u);
  EXPECT_EQ(here_.knowledge_bases->view()->front().id, "docs");
}

// The ban is in the store before the loop starts, so a single cycle would bring it in. Its absence
// afterwards proves that none ran.
TEST_P(CoherenceTest, EndsWhenTheSleepIsCancelledWithoutACycle) {
  EXPECT_TRUE(rt_->block_on(there_.blocklist->ban("key:x", "", 1)));
  run_loop([](int) -> asio::awaitable<bool> { co_return false; });
  EXPECT_FALSE(here_.blocklist->is_banned("key:x"));
}

INSTANTIATE_TEST_SUITE_P(Stores, CoherenceTest, ::testing::Values(Backend::Memory, Backend::Postgres),
                         [](const auto& info) { return store::testing::backend_name(info.param); });

// Uses the in-memory store directly because the test needs its `fail_nth`.
class CoherenceFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = start_runtime();
    ASSERT_TRUE(rt_);
    auto list = auth::Blocklist::open(kv_, std::nullopt, rt_->blocking());
    auto dir = auth::PrincipalDirectory::open(kv_, std::nullopt, rt_->blocking());
    ASSERT_TRUE(list && dir);
    // The two catalogs stay null and are skipped, so the store sees just two scans per cycle: the
    // ban list's, then the directory's.
    targets_ = {*list, *dir};
  }
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<store::MemKv> kv_ = std::make_shared<store::MemKv>();
  CoherenceTargets targets_;
};

TEST_F(CoherenceFailureTest, AFailedBanListReloadStillReloadsTheDirectory) {
  // Rows are written straight to the store, past the tables, so a table learns of them only by a
  // reload. The reload below brings in `key:old` alone, which lets the later checks tell the old
  // map from a new one.
  ASSERT_TRUE(kv_->put("blocklist", "key:old", R"({"reason":"","since":1})"));
  ASSERT_TRUE(rt_->block_on(targets_.blocklist->reload()));
  ASSERT_TRUE(kv_->put("blocklist", "key:new", R"({"reason":"","since":2})"));
  ASSERT_TRUE(kv_->put("directory", "key:seen", R"({"email":null,"tier":null,"referral":null,"first_seen":3})"));
  LogCapture logs;
  kv_->fail_nth(1);  // the ban list's scan
  rt_->block_on(coherence_cycle(targets_));
  EXPECT_EQ(logs.count("blocklist coherence refresh failed"), 1u);
  EXPECT_EQ(logs.count("scan blocklist"), 1u) << "the error field names the failed step";
  EXPECT_EQ(logs.count("directory coherence refresh failed"), 0u);
  EXPECT_TRUE(targets_.blocklist->is_banned("key:old")) << "the map stays as it was";
  EXPECT_FALSE(targets_.blocklist->is_banned("key:new"));
  EXPECT_TRUE(targets_.directory->snapshot()->contains("key:seen"));

  kv_->fail_nth(2);  // the directory's scan
  rt_->block_on(coherence_cycle(targets_));
  // The ban list recovers in the next cycle, although the directory now fails after it.
  EXPECT_TRUE(targets_.blocklist->is_banned("key:new"));
  EXPECT_EQ(logs.count("directory coherence refresh failed"), 1u);
  // The capture spans both cycles, so a count still at 1 means the second cycle added no ban list
  // warning.
  EXPECT_EQ(logs.count("blocklist coherence refresh failed"), 1u);
}

TEST(SteadySleep, ACancelledSleepEndsTheLoop) {
  auto started = runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(started);
  auto& rt = **started;
  auto kv = std::make_shared<store::MemKv>();
  auto list = auth::Blocklist::open(kv, std::nullopt, rt.blocking());
  ASSERT_TRUE(list);
  // An hour-long sleep: only the abort can end this task.
  runtime::Task task = runtime::Task::spawn(rt.io().get_executor(),
                                            coherence_refresh_loop({*list, nullptr}, steady_sleep(std::chrono::hours(1))));
  task.abort();
  // The join waits at most 30 seconds, far less than the sleep, so it can succeed only if the
  // abort really wakes the timer.
  EXPECT_TRUE(rt.block_on(task.join(std::chrono::seconds(30))));
}

}  // namespace
}  // namespace zelm::process

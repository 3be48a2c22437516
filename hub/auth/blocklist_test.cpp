/*
 * Tests the ban list against an in-memory store, from single rows up to the legacy import and
 * injected failures. Each fixture test has its own runtime, store and scratch area; open() builds
 * a list on them and run() blocks until one coroutine has ended. Results are checked in the
 * in-memory map through is_banned and snapshot, and in the stored rows through kv_. fail_nth(n)
 * fails the n-th store operation counted from that call, which lets a test pick out a single step.
 */
#include "hub/auth/blocklist.h"

#include <gtest/gtest.h>

#include "hub/store/mem_kv.h"
#include "hub/store/testing/log_capture.h"
#include "hub/store/testing/store_fixtures.h"
#include "net/runtime/runtime.h"

namespace zelm::auth {
namespace {

using store::testing::LogCapture;
using store::testing::Scratch;
using store::testing::write_all;

class BlocklistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{
        .worker_threads = 1, .max_blocking_threads = 4, .blocking_drain = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
  }
  std::shared_ptr<Blocklist> open(const std::optional<std::string>& legacy = std::nullopt) {
    auto list = Blocklist::open(kv_, legacy, rt_->blocking());
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // good result.
    EXPECT_TRUE(list) << list.error().one_line();
    return list.value_or(nullptr);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }

  // Declared first and so destroyed last; lists made in a test body are gone before the pool they
  // refer to.
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<store::MemKv> kv_ = std::make_shared<store::MemKv>();
  Scratch scratch_;
};

TEST(BanRows, EncodeAndDecode) {
  EXPECT_EQ(encode_ban({"spam \"x\"", 17}), R"({"reason":"spam \"x\"","since":17})");
  const std::pair<std::string_view, BanInfo> good[] = {
      {R"({"reason":"r","since":5})", {"r", 5}},
      {R"({"since":5})", {"", 5}},
      {R"({"reason":"x"})", {"x", 0}},
      {R"(["x",7])", {"x", 7}},
      {R"(["x"])", {"x", 0}},
      {R"([])", {"", 0}},
      {R"({"reason":"r","since":5,"extra":[1]})", {"r", 5}},
      {" {\"since\":1} \n", {"", 1}},
  };
  for (const auto& [row, want] : good) EXPECT_EQ(decode_ban(row), want) << row;
  // 18446744073709551616 is 2^64, one past the largest uint64; the array has three items where two
  // is the limit; the last row is valid JSON but neither an object nor an array.
  for (std::string_view row : {R"({"since":-1})", R"({"since":5}x)", R"({"reason":1})", R"({"since":1,"since":2})",
                               "not json", R"(["x",1,2])", R"({"since":18446744073709551616})", R"("x")"}) {
    EXPECT_FALSE(decode_ban(row)) << row;
  }
}

TEST_F(BlocklistTest, BanIsVisibleAtOnceAndPersisted) {
  auto list = open();
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->is_banned("key:ops"));
  ASSERT_TRUE(run(list->ban("key:ops", "abuse", 10)));
  EXPECT_TRUE(list->is_banned("key:ops"));
  // A second ban of the same key overwrites: the row holds the new reason and since, and the map
  // still has one entry.
  ASSERT_TRUE(run(list->ban("key:ops", "again", 20)));
  EXPECT_EQ(kv_->get("blocklist", "key:ops"), store::StoreResult<std::optional<store::Bytes>>(R"({"reason":"again","since":20})"));
  EXPECT_EQ(list->snapshot()->size(), 1u);
  ASSERT_TRUE(run(list->unban("key:ops")));
  EXPECT_FALSE(list->is_banned("key:ops"));
  ASSERT_TRUE(run(list->unban("key:never"))) << "lifting an absent ban succeeds";
  EXPECT_EQ(kv_->get("blocklist", "key:ops"), store::StoreResult<std::optional<store::Bytes>>(std::nullopt));
}

TEST_F(BlocklistTest, StoreFailuresLeaveTheMapAsItWas) {
  auto list = open();
  ASSERT_TRUE(list);
  ASSERT_TRUE(run(list->ban("key:a", "", 1)));
  // The count starts at this call, so the operations of open and of the first ban do not matter: 1
  // is the put of key:b.
  kv_->fail_nth(1);
  auto failed = run(list->ban("key:b", "", 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "persist ban");
  EXPECT_FALSE(list->is_banned("key:b"));
  kv_->fail_nth(1);
  auto unban = run(list->unban("key:a"));
  ASSERT_FALSE(unban);
  EXPECT_EQ(unban.error().message(), "persist unban");
  // The row could not be removed, so the ban must hold: the map may not run ahead of the store.
  EXPECT_TRUE(list->is_banned("key:a"));
  kv_->fail_nth(1);
  auto reload = run(list->reload());
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().message(), "scan blocklist");
  EXPECT_TRUE(list->is_banned("key:a")) << "earlier bans stay in force";
}

TEST_F(BlocklistTest, ReloadSkipsMalformedRowsAndKeepsThem) {
  ASSERT_TRUE(kv_->put("blocklist", "key:good", R"({"since":5})"));
  ASSERT_TRUE(kv_->put("blocklist", "key:bad", R"({"since":5} trailing)"));
  ASSERT_TRUE(kv_->put("blocklist", "key:notjson", "nope"));
  LogCapture logs;
  auto list = open();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->is_banned("key:good"));
  EXPECT_FALSE(list->is_banned("key:bad"));
  EXPECT_FALSE(list->is_banned("key:notjson"));
  // Only open has scanned so far, so two bad rows give two warnings. The check has to stay ahead
  // of the reload below, which meets the same rows again.
  EXPECT_EQ(logs.count("skipping malformed blocklist row"), 2u);
  ASSERT_TRUE(run(list->reload()));
  EXPECT_TRUE(*kv_->get("blocklist", "key:bad")) << "the row stays in the store";
}

TEST_F(BlocklistTest, LegacyImport) {
  const std::string legacy = scratch_.path("blocklist.json");
  // One ban in object form and one as an array: both must be accepted inside the legacy document,
  // and the unknown member "other" must not stop the import.
  write_all(legacy, R"({"banned":{"key:a":{"reason":"x","since":3},"oidc:i:s":["y",4]},"other":1})");
  LogCapture logs;
  auto list = open(legacy);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->is_banned("key:a"));
  EXPECT_TRUE(list->is_banned("oidc:i:s"));
  EXPECT_EQ(logs.count("migrated legacy blocklist.json into the KV store"), 1u);
  EXPECT_EQ(logs.count("count=2"), 1u);
  EXPECT_EQ(kv_->get("blocklist_meta", "legacy_migrated"), store::StoreResult<std::optional<store::Bytes>>("1"));
  // Once marked, the file is never read again.
  ASSERT_TRUE(run(list->unban("key:a")));
  // The file still lists key:a, so a second import would ban it again. The reopened list shares
  // kv_, and with it the marker, with the first one.
  auto reopened = open(legacy);
  EXPECT_FALSE(reopened->is_banned("key:a"));
  EXPECT_EQ(store::testing::read_all(legacy).empty(), false) << "the legacy file stays";
}

TEST_F(BlocklistTest, LegacyEdgeCases) {
  const std::string legacy = scratch_.path("blocklist.json");
  struct Row {
    std::optional<std::string> file;
    const char* why;
  };
  const Row rows[] = {
      {std::nullopt, "no file"},
      {"{not json", "not JSON"},
      {"{}", "no banned member"},
      {R"({"banned":{}})", "an empty map"},
      {R"([{}])", "the array form, empty"},
  };
  for (const Row& row : rows) {
    // Each row needs a new store, since the marker left by the row before would suppress the
    // import. The file is removed as well, because all rows use one path and the first expects
    // none.
    kv_ = std::make_shared<store::MemKv>();
    ::unlink(legacy.c_str());
    if (row.file) write_all(legacy, *row.file);
    LogCapture logs;
    auto list = open(legacy);
    ASSERT_TRUE(list) << row.why;
    EXPECT_TRUE(list->snapshot()->empty()) << row.why;
    EXPECT_EQ(logs.count("migrated legacy"), 0u) << row.why;
    // The marker is set even when nothing was imported, so a legacy file that turns up later is
    // not picked up.
    EXPECT_TRUE(*kv_->get("blocklist_meta", "legacy_migrated")) << row.why;
  }
  // A marker of any value, even empty, suppresses the import.
  kv_ = std::make_shared<store::MemKv>();
  ASSERT_TRUE(kv_->put("blocklist_meta", "legacy_migrated", ""));
  write_all(legacy, R"({"banned":{"key:a":{}}})");
  EXPECT_FALSE(open(legacy)->is_banned("key:a"));
}

TEST_F(BlocklistTest, OpenFailsAtEachStep) {
  const std::string legacy = scratch_.path("blocklist.json");
  write_all(legacy, R"({"banned":{"key:a":{}}})");
  // ensure, ensure meta, read marker, seed, set marker, scan.
  const char* contexts[] = {"ensure blocklist namespace", "ensure blocklist_meta namespace", "read migration marker",
                            "seed legacy ban",            "set migration marker",            "scan blocklist"};
  // Each pass breaks one step on a fresh store. With n = 4 both ensures and the marker read
  // succeed and seeding key:a fails, so the error is contexts[3]. The numbering relies on the
  // legacy file holding a single ban, which keeps seeding to one operation.
  for (std::uint64_t n = 1; n <= 6; ++n) {
    kv_ = std::make_shared<store::MemKv>();
    kv_->fail_nth(n);
    // Calls Blocklist::open directly, because the fixture's open() would record a test failure and
    // drop the error.
    auto list = Blocklist::open(kv_, legacy, rt_->blocking());
    ASSERT_FALSE(list) << n;
    EXPECT_EQ(list.error().message(), contexts[n - 1]);
    EXPECT_TRUE(list.error().one_line().ends_with(": injected failure")) << list.error().one_line();
  }
}

}  // namespace
}  // namespace zelm::auth

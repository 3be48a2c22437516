/*
 * Exercises the registry store through its public calls and checks both the rows and the version
 * left behind. The parameterized tests run the same steps against a memory, an embedded and a
 * PostgreSQL store, with a manual clock that makes versions predictable. The failure tests use a
 * memory store, either with an injected error or behind a wrapper that changes the version just
 * before each batch. Some tests write raw bytes directly to the key-value store to create states
 * the registry's own calls would not produce.
 */
#include "hub/registry/store.h"

#include <gtest/gtest.h>

#include "hub/store/mem_kv.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::registry {
namespace {

using store::testing::Backend;

// Needs the `registry::` prefix because `Backend` alone names the store kind brought in by the
// using declaration above.
registry::Backend backend_row(std::string id) {
  registry::Backend b;
  b.id = std::move(id);
  b.kind = BackendKind::OpenAi;
  b.base_url = "http://u";
  b.created_by = "p";
  return b;
}

Connector connector_row(std::string id, std::string backend) {
  Connector c;
  c.id = std::move(id);
  c.backend_id = std::move(backend);
  c.model = "m";
  c.wire = std::string(kWireOpenAiChat);
  c.created_by = "p";
  return c;
}

class RegistryStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto made = store::testing::make_backend(GetParam(), scratch_);
    if (!made) {
      // Skips when no admin database URL is available for PostgreSQL. If one is available and the
      // store still cannot be made, the test fails.
      if (GetParam() == Backend::Postgres && !store::testing::admin_database_url()) GTEST_SKIP() << made.error();
      FAIL() << made.error();
    }
    kv_ = *made;
    // Real time would make versions unpredictable; with this value the first write gets exactly
    // 1000000.
    clock_.set_wall_ms(1'000'000);
    auto opened = RegistryStore::open(kv_, clock_);
    ASSERT_TRUE(opened) << opened.error().one_line();
    store_ = *opened;
  }
  // Reads the stored key and not the in-memory version, so tests can compare the two. It
  // dereferences without a check, so it suits tests whose stored version decodes.
  std::uint64_t stored_version() { return *load_version(*kv_); }

  store::testing::Scratch scratch_;
  time::ManualClock clock_;
  std::shared_ptr<store::KvStore> kv_;
  std::shared_ptr<RegistryStore> store_;
};

TEST_P(RegistryStoreTest, VersionFollowsTheClockAndAlwaysGrows) {
  EXPECT_EQ(store_->version(), 0u);
  ASSERT_TRUE(store_->create_backend(backend_row("b")));
  EXPECT_EQ(stored_version(), 1'000'000u) << "the first write stores the wall-clock millisecond";
  EXPECT_EQ(store_->version(), 1'000'000u);
  clock_.set_wall_ms(5);  // set back
  ASSERT_TRUE(store_->create_backend(backend_row("c")));
  // The clock now says 5, so the version grows by one from 1000000 instead of following the clock
  // back.
  EXPECT_EQ(stored_version(), 1'000'001u);
  // Another process moved the stored version past this one's cell.
  ASSERT_TRUE(kv_->put(kMetaNs, kVersionKey, "2000000"));
  // Asks whether the call succeeded, not whether it removed something; the value inside is false
  // here.
  ASSERT_TRUE(store_->delete_connector("none").has_value());
  EXPECT_EQ(stored_version(), 2'000'000u) << "a removal that finds nothing does not move the version";
  ASSERT_TRUE(store_->create_tier(Tier{.name = "t", .connectors = {}, .version = 0, .source = "admin"}));
  // The in-memory version is still 1000001, so the result shows that the larger stored 2000000 is
  // the base.
  EXPECT_EQ(stored_version(), 2'000'001u);
}

TEST_P(RegistryStoreTest, CreateUpdateAndConflicts) {
  auto created = store_->create_backend(backend_row("b"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->version, 1u);
  auto again = store_->create_backend(backend_row("b"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "backend b already exists");

  registry::Backend next = backend_row("b");
  next.base_url = "http://v";
  auto updated = store_->update_backend(next, 1);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->version, 2u);
  // Sends the same row again with 2 as the expected version, which brings the stored row to 3. The
  // next call repeats the 2 and is therefore stale.
  ASSERT_TRUE(store_->update_backend(next, 2));
  auto stale = store_->update_backend(next, 2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, RegistryError::Code::VersionConflict);
  EXPECT_EQ(stale.error().text(), "backend b is at version 3, not 2");
  EXPECT_EQ((*store_->get_backend("b"))->version, 3u) << "the conflict left the row alone";

  auto missing = store_->update_connector(connector_row("c", "b"), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "connector c not found");
  EXPECT_EQ(store_->delete_backend("zz").error().text(), "backend zz not found");

  // Created in reverse so that `c1, c2` in the error below proves key order, not creation order.
  ASSERT_TRUE(store_->create_connector(connector_row("c2", "b")));
  ASSERT_TRUE(store_->create_connector(connector_row("c1", "b")));
  auto referenced = store_->delete_backend("b");
  ASSERT_FALSE(referenced);
  EXPECT_EQ(referenced.error().text(), "backend b is referenced by connectors: c1, c2");
  EXPECT_TRUE(*store_->get_backend("b"));

  // Comparing whole results separates "removed" from "nothing to remove", both of which are
  // successes.
  EXPECT_EQ(store_->delete_connector("c1"), RegistryResult<bool>(true));
  EXPECT_EQ(store_->delete_connector("c1"), RegistryResult<bool>(false));
  ASSERT_TRUE(store_->delete_connector("c2"));
  ASSERT_TRUE(store_->delete_backend("b"));
  EXPECT_FALSE(*store_->get_backend("b"));
}

TEST_P(RegistryStoreTest, UndecodableRowsFailReadsButNotRemovals) {
  // Bypasses the registry to plant a row that does not decode.
  ASSERT_TRUE(kv_->put(kConnectorsNs, "bad", "{not json"));
  EXPECT_FALSE(store_->list_connectors());
  auto scanned = store_->scan_rows();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().text(), "decode connector row");
  // The create stops at the existence check, which looks for bytes without decoding them.
  auto exists = store_->create_connector(connector_row("bad", "b"));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text(), "connector bad already exists");
  EXPECT_EQ(store_->delete_connector("bad"), RegistryResult<bool>(true));
  // Once the bad row is gone the scan works again, so the failure came from that row alone.
  EXPECT_TRUE(store_->scan_rows());
}

TEST_P(RegistryStoreTest, VersionTexts) {
  struct Case {
    const char* stored;
    std::optional<std::uint64_t> read;
  };
  // The last two values sit on either side of the limit: 18446744073709551615 is the largest
  // 64-bit unsigned number, and one more must fail.
  const Case cases[] = {{"42", 42}, {" 42\n", 42}, {"42x", std::nullopt}, {"-5", std::nullopt},
                        {"\"42\"", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}};
  for (const Case& c : cases) {
    ASSERT_TRUE(kv_->put(kMetaNs, kVersionKey, c.stored));
    auto read = load_version(*kv_);
    if (c.read) {
      EXPECT_EQ(read, Result<std::uint64_t>(*c.read)) << c.stored;
      continue;
    }
    ASSERT_FALSE(read) << c.stored;
    EXPECT_EQ(read.error().message(), "decode registry version") << c.stored;
    // The tier itself is valid; the write fails because `commit` decodes the version before the
    // planner runs.
    auto write = store_->create_tier(Tier{.name = "t", .connectors = {}, .version = 0, .source = "admin"});
    ASSERT_FALSE(write) << "every write reads the version first";
    EXPECT_EQ(write.error().text(), "decode registry version");
  }
}

// Two replicas on one store: a compare-and-set holds across them.
TEST_P(RegistryStoreTest, ReplicasCannotBothWinOneUpdate) {
  // Has its own writer mutex and in-memory version, and shares just the key-value store and the
  // clock, as a second process would.
  auto other = RegistryStore::open(kv_, clock_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(store_->create_backend(backend_row("b")));
  ASSERT_TRUE((*other)->update_backend(backend_row("b"), 1));
  // The calls run one after another, so it is the row's version check that refuses this one, not a
  // failed batch.
  auto second = store_->update_backend(backend_row("b"), 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "backend b is at version 2, not 1");
  ASSERT_TRUE(store_->create_tier(Tier{.name = "t", .connectors = {}, .version = 0, .source = "admin"}));
  // The create stores 1000000, the other replica's update 1000001 and this tier 1000002. The
  // refused update in between used no version.
  EXPECT_GT(store_->version(), (*other)->version());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, RegistryStoreTest,
                         ::testing::Values(Backend::Memory, Backend::Embedded, Backend::Postgres),
                         [](const auto& info) { return store::testing::backend_name(info.param); });

// A store failing at the Nth operation: each failure leaves rows, the
// stored version and the cell as they were.
TEST(RegistryStoreFailures, FailedWritesChangeNothing) {
  // `write_rows` makes two store calls when nothing interferes, the version read and the batch, so
  // the range covers both.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto kv = store::make_memory_store();
    auto opened = RegistryStore::open(kv);
    ASSERT_TRUE(opened);
    RegistryStore& s = **opened;
    ASSERT_TRUE(s.create_backend(backend_row("a")));
    std::uint64_t before = s.version();
    auto version_before = load_version(*kv);
    // Armed after the setup and the version reads, so the injected error cannot hit those.
    kv->fail_nth(n);
    auto done = s.write_rows({{std::string(kBackendsNs), "b", encode_backend_row(backend_row("b"))}});
    if (done) continue;  // the failure fell on no operation of this write
    // The injected text may be the top message or lie deeper in the chain, so both forms are
    // searched.
    EXPECT_EQ(done.error().text().find("injected failure") != std::string::npos ||
                  done.error().error().one_line().find("injected failure") != std::string::npos,
              true)
        << n << ": " << done.error().error().one_line();
    EXPECT_EQ(s.version(), before) << n;
    EXPECT_EQ(load_version(*kv), version_before) << n;
    EXPECT_FALSE(*s.get_backend("b")) << n;
  }
}

// Another writer that always gets in between: the write gives up.
class MovingVersion final : public store::KvStore {
 public:
  explicit MovingVersion(std::shared_ptr<store::KvStore> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "MovingVersion"; }
  store::StoreResult<void> ensure_namespace(std::string_view ns) override { return inner_->ensure_namespace(ns); }
  store::StoreResult<std::optional<store::Bytes>> get(std::string_view ns, std::string_view key) override {
    return inner_->get(ns, key);
  }
  store::StoreResult<void> put(std::string_view ns, std::string_view key, std::string_view value) override {
    return inner_->put(ns, key, value);
  }
  store::StoreResult<bool> remove(std::string_view ns, std::string_view key) override { return inner_->remove(ns, key); }
  store::StoreResult<std::vector<store::KvPair>> scan(std::string_view ns) override { return inner_->scan(ns); }
  store::StoreResult<void> put_batch(std::span<const store::KvEntry> entries) override {
    return inner_->put_batch(entries);
  }
  // Changes the version just before passing the batch on, so the bytes `commit` read are already
  // stale. The first try expects no version but finds `1`; the second has read `1` but finds `2`,
  // and so on.
  store::StoreResult<bool> put_batch_if(std::span<const store::KvExpect> expect,
                                        std::span<const store::KvEntry> entries) override {
    ++attempts;
    (void)inner_->put(kMetaNs, kVersionKey, std::to_string(attempts));
    return inner_->put_batch_if(expect, entries);
  }
  // Counts the batches tried and also supplies the next version text, so each interference writes
  // a different value.
  int attempts = 0;

 private:
  std::shared_ptr<store::KvStore> inner_;
};

TEST(RegistryStoreFailures, ContendedVersionGivesUpAfterEightTries) {
  auto kv = std::make_shared<MovingVersion>(store::make_memory_store());
  auto opened = RegistryStore::open(kv);
  ASSERT_TRUE(opened);
  auto done = (*opened)->create_backend(backend_row("b"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "registry version contended");
  // Shows that the write used every allowed attempt and then stopped.
  EXPECT_EQ(kv->attempts, kWriteAttempts);
  // The row travels in the same batch as the version, so a refused batch leaves no trace of it.
  EXPECT_FALSE(*(*opened)->get_backend("b"));
}

}  // namespace
}  // namespace zelm::registry

/*
 * Runs the import of embedded stores into Postgres against a live test database and checks what it
 * copies, what it leaves alone and what it reports. The fixture builds a pool, a key-value store,
 * scratch paths and two callbacks that record their calls. A test then writes embedded files or
 * swaps a callback, calls run() and reads the outcome back through the stores and the captured
 * log. The two marker rows show how far an import got.
 */
#include "hub/store/migrate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <pqxx/nontransaction>

#include "hub/store/embedded_keystore.h"
#include "hub/store/embedded_kv.h"
#include "hub/store/pg_keystore.h"
#include "hub/store/pg_kv.h"
#include "hub/store/testing/log_capture.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::Scratch;

class Migrate : public ::testing::Test {
 protected:
  // Without a configured database the skip returns from here and the test body does not run; a
  // failed ASSERT in this method has the same effect, so the tests can use pool_ and kv_ without
  // checking them.
  void SetUp() override {
    if (!testing::admin_database_url()) GTEST_SKIP() << "ZELM_TEST_DATABASE_URL is not set";
    auto pool = testing::make_test_pool(scratch_);
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    auto kv = open_postgres_store(pool_);
    ASSERT_TRUE(kv) << kv.error().one_line();
    kv_ = *kv;
    data_dir_ = scratch_.path("data");
    std::filesystem::create_directories(data_dir_);
    keystore_ = scratch_.path("auth/keys.redb");
    legacy_.blocklist = [this](const std::shared_ptr<KvStore>&, const std::string& path) -> zelm::Result<void> {
      legacy_calls_.push_back(path);
      return {};
    };
    // A copy of the same callback, so both importers append to legacy_calls_ and the list shows
    // their order; a test that replaces one leaves the other recording.
    legacy_.directory = legacy_.blocklist;
  }

  StoreResult<void> run() { return import_embedded_into_postgres(pool_, kv_, data_dir_, keystore_, legacy_); }

  // A failed read counts as no marker, just as an absent row does.
  bool marker(std::string_view key) {
    auto got = kv_->get(kMigrationNamespace, key);
    return got && got->has_value();
  }

  Scratch scratch_;
  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<KvStore> kv_;
  std::string data_dir_, keystore_;
  LegacyImporters legacy_;
  std::vector<std::string> legacy_calls_;
};

TEST_F(Migrate, FreshDatabaseWithoutFilesSetsBothMarkersOnce) {
  testing::LogCapture logs;
  ASSERT_TRUE(run());
  EXPECT_TRUE(marker(kKeystoreImportDone));
  EXPECT_TRUE(marker(kRedbImportDone));
  EXPECT_EQ(kv_->get(kMigrationNamespace, kRedbImportDone), StoreResult<std::optional<Bytes>>("1"));
  // Both importers are called with their paths although neither JSON file exists, the blocklist
  // first.
  EXPECT_EQ(legacy_calls_, (std::vector<std::string>{data_dir_ + "/blocklist.json", data_dir_ + "/principals.json"}));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.count("one-time redb->Postgres store migration complete"), 1u);

  // The capture spans both runs, so the counts are totals: one line and two calls after the first
  // run must still be one and two here.
  ASSERT_TRUE(run());
  EXPECT_EQ(logs.lines().size(), 1u) << "a second start logs nothing";
  EXPECT_EQ(legacy_calls_.size(), 2u) << "and imports nothing";
}

TEST_F(Migrate, CopiesKeysAndStoresWithoutOverwriting) {
  {
    auto keys = open_embedded_keystore(keystore_);
    ASSERT_TRUE(keys);
    ASSERT_TRUE((*keys)->ensure("alice", "alice-secret"));
    // This is the secret mallory gets in Postgres below; equal secrets have equal digests, so the
    // two rows collide on the primary key.
    ASSERT_TRUE((*keys)->ensure("bob", "shared-secret"));
  }
  {
    // A row whose key is not a 32-byte digest: never a usable key.
    auto raw = open_embedded_store(keystore_);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->put("keys", "short", "carol"));
  }
  {
    auto blocklist = open_embedded_store(data_dir_ + "/blocklist.redb");
    ASSERT_TRUE(blocklist);
    ASSERT_TRUE((*blocklist)->put("blocklist", "eve", "{\"reason\":\"spam\"}"));
    ASSERT_TRUE((*blocklist)->put("blocklist_meta", "legacy_migrated", "1"));
    auto agents = open_embedded_store(data_dir_ + "/agents.redb");
    ASSERT_TRUE(agents);
    ASSERT_TRUE((*agents)->put("dynamic_agents", "a1", "embedded"));
    ASSERT_TRUE((*agents)->put("dynamic_agents", "a2", "embedded"));
    auto registry = open_embedded_store(data_dir_ + "/registry.redb");
    ASSERT_TRUE(registry);
    ASSERT_TRUE((*registry)->put("registry.meta", "version", "9"));
  }
  // SetUp opens only the key-value store, so the keystore table has to be created before mallory's
  // row can go in ahead of the import.
  ASSERT_TRUE(init_pg_keystore(*pool_));
  auto pg_keys = make_pg_keystore(pool_);
  ASSERT_TRUE(pg_keys->ensure("mallory", "shared-secret"));
  ASSERT_TRUE(kv_->put("dynamic_agents", "a1", "newer in Postgres"));

  testing::LogCapture logs;
  ASSERT_TRUE(run());
  EXPECT_EQ(pg_keys->lookup("alice-secret"), StoreResult<std::optional<std::string>>("alice"));
  EXPECT_EQ(pg_keys->lookup("shared-secret"), StoreResult<std::optional<std::string>>("mallory"))
      << "a key already in Postgres keeps its principal";
  // Of the three embedded rows only alice's is new: bob's digest is taken and carol's is
  // malformed. That gives keys=1 in the log and mallory plus alice in the table.
  EXPECT_EQ(pg_keys->count(), StoreResult<std::uint64_t>(2));
  EXPECT_EQ(logs.count("migrated auth keystore into Postgres keys=1"), 1u);
  EXPECT_EQ(kv_->get("blocklist", "eve"), StoreResult<std::optional<Bytes>>("{\"reason\":\"spam\"}"));
  EXPECT_EQ(kv_->get("blocklist_meta", "legacy_migrated"), StoreResult<std::optional<Bytes>>("1"));
  EXPECT_EQ(kv_->get("dynamic_agents", "a1"), StoreResult<std::optional<Bytes>>("newer in Postgres"));
  EXPECT_EQ(kv_->get("dynamic_agents", "a2"), StoreResult<std::optional<Bytes>>("embedded"));
  EXPECT_EQ(kv_->get("registry.meta", "version"), StoreResult<std::optional<Bytes>>(std::nullopt))
      << "registry.redb is not imported";
  // The counts cover rows inserted, not rows read: a1 was already in Postgres, so agents.redb
  // counts 1 of 2, while both blocklist rows are new.
  EXPECT_EQ(logs.count("migrated redb store into Postgres file=\"" + data_dir_ + "/agents.redb\" rows=1"), 1u);
  EXPECT_EQ(logs.count("migrated redb store into Postgres file=\"" + data_dir_ + "/blocklist.redb\" rows=2"), 1u);
}

TEST_F(Migrate, UnreadableStoreStopsBeforeTheMarker) {
  std::string agents = data_dir_ + "/agents.redb";
  std::ofstream(agents) << std::string(9000, 'x');
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "open redb store " + agents +
                " for migration (refusing to mark migration complete with an unreadable store \u2014 a silent "
                "skip would drop its rows)");
  EXPECT_EQ(result.error().error().causes().front(), "open kv store " + agents);
  EXPECT_TRUE(marker(kKeystoreImportDone)) << "the keystore phase finished";
  EXPECT_FALSE(marker(kRedbImportDone));
  // The stores are imported before the legacy files, so a store that fails keeps both callbacks
  // from running.
  EXPECT_TRUE(legacy_calls_.empty());
}

TEST_F(Migrate, FailedLegacyImportLeavesTheMarkerAbsent) {
  legacy_.directory = [](const std::shared_ptr<KvStore>&, const std::string&) -> zelm::Result<void> {
    return zelm::fail("ensure directory namespace");
  };
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), "import legacy principals.json: ensure directory namespace");
  EXPECT_FALSE(marker(kRedbImportDone));
}

TEST_F(Migrate, ReplicasStartingTogetherImportOnce) {
  // Atomic because the callback would run on several threads at once if the import did not
  // serialise them.
  std::atomic<int> calls{0};
  legacy_.blocklist = [&](const std::shared_ptr<KvStore>&, const std::string&) -> zelm::Result<void> {
    ++calls;
    return {};
  };
  std::vector<std::thread> replicas;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; ++i) {
    replicas.emplace_back([&] {
      if (!run()) ++failures;
    });
  }
  for (auto& replica : replicas) replica.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(Migrate, FailedUnlockStillSucceedsAndClosesTheSession) {
  legacy_.directory = [this](const std::shared_ptr<KvStore>&, const std::string&) -> zelm::Result<void> {
    // Ends the session that holds the import's lock, so the unlock fails.
    auto killed = pool_->run("terminate", [](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      // pg_locks splits a 64-bit advisory key into halves, with the low 32 bits in objid, hence
      // the mask: a key of 0x7A656C6D6B657973 would appear as objid 0x6B657973, or 1801812339.
      tx.exec("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
              std::to_string(kMigrationLockKey & 0xffffffff));
    });
    if (!killed) return zelm::fail(killed.error().one_line());
    return {};
  };
  testing::LogCapture logs;
  ASSERT_TRUE(run());
  EXPECT_EQ(logs.count("advisory unlock failed; detaching lock connection so the lock can't leak into the pool"), 1u);
  EXPECT_TRUE(marker(kRedbImportDone));
  auto free = pool_->run("try lock", [](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    // The try form returns at once, so a lock still held by another session shows as false and the
    // test does not hang.
    bool got = tx.exec_params("SELECT pg_try_advisory_lock($1)", kMigrationLockKey)[0][0].as<bool>();
    // Advisory locks belong to the session, which outlives this call in the pool, so the lock has
    // to be given up here.
    tx.exec_params("SELECT pg_advisory_unlock($1)", kMigrationLockKey);
    return got;
  });
  EXPECT_EQ(free, StoreResult<bool>(true));
}

}  // namespace
}  // namespace zelm::store

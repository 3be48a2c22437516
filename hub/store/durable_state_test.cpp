/*
 * Runs the start-up's durable stages against scratch directories and, when one is configured, a
 * real PostgreSQL server. Where start-up succeeds, the mode is opened first and then handed to the
 * usage roll-up, a feature store and the keystore. The failure cases stop at the first failing
 * stage and check the context its error carries.
 */
#include "hub/store/durable_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <pqxx/nontransaction>

#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

// Both importers are set because shared mode requires them; these succeed without importing a row.
LegacyImporters no_legacy() {
  auto none = [](const std::shared_ptr<KvStore>&, const std::string&) -> zelm::Result<void> { return {}; };
  return LegacyImporters{none, none};
}

TEST(DurableState, EmbeddedModeOpensFilesInTheDataDirectory) {
  Scratch scratch;
  // A nested path that is not created here, so the stages have to make the directories themselves.
  std::string data = scratch.path("new/data");
  auto mode = open_durable_mode(std::nullopt, data, scratch.path("keys.redb"), no_legacy());
  ASSERT_TRUE(mode) << mode.error().one_line();
  EXPECT_FALSE(mode->is_shared());
  auto usage = open_usage_rollup(*mode);
  ASSERT_TRUE(usage) << usage.error().one_line();
  ASSERT_NE(*usage, nullptr);
  auto hosts = mode->store_for(kHostsFile);
  ASSERT_TRUE(hosts) << hosts.error().one_line();
  ASSERT_TRUE((*hosts)->put("hosts", "hub-1", "{}"));
  EXPECT_TRUE(fs::exists(data + "/usage.redb"));
  EXPECT_TRUE(fs::exists(data + "/hosts.redb"));
  auto keys = open_keystore(*mode, scratch.path("keys.redb"));
  ASSERT_TRUE(keys) << keys.error().one_line();
  EXPECT_EQ(keys->key_count, 0u);
}

TEST(DurableState, EmbeddedUsageFailureNamesTheStage) {
  Scratch scratch;
  // A regular file stands where a parent directory is needed, so creating `file/data` cannot
  // succeed.
  std::ofstream(scratch.path("file")) << "x";
  DurableMode mode(scratch.path("file/data"));
  auto usage = open_usage_rollup(mode);
  ASSERT_FALSE(usage);
  // The prefix is 32 characters long and stops before the path, which changes with the scratch
  // directory.
  EXPECT_EQ(usage.error().one_line().substr(0, 32), "open redb usage rollup: mkdir -p");
}

TEST(DurableState, SharedModeTwiceAgainstOneDatabase) {
  Scratch scratch;
  if (!testing::admin_database_url()) GTEST_SKIP() << "ZELM_TEST_DATABASE_URL is not set";
  auto db = testing::PgTestDatabase::create(*testing::admin_database_url());
  ASSERT_TRUE(db) << db.error();
  std::string data = scratch.path("data");
  // The second pass meets the tables made by the first, so it fails if a stage cannot run again on
  // an existing schema.
  for (int start = 0; start < 2; ++start) {
    auto mode = open_durable_mode((*db)->url(), data, scratch.path("keys.redb"), no_legacy());
    ASSERT_TRUE(mode) << mode.error().one_line();
    EXPECT_TRUE(mode->is_shared());
    auto usage = open_usage_rollup(*mode);
    ASSERT_TRUE(usage) << usage.error().one_line();
    EXPECT_EQ(*usage, nullptr);
    auto hosts = mode->store_for(kHostsFile);
    ASSERT_TRUE(hosts);
    EXPECT_EQ(*hosts, mode->shared_store());
    auto keys = open_keystore(*mode, scratch.path("keys.redb"));
    ASSERT_TRUE(keys) << keys.error().one_line();
    auto tables = mode->pool()->run("tables", [](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      return tx.exec("SELECT count(*) FROM pg_tables WHERE tablename IN ('kv', 'usage_rollup', 'keystore')")[0][0]
          .as<int>();
    });
    EXPECT_EQ(tables, StoreResult<int>(3));
  }
  EXPECT_FALSE(fs::exists(data + "/usage.redb"));
  EXPECT_FALSE(fs::exists(data + "/hosts.redb"));
  EXPECT_FALSE(fs::exists(scratch.path("keys.redb"))) << "the embedded keystore is not opened";
}

TEST(DurableState, UnreachableDatabaseFailsTheStage) {
  Scratch scratch;
  PgPoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(2000);
  auto mode = open_durable_mode(std::string("postgresql://nobody@127.0.0.1:1/none"), scratch.path("data"),
                                scratch.path("keys.redb"), no_legacy(), options);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().code(), StoreErrorCode::Unavailable);
  // The stage's context is the outermost message, and the failed connection attempt comes first
  // among its causes.
  EXPECT_EQ(mode.error().error().message(), "connect Postgres pool");
  EXPECT_EQ(mode.error().error().causes().front(), "connect to Postgres");
}

}  // namespace
}  // namespace zelm::store

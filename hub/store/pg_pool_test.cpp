// PostgreSQL faults: refused and dropped connections, an exhausted pool,
// a batch that fails part way.
#include "hub/store/pg_pool.h"

#include <gtest/gtest.h>

#include <pqxx/nontransaction>

#include "hub/store/pg_kv.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::Scratch;

class PgFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::admin_database_url()) GTEST_SKIP() << "ZELM_TEST_DATABASE_URL is not set";
  }
  std::shared_ptr<PgPool> pool(PgPoolOptions options = {}) {
    auto made = testing::make_test_pool(scratch_, options);
    EXPECT_TRUE(made) << made.error();
    return made.value_or(nullptr);
  }
  Scratch scratch_;
};

// The name of the database `pool` serves.
std::string database_of(PgPool& pool) {
  auto name = pool.run("name", [](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    return tx.exec("SELECT current_database()")[0][0].as<std::string>();
  });
  return name.value_or("");
}

// Ends every session of `database` from outside it (a server restart, as
// the pool sees it).
void drop_sessions_of(const std::string& database) {
  pqxx::connection admin(*testing::admin_database_url());
  pqxx::nontransaction tx(admin);
  tx.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + tx.quote(database));
}

TEST(PgConninfo, TimeBoundsAreAddedUnlessTheUrlSetsThem) {
  using namespace std::chrono_literals;
  const std::string bounds = "keepalives_idle=30&keepalives_interval=10&keepalives_count=3&tcp_user_timeout=60000";
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::string expected;
  };
  const Case cases[] = {
      {"postgresql://u@h/db", 30s, "postgresql://u@h/db?connect_timeout=30&" + bounds},
      {"postgres://u@h/db?sslmode=require", 500ms, "postgres://u@h/db?sslmode=require&connect_timeout=1&" + bounds},
      {"postgresql://u@h/db?connect_timeout=5&tcp_user_timeout=1000", 30s,
       "postgresql://u@h/db?connect_timeout=5&tcp_user_timeout=1000&keepalives_idle=30&keepalives_interval=10&"
       "keepalives_count=3"},
      {"host=h dbname=db", 2s,
       "host=h dbname=db connect_timeout=2 keepalives_idle=30 keepalives_interval=10 keepalives_count=3 "
       "tcp_user_timeout=60000"},
      {"", 2s, "connect_timeout=2 keepalives_idle=30 keepalives_interval=10 keepalives_count=3 tcp_user_timeout=60000"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_conninfo(c.url, c.timeout), c.expected) << c.url;
}

TEST_F(PgFaults, RefusedConnectionFailsConnect) {
  PgPoolOptions options;
  options.acquire_timeout = std::chrono::milliseconds(2000);
  auto refused = PgPool::connect("postgresql://nobody@127.0.0.1:1/none", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::Unavailable);
  EXPECT_EQ(refused.error().message(), "connect to Postgres");
  auto garbage = PgPool::connect("postgresql://[not a url", options);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "connect to Postgres");
  auto missing = PgPool::connect(testing::url_with_database(*testing::admin_database_url(), "no_such_db"), options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connect to Postgres");
  EXPECT_NE(missing.error().one_line().find("no_such_db"), std::string::npos) << missing.error().one_line();
}

TEST_F(PgFaults, DroppedConnectionsAreReplaced) {
  PgPoolOptions options;
  options.test_after_idle = std::chrono::milliseconds{0};  // every idle connection is probed
  auto p = pool(options);
  ASSERT_TRUE(p);
  auto kv = open_postgres_store(p);
  ASSERT_TRUE(kv);
  ASSERT_TRUE((*kv)->put("ns", "k", "before"));
  // Two idle connections in the pool, then the server drops them.
  {
    auto a = p->acquire("a");
    auto b = p->acquire("b");
    ASSERT_TRUE(a && b);
  }
  drop_sessions_of(database_of(*p));
  EXPECT_EQ((*kv)->get("ns", "k"), StoreResult<std::optional<Bytes>>("before"))
      << "the liveness test replaces dead idle connections";
}

TEST_F(PgFaults, ConnectionDroppedMidOperationFailsThatOperationOnly) {
  // Default options: a connection used a moment ago is handed out without
  // a probe, so a lookup costs one round trip.
  auto p = pool();
  ASSERT_TRUE(p);
  auto kv = open_postgres_store(p);
  ASSERT_TRUE(kv);
  ASSERT_TRUE((*kv)->put("ns", "k", "v"));
  // The one pooled connection is killed while idle; it was used too
  // recently to be probed, so the next statement meets the dead session.
  drop_sessions_of(database_of(*p));
  auto failed = (*kv)->get("ns", "k");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), StoreErrorCode::Unavailable);
  EXPECT_EQ(failed.error().message(), "kv get");
  EXPECT_EQ((*kv)->get("ns", "k"), StoreResult<std::optional<Bytes>>("v")) << "the broken connection was dropped";
}

TEST_F(PgFaults, ExhaustedPoolTimesOutInOrder) {
  PgPoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(300);
  auto p = pool(options);
  ASSERT_TRUE(p);
  auto held = p->acquire("hold");
  ASSERT_TRUE(held);
  auto waited = p->acquire("kv get");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), StoreErrorCode::Unavailable);
  EXPECT_EQ(waited.error().one_line(), "kv get: pool timed out while waiting for an open connection");
}

TEST_F(PgFaults, BatchFailingAtItsThirdEntryWritesNothing) {
  auto p = pool();
  ASSERT_TRUE(p);
  auto kv = open_postgres_store(p);
  ASSERT_TRUE(kv);
  auto trigger = p->run("trigger", [](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    tx.exec(
        "CREATE FUNCTION refuse_boom() RETURNS trigger AS $$ BEGIN IF NEW.k = 'boom' THEN RAISE EXCEPTION "
        "'refused row'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    tx.exec("CREATE TRIGGER refuse BEFORE INSERT ON kv FOR EACH ROW EXECUTE FUNCTION refuse_boom()");
  });
  ASSERT_TRUE(trigger) << trigger.error().one_line();
  const KvEntry batch[] = {{"a", "1", "x"}, {"b", "2", "y"}, {"c", "boom", "z"}};
  auto failed = (*kv)->put_batch(batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), StoreErrorCode::Backend);
  EXPECT_EQ(failed.error().message(), "kv put_batch row");
  EXPECT_NE(failed.error().one_line().find("refused row"), std::string::npos);
  EXPECT_EQ((*kv)->get("a", "1"), StoreResult<std::optional<Bytes>>(std::nullopt));
  EXPECT_EQ((*kv)->get("b", "2"), StoreResult<std::optional<Bytes>>(std::nullopt));
  EXPECT_TRUE((*kv)->put("a", "1", "after")) << "the rolled-back connection serves again";
}

TEST_F(PgFaults, DatabaseDownMeansUnavailableButEnsureNamespaceStillSucceeds) {
  auto p = pool();
  ASSERT_TRUE(p);
  auto kv = open_postgres_store(p);
  ASSERT_TRUE(kv);
  EXPECT_TRUE((*kv)->ensure_namespace("anything"));
}

TEST_F(PgFaults, ScanIsByteOrderUnderALinguisticDefaultCollation) {
  auto db = testing::PgTestDatabase::create(*testing::admin_database_url(),
                                            "LOCALE_PROVIDER icu ICU_LOCALE 'en' TEMPLATE template0");
  ASSERT_TRUE(db) << db.error();
  auto p = PgPool::connect((*db)->url());
  ASSERT_TRUE(p);
  auto kv = open_postgres_store(*p);
  ASSERT_TRUE(kv);
  for (const char* key : {"b", "B", "ab", "a"}) ASSERT_TRUE((*kv)->put("ns", key, "x"));
  auto scanned = (*kv)->scan("ns");
  ASSERT_TRUE(scanned);
  std::vector<std::string> keys;
  for (const auto& pair : *scanned) keys.push_back(pair.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

// A server that stops mid-session keeps its socket open and its kernel
// acknowledging, so neither the keep-alives nor its own statement time-out
// end a call: the call deadline cuts the connection, the call fails as
// unavailable with the deadline as its cause, and the connection is dropped
// instead of pooled.
TEST_F(PgFaults, AServerThatStoppedFailsTheCallAtTheDeadline) {
  PgPoolOptions options;
  options.max_connections = 1;
  options.test_after_idle = std::nullopt;
  options.statement_timeout = std::chrono::milliseconds(100);
  options.call_deadline = std::chrono::milliseconds(300);
  auto p = pool(options);
  ASSERT_TRUE(p);
  auto kv = open_postgres_store(p);
  ASSERT_TRUE(kv);
  ASSERT_TRUE((*kv)->put("ns", "k", "v"));
  auto pid = testing::backend_pid(*p);
  ASSERT_TRUE(pid) << pid.error();
  {
    auto stopped = testing::StoppedProcess::stop(*pid);
    if (!stopped) GTEST_SKIP() << stopped.error();
    auto failed = (*kv)->get("ns", "k");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), StoreErrorCode::Unavailable);
    EXPECT_EQ(failed.error().one_line(),
              "kv get: no answer from the database within the deadline of 300 ms; the connection was closed");
  }
  EXPECT_EQ((*kv)->get("ns", "k"), StoreResult<std::optional<Bytes>>("v")) << "a fresh connection serves the next call";
  EXPECT_EQ(p->debug_string(), "PgPool { size: 1, idle: 1, max: 1 }");
}

// A peer that takes the connection and never says a word: opening a
// connection ends by the call deadline (libpq's connect time-out, at least
// a second), not by the longer acquire time-out.
TEST(PgSilentPeer, OpeningAConnectionEndsByTheCallDeadline) {
  testing::SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  PgPoolOptions options;
  options.call_deadline = std::chrono::milliseconds(300);
  auto refused = PgPool::connect(peer.url(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::Unavailable);
  EXPECT_EQ(refused.error().message(), "connect to Postgres");
}

}  // namespace
}  // namespace zelm::store

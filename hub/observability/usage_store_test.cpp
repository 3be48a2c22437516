/*
 * Exercises the three usage stores through the UsageStore interface: how adds sum up, which rows a
 * day range returns, and what happens at key collisions, counter limits and concurrent writers.
 * The embedded tests build a fresh database in a scratch directory and sometimes reach below the
 * interface to plant raw values or inspect keys. The PostgreSQL tests need a test pool and skip
 * themselves when none can be made. Most deltas come from delta_for, whose arguments are status,
 * latency, input tokens, output tokens, bytes in and bytes out.
 */
#include "hub/observability/usage_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <thread>
#include <tuple>

#include <pqxx/nontransaction>

#include "hub/store/durable_state.h"
#include "hub/store/embedded_kv.h"
#include "hub/store/embedded_rows.h"
#include "hub/store/pg_kv.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::usage {
namespace {

using store::testing::Scratch;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The two stores have different ceilings: embedded sums stop at 2^64-1, while a PostgreSQL bigint
// ends at 2^63-1.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A usage store on its own database file. Members are destroyed in reverse order, so usage and db
// let go of the file before scratch goes away.
struct Embedded {
  Scratch scratch;
  std::shared_ptr<store::EmbeddedDb> db;
  std::shared_ptr<UsageStore> usage;

  Embedded() {
    auto opened = store::open_usage_rollup(store::DurableMode(scratch.path("data")));
    // An ASSERT would not compile here, since it returns a value-less result and constructors
    // cannot do that; the check only records the failure.
    EXPECT_TRUE(opened) << opened.error().one_line();
    db = *opened;
    usage = make_redb_usage(db);
  }
  // Writes a raw value under `key`, as a damaged or older file would hold.
  void put_raw(std::string_view key, std::string_view value) const {
    // Writes through the key-value layer, past UsageStore, so the value need not be valid JSON nor
    // agree with its key.
    ASSERT_TRUE(store::make_embedded_kv(db)->put(store::kUsageRollupTable, key, value));
  }
  std::vector<UsageRecord> all() const {
    // As text these bounds enclose every day with a four-digit year, including the "0000-00-00"
    // that day_text gives for dates it cannot write.
    auto rows = usage->range("0000-00-00", "9999-99-99");
    EXPECT_TRUE(rows) << rows.error().one_line();
    return rows ? *rows : std::vector<UsageRecord>{};
  }
};

// Adds and requires success. A failed ASSERT leaves only this helper, and the calling test runs on
// with the failure recorded.
void add(UsageStore& store, std::string_view day, std::string_view principal, std::string_view model,
         const UsageDelta& delta) {
  auto ok = store.add(day, principal, model, delta);
  ASSERT_TRUE(ok) << ok.error().one_line();
}

TEST(RedbUsage, OutcomesOfOneRowAddUp) {
  Embedded e;
  for (std::uint16_t status : {403, 429, 404, 500, 200, 302}) {
    add(*e.usage, "2026-01-05", "alice", "gpt", delta_for(status, 10, 1, 2, 3, 4));
  }
  // Six requests: 404 and 500 are errors, 429 a throttle, 403 a denial, while 200 and 302 raise no
  // outcome counter. The other sums are six times the arguments: 60, 6, 12, 18 and 24.
  EXPECT_EQ(e.all(), (std::vector<UsageRecord>{{"2026-01-05", "alice", "gpt", {6, 2, 1, 1, 60, 6, 12, 18, 24}}}));
  EXPECT_EQ(e.usage->debug_string(),
            "RedbUsage { db: Database { path: \"" + e.scratch.path("data") + "/usage.redb\" } }");
  EXPECT_FALSE(e.usage->is_noop());
}

// Two pairs collide here: "a#b" with "a_b", because "#" is replaced in keys, and long_a with
// long_b, because a key part stops after 200 characters and they differ only later.
TEST(RedbUsage, TextsThatShareAKeyPartKeepRowsOfTheirOwn) {
  Embedded e;
  std::string long_a = std::string(200, 'p') + "-first";
  std::string long_b = std::string(200, 'p') + "-second";
  std::string model300(300, 'm');
  // Order matters: "a#b" comes first and takes the plain key, which pushes "a_b" to an alias.
  add(*e.usage, "2026-01-05", "a#b", "gpt", delta_for(200, 0, 0, 0, 0, 0));
  add(*e.usage, "2026-01-05", "a_b", "gpt", delta_for(200, 0, 0, 0, 0, 0));
  add(*e.usage, "2026-01-05", "a_b", "gpt", delta_for(200, 0, 0, 0, 0, 0));
  add(*e.usage, "2026-01-05", long_a, "gpt", delta_for(200, 0, 0, 0, 0, 0));
  add(*e.usage, "2026-01-05", long_b, "gpt", delta_for(200, 0, 0, 0, 0, 0));
  // Coming back after long_b, long_a must still find its own row under the plain key, giving 2.
  add(*e.usage, "2026-01-05", long_a, "gpt", delta_for(200, 0, 0, 0, 0, 0));
  add(*e.usage, "2026-01-05", "", model300, delta_for(200, 0, 0, 0, 0, 0));
  auto rows = e.all();
  // Key order: "(none)" < "a_b" < its alias < "ppp…" < its alias.
  using P = std::pair<std::string, std::uint64_t>;
  std::vector<P> got;
  for (const auto& r : rows) got.emplace_back(r.principal, r.counts.requests);
  // The second "a_b" add computes the same alias as the first, so it counts 2 on one row. The
  // empty principal sorts first because its key part "(none)" starts with "(", which is below "a".
  EXPECT_EQ(got, (std::vector<P>{{"", 1}, {"a#b", 1}, {"a_b", 2}, {long_a, 2}, {long_b, 1}}));
  // The key holds a cut model, but the record keeps all 300 characters.
  EXPECT_EQ(rows[0].model, model300);
  // The first texts keep the plain key; the alias is that key, "#" and 16
  // hex digits.
  auto stored = store::scan_embedded_table(*e.db, store::kUsageRollupTable,
                                           {.begin = "b", .open_table = "o", .iter = "i", .read = "r"});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 5u);
  EXPECT_EQ((*stored)[1].key, row_key("2026-01-05", "a#b", "gpt"));
  EXPECT_EQ((*stored)[2].key, row_alias_key(row_key("2026-01-05", "a_b", "gpt"), "a_b", "gpt"));
  EXPECT_EQ((*stored)[2].key.size(), (*stored)[1].key.size() + 17);
}

TEST(RedbUsage, AliasKeysOfTheLongestTextsFitTheStore) {
  Embedded e;
  std::string wide;
  // Each character takes two bytes in UTF-8, so the 600-byte text reaches the byte bound of a key
  // part before the 200-character one.
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  std::string model = wide;
  // Ten bytes of day, two "#" and two full parts: with parts of 248 bytes that is 508, and an
  // alias adds 17 more to make 525.
  ASSERT_EQ(row_key("2026-01-05", wide, model).size(), 10 + 2 + 2 * kKeyPartMaxBytes);
  add(*e.usage, "2026-01-05", wide, model, delta_for(200, 0, 0, 0, 0, 0));
  // The extra "x" lies beyond the cut, so both principals share the plain key and the second needs
  // the alias.
  add(*e.usage, "2026-01-05", wide + "x", model, delta_for(200, 0, 0, 0, 0, 0));
  auto rows = e.all();
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> principals = {rows[0].principal, rows[1].principal};
  EXPECT_EQ(principals, (std::set<std::string>{wide, wide + "x"}));
  std::string alias = row_alias_key(row_key("2026-01-05", wide + "x", model), wide + "x", model);
  EXPECT_LE(alias.size(), kRowKeyMaxBytes);
}

TEST(RedbUsage, SaturatesAtTheTopOfTheCounter) {
  Embedded e;
  // The next add brings 1 request and 5 bytes out. Both sums would pass 2^64-1, and wrapping would
  // leave 0 and 3 instead of the maximum.
  add(*e.usage, "2026-01-05", "p", "m", UsageDelta{.requests = kMax, .bytes_out = kMax - 1});
  add(*e.usage, "2026-01-05", "p", "m", delta_for(200, 0, 0, 0, 0, 5));
  auto rows = e.all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].counts.requests, kMax);
  EXPECT_EQ(rows[0].counts.bytes_out, kMax);
}

TEST(RedbUsage, UnreadableRowsAreReplacedAndSkipped) {
  Embedded e;
  e.put_raw(row_key("2026-01-05", "p", "m"), "not json");
  // Valid JSON, but without a model the record does not read, so its 4 requests are hidden from
  // range and lost at the next add.
  e.put_raw(row_key("2026-01-05", "q", "m"), R"({"day":"2026-01-05","principal":"q","requests":4})");
  e.put_raw(row_key("2026-01-06", "r", "m"), R"({"day":"2026-01-06","principal":"r","model":"m","requests":4})");
  auto rows = e.all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (UsageRecord{"2026-01-06", "r", "m", {.requests = 4}}));  // bytes_out and the rest read 0
  add(*e.usage, "2026-01-05", "p", "m", delta_for(500, 3, 0, 0, 0, 0));
  add(*e.usage, "2026-01-05", "q", "m", delta_for(200, 0, 0, 0, 0, 0));
  rows = e.all();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (UsageRecord{"2026-01-05", "p", "m", {1, 1, 0, 0, 3, 0, 0, 0, 0}}));
  // The count is 1, not 5: nothing is salvaged from the unreadable row.
  EXPECT_EQ(rows[1], (UsageRecord{"2026-01-05", "q", "m", {.requests = 1}}));
}

TEST(RedbUsage, RangeComparesTheRecordsDay) {
  Embedded e;
  for (std::string_view day : {"2026-01-04", "2026-01-05", "2026-01-07", "2026-01-10", "2026-01-11"}) {
    add(*e.usage, day, "p", "m", delta_for(200, 0, 0, 0, 0, 0));
  }
  // A row whose key says one day and whose record says another goes by the record.
  e.put_raw("2026-01-01#x#m", R"({"day":"2026-01-06","principal":"x","model":"m"})");
  // Keeps the order in which the store returned the rows, so the checks below cover order as well
  // as membership.
  auto days = [&](std::string_view from, std::string_view to) {
    auto rows = e.usage->range(from, to);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.day);
    return out;
  };
  EXPECT_EQ(days("2026-01-10", "2026-01-05"), std::vector<std::string>{});
  EXPECT_EQ(days("2026-01-07", "2026-01-07"), std::vector<std::string>{"2026-01-07"});
  // The planted row comes first because its key starts with "2026-01-01", though its record's day
  // is the 6th. The 4th and the 11th fall outside, and both bounds are included.
  EXPECT_EQ(days("2026-01-05", "2026-01-10"),
            (std::vector<std::string>{"2026-01-06", "2026-01-05", "2026-01-07", "2026-01-10"}));
}

TEST(RedbUsage, FileWithoutTheTableReadsEmpty) {
  Scratch scratch;
  // Opened without open_usage_rollup, so the table does not exist yet. Reading must give no rows
  // instead of an error, and the first add must still work.
  auto db = store::open_embedded_db(scratch.path("usage.redb"));
  ASSERT_TRUE(db) << db.error().one_line();
  auto usage = make_redb_usage(*db);
  auto rows = usage->range("0000-00-00", "9999-99-99");
  ASSERT_TRUE(rows) << rows.error().one_line();
  EXPECT_TRUE(rows->empty());
  add(*usage, "2026-01-05", "p", "m", delta_for(200, 0, 0, 0, 0, 0));
  EXPECT_EQ(usage->range("2026-01-05", "2026-01-05")->size(), 1u);
}

TEST(RedbUsage, ConcurrentAddsLoseNoCount) {
  Embedded e;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Every thread hits the same row, so an add that read a stale count would leave the total
      // under 4 * 50 = 200. A failed ASSERT ends only its own thread's loop.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(e.usage->add("2026-01-05", "p", "m", delta_for(200, 1, 0, 0, 0, 0)));
    });
  }
  for (auto& t : threads) t.join();
  auto rows = e.all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].counts.requests, 200u);
  EXPECT_EQ(rows[0].counts.latency_ms, 200u);
}

TEST(NoopUsage, KeepsNothing) {
  auto usage = noop_usage();
  EXPECT_TRUE(usage->is_noop());
  EXPECT_EQ(usage->debug_string(), "NoopUsage");
  // The add must report success although the row is dropped, so callers need no special case.
  add(*usage, "2026-01-05", "p", "m", delta_for(200, 0, 0, 0, 0, 0));
  auto rows = usage->range("0000-00-00", "9999-99-99");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(PgUsage, StatementsAreTheExactTexts) {
  // These lengths pin the SQL texts, spaces included; an edit that changes a length has to change
  // the number here too.
  EXPECT_EQ(kPgUpsert.size(), 831u);
  EXPECT_EQ(kPgRange.size(), 176u);
  EXPECT_EQ(store::kUsageRollupSchema.size(), 506u);
}

// A PostgreSQL store for one test. When no pool can be made, skip holds the reason and pool and
// usage stay null, so a test must check skip before it touches them.
struct Shared {
  Scratch scratch;
  std::shared_ptr<store::PgPool> pool;
  std::shared_ptr<UsageStore> usage;
  std::string skip;

  Shared() {
    auto made = store::testing::make_test_pool(scratch);
    if (!made) {
      skip = made.error();
      return;
    }
    pool = *made;
    // The table has to exist before make_pg_usage hands out a store that uses it.
    auto applied = store::apply_usage_rollup_schema(*pool);
    EXPECT_TRUE(applied) << applied.error().one_line();
    usage = make_pg_usage(pool);
  }
  void exec(const std::string& sql) const {
    auto ok = pool->run("test sql", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      tx.exec(sql);
    });
    ASSERT_TRUE(ok) << ok.error().one_line();
  }
  std::vector<UsageRecord> sorted(std::string_view from, std::string_view to) const {
    auto rows = usage->range(from, to);
    EXPECT_TRUE(rows) << rows.error().one_line();
    if (!rows) return {};
    // kPgRange has no ORDER BY, so rows are sorted here before they are compared with fixed lists.
    std::sort(rows->begin(), rows->end(), [](const UsageRecord& a, const UsageRecord& b) {
      return std::tie(a.day, a.principal, a.model) < std::tie(b.day, b.principal, b.model);
    });
    return *rows;
  }
};

TEST(PgUsage, AddsInTheDatabaseKeyedByTheFullTexts) {
  Shared s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  std::string model300(300, 'm');
  for (std::uint16_t status : {403, 429, 404, 500, 200, 302}) {
    add(*s.usage, "2026-01-05", "alice", "gpt", delta_for(status, 10, 1, 2, 3, 4));
  }
  add(*s.usage, "2026-01-05", "a#b", "gpt", delta_for(200, 0, 0, 0, 0, 0));
  // No alias is involved: the conflict target is the full texts, so "a#b" and "a_b" are separate
  // rows from the start.
  add(*s.usage, "2026-01-05", "a_b", "gpt", delta_for(200, 0, 0, 0, 0, 0));
  add(*s.usage, "2026-01-06", "", model300, delta_for(200, 0, 0, 0, 0, 0));
  EXPECT_EQ(s.sorted("2026-01-05", "2026-01-06"),
            (std::vector<UsageRecord>{{"2026-01-05", "a#b", "gpt", {.requests = 1}},
                                      {"2026-01-05", "a_b", "gpt", {.requests = 1}},
                                      {"2026-01-05", "alice", "gpt", {6, 2, 1, 1, 60, 6, 12, 18, 24}},
                                      {"2026-01-06", "", model300, {.requests = 1}}}));
  EXPECT_TRUE(s.sorted("2026-01-10", "2026-01-05").empty());
  EXPECT_EQ(s.sorted("2026-01-06", "2026-01-06").size(), 1u);
  // Only the first 17 characters are checked, up to the "P" that opens the pool's own text; the
  // rest varies with the pool.
  EXPECT_EQ(s.usage->debug_string().substr(0, 17), "PgUsage { pool: P");
}

TEST(PgUsage, ASumPastTheSignedLimitFailsAndKeepsTheRow) {
  Shared s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  add(*s.usage, "2026-01-05", "p", "m", UsageDelta{.requests = kI64Max, .latency_ms = 5});
  // One more request would make 2^63, so the database rejects the whole statement. Latency stays
  // at 5 too, although 5 + 1 would have fitted.
  auto failed = s.usage->add("2026-01-05", "p", "m", delta_for(200, 1, 0, 0, 0, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "usage_rollup upsert");
  // A counter above 2^63-1 is bound as 2^63-1, never as a negative bigint
  // that would lower the row.
  add(*s.usage, "2026-01-07", "p", "m", UsageDelta{.requests = 7});
  // Both 2^64-1 and 2^63 are above the signed limit and are stored as 2^63-1.
  add(*s.usage, "2026-01-07", "q", "m", UsageDelta{.requests = kMax, .input_tokens = kI64Max + 1});
  // The clamped value is added to 0 and just fits, so this add succeeds; the 7 requests gain 0 and
  // must stay 7.
  auto lowered = s.usage->add("2026-01-07", "p", "m", UsageDelta{.output_tokens = kI64Max + 1});
  ASSERT_TRUE(lowered) << lowered.error().one_line();
  auto rows = s.sorted("2026-01-05", "2026-01-07");
  // Sorted by day and then principal: the 5th's "p", the 7th's "p", the 7th's "q".
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].counts.requests, kI64Max);
  EXPECT_EQ(rows[0].counts.latency_ms, 5u);
  EXPECT_EQ(rows[1].counts.requests, 7u);
  EXPECT_EQ(rows[1].counts.output_tokens, kI64Max);
  EXPECT_EQ(rows[2].counts.requests, kI64Max);
  EXPECT_EQ(rows[2].counts.input_tokens, kI64Max);
}

TEST(PgUsage, ConcurrentAddsLoseNoCount) {
  Shared s;
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(s.usage->add("2026-01-05", "p", "m", delta_for(429, 2, 0, 0, 0, 0)));
    });
  }
  for (auto& t : threads) t.join();
  auto rows = s.sorted("2026-01-05", "2026-01-05");
  ASSERT_EQ(rows.size(), 1u);
  // Status 429 raises requests and throttles by 1 each: 4 * 25 = 100 of both, and 2 ms per add
  // makes 200.
  EXPECT_EQ(rows[0].counts, (UsageDelta{.requests = 100, .throttles = 100, .latency_ms = 200}));
}

}  // namespace
}  // namespace zelm::usage

/*
 * Accumulates usage counters per day, principal and model, and reads them back for a span of days,
 * over an embedded table, a PostgreSQL table or nothing at all. The embedded path does its
 * arithmetic here: one update call settles the row's key, decodes the stored JSON, adds the delta
 * and writes the result back. The PostgreSQL path leaves the addition to the upsert statement and
 * converts between unsigned counters and signed bigint on the way in and out. The classes are
 * local to this file, so callers reach them through the factory functions at the end, as shared
 * UsageStore handles.
 */
#include "hub/observability/usage_store.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <pqxx/nontransaction>
#include <pqxx/result>

#include "hub/store/durable_state.h"
#include "hub/store/embedded_rows.h"
#include "hub/store/pg_pool.h"

namespace zelm::usage {
namespace {

using store::StoreResult;

constexpr store::RowUpdateSteps kAddSteps{.begin = "begin usage write",
                                          .open_table = "open usage table",
                                          .read = "read usage row",
                                          .write = "write usage row",
                                          .commit = "commit usage write"};
constexpr store::TableScanSteps kRangeSteps{
    .begin = "begin usage read", .open_table = "open usage table", .iter = "iter usage", .read = "read usage row"};

class RedbUsage final : public UsageStore {
 public:
  explicit RedbUsage(std::shared_ptr<store::EmbeddedDb> db) : db_(std::move(db)) {}

  std::string debug_string() const override {
    return fmt::format("RedbUsage {{ db: Database {{ path: \"{}\" }} }}", store::embedded_db_path(*db_));
  }

  StoreResult<void> add(std::string_view day, std::string_view principal, std::string_view model,
                        const UsageDelta& delta) override {
    // The key is lossy: "a#b" and "a_b" both become "a_b" in it, and long texts are cut. The full
    // texts therefore live in the record, and redirect compares them.
    std::string key = row_key(day, principal, model);
    // A missing or unreadable row starts again from the delta alone. A readable one keeps its
    // texts and gains the delta, so 4 stored requests plus 1 become 5.
    auto update = [&](std::optional<std::string_view> stored) -> StoreResult<store::Bytes> {
      std::optional<UsageRecord> old = stored ? from_json(*stored) : std::nullopt;
      UsageRecord next = old ? UsageRecord{std::move(old->day), std::move(old->principal), std::move(old->model),
                                           saturating_add(old->counts, delta)}
                             : UsageRecord{std::string(day), std::string(principal), std::string(model), delta};
      return to_json(next);
    };
    // A readable row under the plain key that names other texts belongs to
    // them: this call goes to its own alias row.
    auto redirect = [&](std::optional<std::string_view> stored) -> std::optional<std::string> {
      // Nothing stored yet: the first texts to arrive take the plain key.
      if (!stored) return std::nullopt;
      std::optional<UsageRecord> held = from_json(*stored);
      // An unreadable row names no owner, so the call stays on the plain key and update overwrites
      // it. The day needs no comparison because the key starts with it.
      if (!held || (held->principal == principal && held->model == model)) return std::nullopt;
      return row_alias_key(key, principal, model);
    };
    return store::update_embedded_row(*db_, store::kUsageRollupTable, key, redirect, update, kAddSteps);
  }

  StoreResult<std::vector<UsageRecord>> range(std::string_view from, std::string_view to) override {
    auto rows = store::scan_embedded_table(*db_, store::kUsageRollupTable, kRangeSteps);
    if (!rows) return std::unexpected(rows.error());
    std::vector<UsageRecord> kept;
    for (const auto& row : *rows) {
      auto record = from_json(row.value);
      // The whole table is scanned and filtered by the day inside the record, not by the key.
      // Comparing text gives date order because days are zero-padded, year first; a from later
      // than to matches nothing.
      if (record && from <= record->day && record->day <= to) kept.push_back(std::move(*record));
    }
    return kept;
  }

 private:
  std::shared_ptr<store::EmbeddedDb> db_;
};

class PgUsage final : public UsageStore {
 public:
  explicit PgUsage(std::shared_ptr<store::PgPool> pool) : pool_(std::move(pool)) {}

  std::string debug_string() const override { return fmt::format("PgUsage {{ pool: {} }}", pool_->debug_string()); }

  StoreResult<void> add(std::string_view day, std::string_view principal, std::string_view model,
                        const UsageDelta& d) override {
    // Counters travel as bigint, each clamped at 2^63-1 (a count of 2^63
    // from an upstream would otherwise bind negative and lower the row);
    // the database's signed addition refuses a sum past 2^63-1, failing
    // the upsert.
    auto i64 = [](std::uint64_t v) {
      // The minimum is taken while still unsigned, so the cast always fits: 2^64-1 becomes 2^63-1
      // and 7 stays 7.
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return static_cast<std::int64_t>(std::min(v, kMax));
    };
    return pool_->run("usage_rollup upsert", [&](pqxx::connection& conn) {
      // The single statement commits by itself, so there is no transaction to open or commit.
      pqxx::nontransaction tx(conn);
      // The arguments must follow the order of $1 to $12 in kPgUpsert; the nine counters share one
      // type, so a swap would compile.
      tx.exec_params(std::string(kPgUpsert), std::string(day), std::string(principal), std::string(model),
                     i64(d.requests), i64(d.errors), i64(d.throttles), i64(d.denials), i64(d.latency_ms),
                     i64(d.input_tokens), i64(d.output_tokens), i64(d.bytes_in), i64(d.bytes_out));
    });
  }

  StoreResult<std::vector<UsageRecord>> range(std::string_view from, std::string_view to) override {
    return pool_->run("usage_rollup range", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      auto rows = tx.exec_params(std::string(kPgRange), std::string(from), std::string(to));
      std::vector<UsageRecord> out;
      out.reserve(rows.size());
      for (const auto& row : rows) {
        auto counter = [&](int column) {
          auto v = row[column].as<std::int64_t>();
          // A negative stored value reads as 0; cast directly, -1 would turn into 2^64-1.
          return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
        };
        // Columns are read by position: 0 to 2 are the texts and 3 to 11 the counters, in the
        // order of both kPgRange's select list and UsageDelta's fields. Change the three together.
        out.push_back(UsageRecord{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>(),
                                  UsageDelta{counter(3), counter(4), counter(5), counter(6), counter(7), counter(8),
                                             counter(9), counter(10), counter(11)}});
      }
      return out;
    });
  }

 private:
  std::shared_ptr<store::PgPool> pool_;
};

class NoopUsage final : public UsageStore {
 public:
  std::string debug_string() const override { return "NoopUsage"; }
  StoreResult<void> add(std::string_view, std::string_view, std::string_view, const UsageDelta&) override {
    return {};
  }
  StoreResult<std::vector<UsageRecord>> range(std::string_view, std::string_view) override {
    return std::vector<UsageRecord>{};
  }
  bool is_noop() const override { return true; }
};

}  // namespace

std::shared_ptr<UsageStore> make_redb_usage(std::shared_ptr<store::EmbeddedDb> db) {
  return std::make_shared<RedbUsage>(std::move(db));
}

std::shared_ptr<UsageStore> make_pg_usage(std::shared_ptr<store::PgPool> pool) {
  return std::make_shared<PgUsage>(std::move(pool));
}

std::shared_ptr<UsageStore> noop_usage() {
  // Initialised once, even when threads race for the first call; sharing it is harmless because it
  // has no state.
  static const std::shared_ptr<UsageStore> noop = std::make_shared<NoopUsage>();
  return noop;
}

}  // namespace zelm::usage

// hub/observability/usage_store.h: where usage rollup rows are kept.
//
// `UsageStore` is one shared, thread-safe handle with three
// implementations, chosen once at start-up:
//   - RedbUsage: the table `usage_rollup` of the embedded file usage.redb;
//     row key day "#" key_part(principal) "#" key_part(model), row value the
//     record's JSON form. An add is a read-modify-write in its own write
//     transaction (writers of the file take turns, so no count is lost);
//     sums saturate at 2^64-1. A stored value that does not read is
//     replaced by the next add to its key and skipped by range reads.
//   - PgUsage: the table `usage_rollup` on the shared PostgreSQL pool,
//     keyed by the full (day, principal, model); the database adds, so
//     replicas sharing it never lose counts. A sum past 2^63-1 fails the
//     add and the row keeps its last counts.
//   - NoopUsage: keeps nothing; add succeeds and range is empty.
//
// Errors are StoreErrors whose outermost message names the failed step
// ("begin usage write", "usage_rollup upsert", ...) over the cause.
//
// Threads: every method is safe from any thread. add() and range() block
// (one transaction or one statement): call them through the blocking pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/observability/usage.h"
#include "hub/store/store_error.h"

namespace zelm::store {
class EmbeddedDb;
class PgPool;
}  // namespace zelm::store

namespace zelm::usage {

// The exact statements of the PostgreSQL store.
inline constexpr std::string_view kPgUpsert =
    "INSERT INTO usage_rollup (day, principal, model, requests, errors, throttles, denials, latency_ms, "
    "input_tokens, output_tokens, bytes_in, bytes_out) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12) "
    "ON CONFLICT (day, principal, model) DO UPDATE SET requests      = usage_rollup.requests      + "
    "excluded.requests, errors        = usage_rollup.errors        + excluded.errors, throttles     = "
    "usage_rollup.throttles     + excluded.throttles, denials       = usage_rollup.denials       + "
    "excluded.denials, latency_ms    = usage_rollup.latency_ms    + excluded.latency_ms, input_tokens  = "
    "usage_rollup.input_tokens  + excluded.input_tokens, output_tokens = usage_rollup.output_tokens + "
    "excluded.output_tokens, bytes_in      = usage_rollup.bytes_in      + excluded.bytes_in, bytes_out     = "
    "usage_rollup.bytes_out     + excluded.bytes_out";
inline constexpr std::string_view kPgRange =
    "SELECT day, principal, model, requests, errors, throttles, denials, latency_ms, input_tokens, "
    "output_tokens, bytes_in, bytes_out FROM usage_rollup WHERE day >= $1 AND day <= $2";

class UsageStore {
 public:
  virtual ~UsageStore() = default;

  // The implementation's name and its handle, e.g.
  // "RedbUsage { db: Database { path: \"…/usage.redb\" } }".
  [[nodiscard]] virtual std::string debug_string() const = 0;

  // Adds `delta` to the row of (day, principal, model), creating it.
  [[nodiscard]] virtual store::StoreResult<void> add(std::string_view day, std::string_view principal,
                                                     std::string_view model, const UsageDelta& delta) = 0;

  // The rows whose day lies in [from, to] (texts compared byte by byte).
  // Embedded: in key order; PostgreSQL: in the database's order.
  [[nodiscard]] virtual store::StoreResult<std::vector<UsageRecord>> range(std::string_view from,
                                                                           std::string_view to) = 0;

  [[nodiscard]] virtual bool is_noop() const { return false; }
};

// REQUIRES: `db` holds the table usage_rollup (store::open_usage_rollup).
[[nodiscard]] std::shared_ptr<UsageStore> make_redb_usage(std::shared_ptr<store::EmbeddedDb> db);
// REQUIRES: the table exists (store::open_usage_rollup in the shared mode).
[[nodiscard]] std::shared_ptr<UsageStore> make_pg_usage(std::shared_ptr<store::PgPool> pool);
// One shared instance.
[[nodiscard]] std::shared_ptr<UsageStore> noop_usage();

}  // namespace zelm::usage

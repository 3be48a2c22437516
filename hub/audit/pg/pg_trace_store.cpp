/*
 * Stores mirrored audit events and the progress of their chains in PostgreSQL, and answers
 * searches over them. Registering a chain creates the tables when needed and opens the chain's
 * row; batches, progress and the chain's end then follow under the same hub and epoch. Reads turn
 * rows back into items by column position, so the column lists and the row readers must change
 * together. Calls reach the database through the shared pool, and the only state kept here is
 * whether the tables are known to exist.
 */
#include "hub/audit/pg/pg_trace_store.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

#include "base/build_info/build_info.h"
#include "hub/audit/audit_mirror.h"

namespace zelm::audit {
namespace {

constexpr std::int64_t kSchemaLockKey = 0x7a656c6d74726163;  // distinct from the other schema locks

// Every statement tolerates what already exists, so the script can run again after forget_schema.
// The ALTER gives build_sha to a chains table that lacks it. The events' primary key is what the
// batch insert's conflict clause relies on, and the (day, sk) index matches the order and the
// cursor comparison of search.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit_trace_chains (
  hub_id TEXT NOT NULL,
  epoch BIGINT NOT NULL,
  handle TEXT NOT NULL,
  registered_ms BIGINT NOT NULL,
  mirrored_last_seq BIGINT NOT NULL DEFAULT 0,
  sent BIGINT NOT NULL DEFAULT 0,
  dropped BIGINT NOT NULL DEFAULT 0,
  dropped_first_ms BIGINT,
  dropped_last_ms BIGINT,
  updated_ms BIGINT NOT NULL DEFAULT 0,
  ended_ms BIGINT,
  PRIMARY KEY (hub_id, epoch)
);
ALTER TABLE audit_trace_chains ADD COLUMN IF NOT EXISTS build_sha TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS audit_trace_events (
  hub_id TEXT NOT NULL,
  chain_epoch BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  day TEXT NOT NULL,
  sk TEXT NOT NULL,
  timestamp_ms BIGINT NOT NULL,
  request_id TEXT NOT NULL,
  principal TEXT NOT NULL,
  kind TEXT NOT NULL,
  connector_id TEXT,
  agent_id TEXT,
  vault_verdict TEXT,
  source_ip TEXT,
  http_status INTEGER,
  has_latency BOOLEAN NOT NULL,
  event_json TEXT NOT NULL,
  PRIMARY KEY (hub_id, chain_epoch, seq)
);
CREATE INDEX IF NOT EXISTS audit_trace_events_request ON audit_trace_events (request_id);
CREATE INDEX IF NOT EXISTS audit_trace_events_order ON audit_trace_events (day DESC, sk DESC);
)sql";

// Registering the same hub and epoch again reopens the chain: the end mark is cleared and the
// build replaced, while the handle, the first registration time and the progress counters stay.
constexpr const char* kRegister =
    "INSERT INTO audit_trace_chains (hub_id, epoch, handle, registered_ms, build_sha) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (hub_id, epoch) DO UPDATE SET ended_ms = NULL, build_sha = EXCLUDED.build_sha";

// One statement per batch: the items arrive as parallel arrays, and row i
// takes element i of each. (A many-array unnest() costs the server several
// times more CPU than the subscripts: about 1 ms against 0.1 ms for 25
// rows of 16 columns.)
constexpr const char* kInsertBatch =
    "INSERT INTO audit_trace_events (hub_id, chain_epoch, seq, day, sk, timestamp_ms, request_id, principal, kind, "
    "connector_id, agent_id, vault_verdict, source_ip, http_status, has_latency, event_json) "
    "SELECT ($1::text[])[i], ($2::bigint[])[i], ($3::bigint[])[i], ($4::text[])[i], ($5::text[])[i], "
    "($6::bigint[])[i], ($7::text[])[i], ($8::text[])[i], ($9::text[])[i], ($10::text[])[i], ($11::text[])[i], "
    "($12::text[])[i], ($13::text[])[i], ($14::integer[])[i], ($15::boolean[])[i], ($16::text[])[i] "
    "FROM generate_subscripts($1::text[], 1) AS i "
    "ON CONFLICT (hub_id, chain_epoch, seq) DO NOTHING";

// The progress record is advisory (the next one overwrites it), so its
// commit does not wait for the WAL flush: set_config(..., true) is SET LOCAL
// for this statement's own transaction, and never outlives it, so the event
// rows written on the same connection stay synchronously committed.
constexpr const char* kProgress =
    "WITH async AS (SELECT set_config('synchronous_commit', 'off', true)) "
    "UPDATE audit_trace_chains SET mirrored_last_seq = $3, sent = $4, dropped = $5, dropped_first_ms = $6, "
    "dropped_last_ms = $7, updated_ms = $8 FROM async WHERE hub_id = $1 AND epoch = $2";

// Names of the statements the writer runs on every flush, prepared once per
// connection (the pool's connections are shared with other stores, hence
// the prefix).
constexpr const char* kInsertBatchName = "zelm_trace_insert_batch";
constexpr const char* kProgressName = "zelm_trace_progress";

// A hub and epoch without a row update nothing, and that is not an error.
constexpr const char* kChainEnd = "UPDATE audit_trace_chains SET ended_ms = $3 WHERE hub_id = $1 AND epoch = $2";

// item_of reads these by position, 0 to 13; day and sk come last and it does not read them.
// Inserting a column earlier in the list shifts every index after it.
constexpr const char* kEventColumns =
    "hub_id, chain_epoch, seq, timestamp_ms, request_id, principal, kind, connector_id, agent_id, vault_verdict, "
    "source_ip, http_status, has_latency, event_json, day, sk";

// chain_of reads these by position, 0 to 10, so the two must stay in step.
constexpr const char* kChainColumns =
    "hub_id, epoch, registered_ms, mirrored_last_seq, sent, dropped, dropped_first_ms, dropped_last_ms, updated_ms, "
    "ended_ms, build_sha";

// A PostgreSQL array literal of texts; absent elements are NULL.
class ArrayLiteral {
 public:
  // Elements are always quoted, so commas, braces, an empty text or the word NULL stay plain text.
  // Only the quote and the backslash need escaping inside: a"b becomes "a\"b".
  void add(std::string_view text) {
    separate();
    out_ += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }
  void add_opt(const std::optional<std::string>& text) {
    if (text) {
      add(std::string_view(*text));
    } else {
      add_null();
    }
  }
  void add_number(std::uint64_t value) {
    separate();
    // BIGINT is signed, so values above INT64_MAX are written as negative numbers and u64 casts
    // them back: 2^64 - 1 is stored as -1 and reads as 2^64 - 1 again.
    out_ += std::to_string(static_cast<std::int64_t>(value));
  }
  // Unquoted, NULL is an absent element; through add it would be a text of four letters.
  void add_null() {
    separate();
    out_ += "NULL";
  }
  // With nothing added this gives {}, an empty array.
  [[nodiscard]] std::string text() const { return "{" + out_ + "}"; }

 private:
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

// An absent value stays absent and reaches the statement as NULL, which clears a progress column
// or switches a search filter off.
std::optional<std::int64_t> signed_opt(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// Reads NULL as 0; where absence must stay visible, u64_opt is used instead. Both undo the signed
// cast made on writing.
std::uint64_t u64(const pqxx::field& field) {
  return field.is_null() ? 0 : static_cast<std::uint64_t>(field.as<std::int64_t>());
}
std::optional<std::uint64_t> u64_opt(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return static_cast<std::uint64_t>(field.as<std::int64_t>());
}
std::optional<std::string> text_opt(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return field.as<std::string>();
}

MirrorItem item_of(const pqxx::row& row) {
  MirrorItem item;
  item.hub_id = row[0].as<std::string>();
  item.chain_epoch = u64(row[1]);
  item.seq = u64(row[2]);
  item.timestamp_ms = u64(row[3]);
  item.request_id = row[4].as<std::string>();
  item.principal = row[5].as<std::string>();
  item.kind = row[6].as<std::string>();
  item.connector_id = text_opt(row[7]);
  item.agent_id = text_opt(row[8]);
  item.vault_verdict = text_opt(row[9]);
  item.source_ip = text_opt(row[10]);
  // The narrowing loses nothing for rows written by write_batch, whose status was a 16-bit value
  // to begin with.
  if (!row[11].is_null()) item.http_status = static_cast<std::uint16_t>(row[11].as<int>());
  item.has_latency = row[12].as<bool>();
  item.stored_json = row[13].as<std::string>();
  return item;
}

ChainRow chain_of(const pqxx::row& row) {
  ChainRow chain;
  chain.hub_id = row[0].as<std::string>();
  chain.epoch = u64(row[1]);
  chain.registered_ms = u64(row[2]);
  chain.progress.mirrored_last_seq = u64(row[3]);
  chain.progress.sent = u64(row[4]);
  chain.progress.dropped = u64(row[5]);
  chain.progress.dropped_first_ms = u64_opt(row[6]);
  chain.progress.dropped_last_ms = u64_opt(row[7]);
  chain.progress.updated_ms = u64(row[8]);
  chain.ended_ms = u64_opt(row[9]);
  chain.build_sha = row[10].as<std::string>();
  return chain;
}

// Converts a pool call's result into the interface's Result, unwrapping the store's error to the
// plain error inside it. The void case is split off because there is no value to move.
template <class T>
Result<T> as_result(store::StoreResult<T> result) {
  if (!result) return std::unexpected(result.error().error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Escapes LIKE's wildcards so a prefix filter matches literally.
std::string like_prefix(std::string_view prefix) {
  // Backslash is LIKE's default escape character, so it must be escaped as well. The prefix a_b
  // becomes a\_b%, which matches a_bc but not axbc; an empty prefix becomes %, which matches any
  // verdict that is not NULL.
  std::string out;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// One statement for every search: an absent filter is a NULL parameter,
// which the planner folds away for the call at hand.
constexpr const char* kSearchWhere =
    " WHERE ($1 OR has_latency)"
    " AND ($2::text IS NULL OR principal = $2)"
    " AND ($3::text IS NULL OR connector_id = $3)"
    " AND ($4::text IS NULL OR agent_id = $4)"
    " AND ($5::text IS NULL OR request_id = $5)"
    " AND ($6::text IS NULL OR kind = $6)"
    " AND ($7::text IS NULL OR source_ip = $7)"
    " AND ($8::text IS NULL OR vault_verdict LIKE $8)"
    " AND ($9::text IS NULL OR (event_json::jsonb ->> 'install_id') = $9)"
    " AND ($10::integer IS NULL OR http_status = $10)"
    " AND ($11::bigint IS NULL OR timestamp_ms >= $11)"
    " AND ($12::bigint IS NULL OR timestamp_ms <= $12)"
    " AND ($13::text IS NULL OR (day, sk) < ($13, $14::text))"
    " ORDER BY day DESC, sk DESC LIMIT $15";

class PgTraceStore final : public TraceStore {
 public:
  explicit PgTraceStore(std::shared_ptr<store::PgPool> pool) : pool_(std::move(pool)) {}

  std::string describe() const override { return fmt::format("PgTraceStore {{ pool: {} }}", pool_->debug_string()); }
  std::string name() const override { return std::string(kPgTraceStoreName); }
  // No retention period is reported, and nothing in this class deletes rows.
  std::optional<std::uint32_t> retention_days() const override { return std::nullopt; }

  // The handle is the epoch in decimal. It is parsed before the database is touched, so a
  // malformed one fails without creating tables. The parsed epoch is returned only after the
  // commit succeeded.
  Result<std::uint64_t> register_chain(const std::string& hub_id, const std::string& handle,
                                       std::uint64_t registered_ms) override {
    std::uint64_t epoch = 0;
    auto [end, ec] = std::from_chars(handle.data(), handle.data() + handle.size(), epoch);
    // from_chars stops at the first character that is not a digit, so 12x parses as 12 and only
    // the end check rejects it. A sign, a leading space or a number beyond 64 bits is refused too.
    if (ec != std::errc() || end != handle.data() + handle.size() || handle.empty()) {
      return fail(fmt::format("register trace chain: the handle {:?} is not a chain epoch", handle));
    }
    if (auto ready = ensure_schema(); !ready) return std::unexpected(std::move(ready.error()));
    auto registered = as_result(pool_->run("register trace chain", [&](pqxx::connection& conn) {
      // If anything throws before the commit, the transaction's destructor rolls the row back.
      pqxx::work tx(conn);
      // The registering process is the hub whose build the row records.
      tx.exec_params(kRegister, hub_id, static_cast<std::int64_t>(epoch), handle,
                     static_cast<std::int64_t>(registered_ms), std::string(build_info::git_sha()));
      tx.commit();
      return epoch;
    }));
    // The tables may be missing or unusable after all (dropped, or made by
    // someone else): the next registration makes them again.
    if (!registered) forget_schema();
    return registered;
  }

  // Repeating a batch is harmless: rows whose hub, epoch and seq are already stored are skipped,
  // and the stored row wins even if the new one differs. A caller unsure whether a failed call
  // took effect can therefore send the same items again.
  Result<std::uint64_t> write_batch(std::span<const MirrorItem> items) override {
    // Entry n is bound to parameter n + 1 of the insert, so the order here must match the
    // statement's column list.
    std::array<ArrayLiteral, 16> columns;
    // Each item must add exactly one element to all 16 columns, a NULL where it has no value.
    // Skipping one would shift that column, and later rows would take another item's value. With
    // no items the arrays are empty, generate_subscripts yields no rows and nothing is inserted.
    for (const MirrorItem& item : items) {
      columns[0].add(item.hub_id);
      columns[1].add_number(item.chain_epoch);
      columns[2].add_number(item.seq);
      // The day and the sort key are derived from the item, not carried in it. search recomputes
      // both with the same functions for its cursor, so changing either function would put new
      // cursors out of step with rows already stored.
      columns[3].add(utc_day(item.timestamp_ms));
      columns[4].add(mirror_sort_key(item));
      columns[5].add_number(item.timestamp_ms);
      columns[6].add(item.request_id);
      columns[7].add(item.principal);
      columns[8].add(item.kind);
      columns[9].add_opt(item.connector_id);
      columns[10].add_opt(item.agent_id);
      columns[11].add_opt(item.vault_verdict);
      columns[12].add_opt(item.source_ip);
      if (item.http_status) {
        columns[13].add_number(*item.http_status);
      } else {
        columns[13].add_null();
      }
      // PostgreSQL reads t and f as booleans, which saves the literal a method of its own.
      columns[14].add(item.has_latency ? "t" : "f");
      columns[15].add(item.stored_json);
    }
    // One statement is its own transaction: the batch is stored whole or
    // not at all in a single round trip.
    return as_result(pool_->run("write trace batch", [&](pqxx::connection& conn) -> std::uint64_t {
      conn.prepare(kInsertBatchName, kInsertBatch);
      pqxx::nontransaction tx(conn);
      tx.exec_prepared(kInsertBatchName, columns[0].text(), columns[1].text(), columns[2].text(), columns[3].text(),
                     columns[4].text(), columns[5].text(), columns[6].text(), columns[7].text(), columns[8].text(),
                     columns[9].text(), columns[10].text(), columns[11].text(), columns[12].text(),
                     columns[13].text(), columns[14].text(), columns[15].text());
      // Success answers 0 whatever the number of rows inserted or skipped.
      return 0;
    }));
  }

  // The values are totals, not increments, so a repeated call changes nothing and a lost one is
  // made good by the next. The chain must be registered first: without its row the update matches
  // nothing and still succeeds.
  Result<void> record_progress(const std::string& hub_id, std::uint64_t epoch,
                               const MirrorProgress& progress) override {
    return as_result(pool_->run("record trace progress", [&](pqxx::connection& conn) {
      conn.prepare(kProgressName, kProgress);
      pqxx::nontransaction tx(conn);
      tx.exec_prepared(kProgressName, hub_id, static_cast<std::int64_t>(epoch),
                     static_cast<std::int64_t>(progress.mirrored_last_seq), static_cast<std::int64_t>(progress.sent),
                     static_cast<std::int64_t>(progress.dropped), signed_opt(progress.dropped_first_ms),
                     signed_opt(progress.dropped_last_ms), static_cast<std::int64_t>(progress.updated_ms));
    }));
  }

  // Sets only the end time and leaves the progress columns alone. Unlike the progress update, this
  // commit keeps the connection's normal durability.
  Result<void> record_chain_end(const std::string& hub_id, std::uint64_t epoch, std::uint64_t ended_ms) override {
    return as_result(pool_->run("record trace chain end", [&](pqxx::connection& conn) {
      pqxx::work tx(conn);
      tx.exec_params(kChainEnd, hub_id, static_cast<std::int64_t>(epoch), static_cast<std::int64_t>(ended_ms));
      tx.commit();
    }));
  }

  // Returns one page, newest first. Absent filters are passed as NULL, and those present must all
  // match. The install_id filter has no column of its own and is read out of the stored JSON.
  // Unless all_events is set, only events with a latency are returned.
  Result<TraceStorePage> search(const TraceQuery& query, const std::optional<TraceCursor>& cursor,
                                std::uint64_t) override {
    // A limit of 0 becomes 1, so a page can hold at least one row; the paging below needs that.
    std::uint64_t limit = std::clamp<std::uint64_t>(query.limit, 1, kSearchMaxLimit);
    std::optional<std::string> vault;
    // The vault filter matches the start of the verdict, while the other text filters compare
    // whole values.
    if (query.vault) vault = like_prefix(*query.vault);
    std::optional<int> status;
    if (query.status) status = *query.status;
    std::optional<std::string> day;
    std::optional<std::string> sk;
    // The two parts are set together or not at all. The statement tests only the day for NULL and
    // then compares the pair: same day and a smaller sk, or an earlier day. Paging by value keeps
    // its place when newer events arrive between two pages, where an offset would repeat rows.
    if (cursor) {
      day = cursor->day;
      sk = cursor->sk;
    }
    return as_result(pool_->run("search trace store", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      // The arguments are bound by position to $1 through $15 of kSearchWhere, so a new filter
      // must be added at the same place in both.
      pqxx::result rows = tx.exec_params(
          fmt::format("SELECT {} FROM audit_trace_events{}", kEventColumns, kSearchWhere), query.all_events,
          query.principal, query.connector, query.agent, query.request_id, query.kind, query.source_ip, vault,
          query.install_id, status, signed_opt(query.from), signed_opt(query.to), day, sk,
          static_cast<std::int64_t>(limit + 1));
      TraceStorePage page;
      for (const auto& row : rows) {
        // One row more than the limit was requested, to learn whether another page exists. With a
        // limit of 50, a 51st row sets next to the position of the 50th and is itself left for the
        // next page; with 50 rows or fewer, next stays unset.
        if (page.rows.size() == limit) {
          // back() is valid because the limit is at least 1 and the page is full here.
          const MirrorItem& last = page.rows.back();
          page.next = TraceCursor{utc_day(last.timestamp_ms), mirror_sort_key(last)};
          break;
        }
        page.rows.push_back(item_of(row));
      }
      // Counts the rows returned, without the extra one.
      page.scanned = page.rows.size();
      return page;
    }));
  }

  // The statement has no ORDER BY, so callers must not rely on the order of the items. One request
  // may have several events, even from different chains, and an unknown id gives an empty list
  // rather than an error.
  Result<std::vector<MirrorItem>> lookup_request(const std::string& request_id) override {
    return as_result(pool_->run("look up trace request", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      auto rows = tx.exec_params(fmt::format("SELECT {} FROM audit_trace_events WHERE request_id = $1", kEventColumns),
                                 request_id);
      std::vector<MirrorItem> out;
      out.reserve(rows.size());
      for (const auto& row : rows) out.push_back(item_of(row));
      return out;
    }));
  }

  // The latest registrations come first; hub and epoch break ties, so chains registered in the
  // same millisecond keep a stable order.
  Result<std::vector<ChainRow>> list_chains(std::uint64_t limit) override {
    return as_result(pool_->run("list trace chains", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      auto rows = tx.exec_params(
          fmt::format("SELECT {} FROM audit_trace_chains ORDER BY registered_ms DESC, hub_id, epoch LIMIT $1",
                      kChainColumns),
          static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
      std::vector<ChainRow> out;
      out.reserve(rows.size());
      for (const auto& row : rows) out.push_back(chain_of(row));
      return out;
    }));
  }

 private:
  // The tables are made by the first registration, so a database that
  // refuses them fails the registration (and its retries), not start-up.
  Result<void> ensure_schema() {
    // Held while the tables are being created, so concurrent registrations wait for the first one
    // instead of running the script as well.
    std::lock_guard lock(schema_mutex_);
    if (schema_ready_) return {};
    auto created = store::exec_schema_locked(*pool_, kSchemaLockKey, kSchema, "create trace store tables");
    if (!created) return std::unexpected(created.error().error());
    // Set only after success; a failed attempt leaves it false, and the next registration tries
    // again.
    schema_ready_ = true;
    return {};
  }

  // Only clears the flag and does not touch the tables. Must not be called with schema_mutex_
  // held, as the mutex is not recursive.
  void forget_schema() {
    std::lock_guard lock(schema_mutex_);
    schema_ready_ = false;
  }

  std::shared_ptr<store::PgPool> pool_;
  std::mutex schema_mutex_;
  bool schema_ready_ = false;  // GUARDED_BY(schema_mutex_)
};

}  // namespace

store::PgPoolOptions trace_store_pool_options() {
  // Three connections beyond the limit on mirror calls in flight, so that many calls using one
  // connection each still leave some free for searches and other calls.
  return store::PgPoolOptions{.max_connections = kMirrorStoreCallsInFlight + 3,
                              .statement_timeout = kTraceStatementTimeout,
                              .call_deadline = kTraceCallDeadline};
}

// Only stores the pool, so the result can be built before the tables exist; they wait for the
// first register_chain.
std::shared_ptr<TraceStore> make_pg_trace_store(std::shared_ptr<store::PgPool> pool) {
  return std::make_shared<PgTraceStore>(std::move(pool));
}

}  // namespace zelm::audit

/*
 * Implements the key-value store on one Postgres table. Namespaces and keys are checked before a
 * connection is taken; single operations then run one statement through pool_->run, while
 * put_batch and put_batch_if share write(), which leases a connection itself and holds a
 * transaction over all its steps. write() locks the expected keys, compares their values and
 * applies the entries only when every one matches. open_postgres_store creates the table before it
 * builds the store.
 */
#include "hub/store/pg_kv.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <pqxx/binarystring>
#include <pqxx/result>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

namespace zelm::store {
namespace {

constexpr const char* kGet = "SELECT v FROM kv WHERE namespace = $1 AND k = $2";
// updated_at is set by hand because its column default applies only to inserts.
constexpr const char* kPut =
    "INSERT INTO kv (namespace, k, v) VALUES ($1, $2, $3) ON CONFLICT (namespace, k) DO UPDATE SET "
    "v = EXCLUDED.v, updated_at = now()";
constexpr const char* kDelete = "DELETE FROM kv WHERE namespace = $1 AND k = $2";
// The row lock also holds off a plain put or remove from another hub, which takes no advisory
// lock.
constexpr const char* kGetLocked = "SELECT v FROM kv WHERE namespace = $1 AND k = $2 FOR UPDATE";
// One lock per expected key for the rest of the transaction; an absent row
// cannot be locked by FOR UPDATE, so the key's name is.
constexpr const char* kLockKey = "SELECT pg_advisory_xact_lock(hashtextextended($1 || '/' || $2, 0))";
// Byte order puts "B" (0x42) before "a" (0x61), which many language collations reverse.
constexpr const char* kScan = "SELECT k, v FROM kv WHERE namespace = $1 ORDER BY k COLLATE \"C\"";

pqxx::binarystring as_bytea(std::string_view bytes) {
  return pqxx::binarystring(bytes.data(), bytes.size());
}

std::string from_bytea(const pqxx::field& field) {
  pqxx::binarystring bytes(field);
  return std::string(bytes.str());
}

// Wraps an error of a helper step under the outer `top` unless it already
// is that step.
StoreError under(StoreError error, std::string_view top) {
  // Keeps the context from appearing twice: an error already headed "apply kv schema" passes
  // unchanged, while "acquire conn for schema" becomes "apply kv schema: acquire conn for schema",
  // followed by its cause.
  if (error.message() == top) return error;
  return std::move(error).context(std::string(top));
}

class PgKv final : public KvStore {
 public:
  explicit PgKv(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

  std::string debug_string() const override {
    return fmt::format("PgKv {{ pool: {} }}", pool_->debug_string());
  }

  // A namespace is just a column value, so this checks the name and creates nothing.
  StoreResult<void> ensure_namespace(std::string_view ns) override { return check_namespace(ns); }

  StoreResult<std::optional<Bytes>> get(std::string_view ns, std::string_view key) override {
    if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
    if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
    return pool_->run("kv get", [&](pqxx::connection& conn) -> std::optional<Bytes> {
      pqxx::nontransaction tx(conn);
      auto rows = tx.exec_params(kGet, std::string(ns), std::string(key));
      // An absent row gives nullopt; a stored empty value gives an empty Bytes, so the two stay
      // distinct.
      if (rows.empty()) return std::nullopt;
      return from_bytea(rows[0][0]);
    });
  }

  StoreResult<void> put(std::string_view ns, std::string_view key, std::string_view value) override {
    if (auto ok = check_namespace(ns); !ok) return ok;
    if (auto ok = check_key(key); !ok) return ok;
    return pool_->run("kv put", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      tx.exec_params(kPut, std::string(ns), std::string(key), as_bytea(value));
    });
  }

  StoreResult<bool> remove(std::string_view ns, std::string_view key) override {
    if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
    if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
    return pool_->run("kv delete", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      return tx.exec_params(kDelete, std::string(ns), std::string(key)).affected_rows() > 0;
    });
  }

  StoreResult<std::vector<KvPair>> scan(std::string_view ns) override {
    if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
    return pool_->run("kv scan", [&](pqxx::connection& conn) {
      pqxx::nontransaction tx(conn);
      auto rows = tx.exec_params(kScan, std::string(ns));
      std::vector<KvPair> pairs;
      pairs.reserve(rows.size());
      for (const auto& row : rows) pairs.push_back(KvPair{row[0].as<std::string>(), from_bytea(row[1])});
      return pairs;
    });
  }

  StoreResult<void> put_batch(std::span<const KvEntry> entries) override {
    // With no expectations write() cannot return false, so the bool carries nothing and only
    // errors are passed on.
    auto done = write({}, entries);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // False means an expectation did not hold and nothing was written; an error means a rejected
  // name or a database failure.
  StoreResult<bool> put_batch_if(std::span<const KvExpect> expect, std::span<const KvEntry> entries) override {
    return write(expect, entries);
  }

 private:
  StoreResult<bool> write(std::span<const KvExpect> expect, std::span<const KvEntry> entries) {
    for (const auto& e : expect) {
      if (auto ok = check_namespace(e.ns); !ok) return std::unexpected(ok.error());
      if (auto ok = check_key(e.key); !ok) return std::unexpected(ok.error());
    }
    for (const auto& entry : entries) {
      if (auto ok = check_namespace(entry.ns); !ok) return std::unexpected(ok.error());
      if (auto ok = check_key(entry.key); !ok) return std::unexpected(ok.error());
    }
    // Locks in one order (namespace, key), so two batches never wait on
    // each other crosswise.
    std::vector<const KvExpect*> order;
    for (const auto& e : expect) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const KvExpect* a, const KvExpect* b) {
      return std::pair(a->ns, a->key) < std::pair(b->ns, b->key);
    });
    // Declared before the transaction, so tx is destroyed and rolled back first, before the lease
    // gives up the connection.
    auto lease = pool_->acquire("begin kv tx");
    if (!lease) return std::unexpected(lease.error());
    // Each step names its own context; the transaction object rolls back
    // whatever was not committed when it goes out of scope.
    std::string_view step = "begin kv tx";
    try {
      pqxx::work tx(lease->get());
      step = "kv put_batch check";
      // All names are locked before any row is read. The locks last until the transaction ends, so
      // a competing batch that expects the same key waits here and then reads what this one
      // committed.
      for (const KvExpect* e : order) tx.exec_params(kLockKey, std::string(e->ns), std::string(e->key));
      for (const KvExpect* e : order) {
        auto rows = tx.exec_params(kGetLocked, std::string(e->ns), std::string(e->key));
        std::optional<Bytes> held;
        if (!rows.empty()) held = from_bytea(rows[0][0]);
        // Presence must agree before values are compared: expecting nullopt matches only an absent
        // row. Returning here rolls back and frees the locks.
        if (held.has_value() != e->value.has_value() || (held && *held != *e->value)) return false;
      }
      step = "kv put_batch row";
      // Entries apply in the given order, so for a repeated key the last one decides: a put
      // followed by an erase leaves no row.
      for (const auto& entry : entries) {
        if (entry.erase) {
          tx.exec_params(kDelete, std::string(entry.ns), std::string(entry.key));
        } else {
          tx.exec_params(kPut, std::string(entry.ns), std::string(entry.key), as_bytea(entry.value));
        }
      }
      // Set before the call so that a connection lost during commit is reported under this step;
      // whether the commit took effect is then unknown.
      step = "commit kv put_batch";
      tx.commit();
    } catch (...) {
      auto error = std::current_exception();
      if (is_broken_connection(error)) lease->detach();
      return std::unexpected(pg_error(error, step));
    }
    return true;
  }

  std::shared_ptr<PgPool> pool_;
};

}  // namespace

StoreResult<std::shared_ptr<KvStore>> open_postgres_store(std::shared_ptr<PgPool> pool) {
  auto applied = exec_schema_locked(*pool, kSchemaLockKey, std::string(kKvSchema), "apply kv schema");
  if (!applied) return std::unexpected(under(std::move(applied.error()), "apply kv schema"));
  return std::make_shared<PgKv>(std::move(pool));
}

StoreResult<void> apply_usage_rollup_schema(PgPool& pool) {
  auto applied = exec_schema_locked(pool, kSchemaLockKey, std::string(kUsageRollupSchema),
                                    "apply usage_rollup schema");
  if (!applied) return std::unexpected(under(std::move(applied.error()), "apply usage_rollup schema"));
  return {};
}

}  // namespace zelm::store

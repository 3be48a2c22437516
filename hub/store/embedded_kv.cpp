/*
 * Implements the key-value store over one open LMDB file, with a table per namespace. Names and
 * keys are checked before a transaction starts. Single puts, batches and conditional batches share
 * `write`, which puts the whole call into one transaction, so either every entry is applied or
 * none is. Reads return copies, so results stay usable after the transaction closes. The store
 * shares ownership of the open file with its other holders.
 */
#include "hub/store/embedded_kv.h"

#include <fmt/format.h>

#include "hub/store/embedded_rows.h"
#include "hub/store/internal/lmdb.h"

namespace zelm::store {
namespace {

using internal::as_val;
using internal::as_view;
using internal::lmdb_error;

class RedbKv final : public KvStore {
 public:
  explicit RedbKv(std::shared_ptr<EmbeddedDb> db) : db_(std::move(db)) {}

  std::string debug_string() const override {
    return fmt::format("RedbKv {{ db: Database {{ path: \"{}\" }} }}", db_->path());
  }

  // Opening a table through a write transaction creates it when missing, and the commit is what
  // makes a new namespace visible to readers.
  StoreResult<void> ensure_namespace(std::string_view ns) override {
    if (auto ok = check_namespace(ns); !ok) return ok;
    auto txn = db_->begin_write("begin write");
    if (!txn) return std::unexpected(txn.error());
    if (auto table = txn->open_table(ns, "open/create table"); !table) {
      return std::unexpected(table.error());
    }
    return txn->commit("commit ensure_namespace");
  }

  StoreResult<std::optional<Bytes>> get(std::string_view ns, std::string_view key) override {
    if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
    if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
    auto table = db_->find_table(ns, "open table");
    if (!table) return std::unexpected(table.error());
    auto txn = db_->begin_read("begin read");
    if (!txn) return std::unexpected(txn.error());
    // Two cases answer none without asking LMDB: a namespace that has no table yet, and a key
    // longer than the limit, which `write` would have refused to store.
    if (!*table || key.size() > db_->max_key_size()) return std::nullopt;
    MDB_val k = as_val(key), v{};
    int rc = mdb_get(txn->get(), **table, &k, &v);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return std::unexpected(lmdb_error(rc, "read row"));
    return Bytes(as_view(v));
  }

  StoreResult<void> put(std::string_view ns, std::string_view key, std::string_view value) override {
    KvEntry entry{ns, key, value};
    // With no expectations to fail, the boolean result carries no information here and is dropped.
    auto done = write({}, std::span<const KvEntry>(&entry, 1), "commit put");
    if (!done) return std::unexpected(done.error());
    return {};
  }

  StoreResult<bool> remove(std::string_view ns, std::string_view key) override {
    if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
    if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
    auto txn = db_->begin_write("begin write");
    if (!txn) return std::unexpected(txn.error());
    auto table = txn->open_table(ns, "open table");
    if (!table) return std::unexpected(table.error());
    bool removed = false;
    // An over-long key cannot be in the table, so the delete is skipped and the answer is false,
    // whereas `write` rejects such a key with an error.
    if (key.size() <= db_->max_key_size()) {
      MDB_val k = as_val(key);
      int rc = mdb_del(txn->get(), *table, &k, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, "remove row"));
      removed = rc == 0;
    }
    if (auto ok = txn->commit("commit delete"); !ok) return std::unexpected(ok.error());
    return removed;
  }

  StoreResult<std::vector<KvPair>> scan(std::string_view ns) override {
    if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
    return scan_embedded_table(*db_, ns,
                               {.begin = "begin read", .open_table = "open table", .iter = "iter", .read = "read row"});
  }

  StoreResult<void> put_batch(std::span<const KvEntry> entries) override {
    auto done = write({}, entries, "commit put_batch");
    if (!done) return std::unexpected(done.error());
    return {};
  }

  StoreResult<bool> put_batch_if(std::span<const KvExpect> expect, std::span<const KvEntry> entries) override {
    return write(expect, entries, "commit put_batch");
  }

 private:
  // put and put_batch: every entry in one write transaction, then one
  // commit; `expect` is read inside that transaction (false: one failed,
  // the transaction is dropped).
  StoreResult<bool> write(std::span<const KvExpect> expect, std::span<const KvEntry> entries,
                          std::string commit_context) {
    // Every name and key is checked before the transaction begins, so a bad last entry is refused
    // without holding up other writers.
    for (const auto& e : expect) {
      if (auto ok = check_namespace(e.ns); !ok) return std::unexpected(ok.error());
      if (auto ok = check_key(e.key); !ok) return std::unexpected(ok.error());
    }
    for (const auto& entry : entries) {
      if (auto ok = check_namespace(entry.ns); !ok) return std::unexpected(ok.error());
      if (auto ok = check_key(entry.key); !ok) return std::unexpected(ok.error());
    }
    auto txn = db_->begin_write("begin write");
    if (!txn) return std::unexpected(txn.error());
    for (const auto& e : expect) {
      auto table = txn->open_table(e.ns, "open table");
      if (!table) return std::unexpected(table.error());
      std::optional<std::string_view> held;
      if (e.key.size() <= db_->max_key_size()) {
        MDB_val k = as_val(e.key), v{};
        int rc = mdb_get(txn->get(), *table, &k, &v);
        if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, "read row"));
        if (rc == 0) held = as_view(v);
      }
      // Every expectation is compared before the first entry is written. An absent row leaves
      // `held` empty, which differs from any expected bytes: if the caller expects "a" and the row
      // holds "b" or is gone, the call answers false and no entry is applied.
      if (held != e.value) return false;
    }
    // Entries apply in order, so a later one for the same key wins: a put of "1" and then of "2"
    // leaves "2", and a put followed by an erase leaves no row.
    for (const auto& entry : entries) {
      auto table = txn->open_table(entry.ns, "open table");
      if (!table) return std::unexpected(table.error());
      // The limit applies to erasing entries too. With a limit of 511 bytes, a 512-byte key fails
      // here, and the entries already written in this transaction are dropped with it.
      if (entry.key.size() > db_->max_key_size()) {
        return std::unexpected(store_error(
            StoreErrorCode::InvalidArgument, "insert row",
            fmt::format("the key is {} bytes; the embedded store holds keys of at most {}",
                        entry.key.size(), db_->max_key_size())));
      }
      MDB_val k = as_val(entry.key), v = as_val(entry.value);
      if (entry.erase) {
        int rc = mdb_del(txn->get(), *table, &k, nullptr);
        // Erasing an absent row counts as done, so the batch goes on.
        if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, "remove row"));
        continue;
      }
      int rc = mdb_put(txn->get(), *table, &k, &v, 0);
      if (rc != 0) return std::unexpected(lmdb_error(rc, "insert row"));
    }
    if (auto ok = txn->commit(std::move(commit_context)); !ok) return std::unexpected(ok.error());
    return true;
  }

  std::shared_ptr<EmbeddedDb> db_;
};

}  // namespace

StoreResult<std::shared_ptr<EmbeddedDb>> open_embedded_db(const std::string& path) {
  return EmbeddedDb::open(path, "open kv store " + path);
}

std::shared_ptr<KvStore> make_embedded_kv(std::shared_ptr<EmbeddedDb> db) {
  return std::make_shared<RedbKv>(std::move(db));
}

StoreResult<std::shared_ptr<KvStore>> open_embedded_store(const std::string& path) {
  auto db = open_embedded_db(path);
  if (!db) return std::unexpected(db.error());
  return make_embedded_kv(std::move(*db));
}

StoreResult<std::vector<std::string>> list_namespaces(EmbeddedDb& db) {
  return db.table_names("begin read", "list tables");
}

}  // namespace zelm::store

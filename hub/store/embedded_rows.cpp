/*
 * Updates one row, or reads a whole table, directly on an open database file. An update keeps the
 * read, the optional redirect, the caller's function and the write in a single write transaction;
 * a scan looks up the table handle first and then walks it with a cursor in one read transaction.
 * Values handed to the callbacks point into LMDB's map, whereas scanned rows are copied out.
 * Leaving an update before its commit aborts the transaction.
 */
#include "hub/store/embedded_rows.h"

#include <fmt/format.h>

#include "hub/store/internal/lmdb.h"

namespace zelm::store {

using internal::as_val;
using internal::as_view;
using internal::lmdb_error;

StoreResult<void> update_embedded_row(EmbeddedDb& db, std::string_view table, std::string_view key,
                                      const RowUpdate& update, const RowUpdateSteps& steps) {
  // An empty RowRedirect tests false, so the overload below skips the redirect step and stays on
  // `key`.
  return update_embedded_row(db, table, key, RowRedirect{}, update, steps);
}

StoreResult<void> update_embedded_row(EmbeddedDb& db, std::string_view table, std::string_view key,
                                      const RowRedirect& redirect, const RowUpdate& update,
                                      const RowUpdateSteps& steps) {
  auto txn = db.begin_write(std::string(steps.begin));
  if (!txn) return std::unexpected(txn.error());
  auto dbi = txn->open_table(table, std::string(steps.open_table));
  if (!dbi) return std::unexpected(dbi.error());
  // The row under `at`, pointing into the map; valid until the next write.
  auto read = [&](std::string_view at) -> StoreResult<std::optional<std::string_view>> {
    // A bad length is reported under the write step's text although it is found while reading.
    // With a limit of 511, lengths 0 and 512 are refused while 1 and 511 pass.
    if (at.empty() || at.size() > db.max_key_size()) {
      return std::unexpected(store_error(
          StoreErrorCode::InvalidArgument, std::string(steps.write),
          fmt::format("the key is {} bytes; the embedded store holds keys of 1 to {}", at.size(), db.max_key_size())));
    }
    MDB_val k = as_val(at), v{};
    int rc = mdb_get(txn->get(), *dbi, &k, &v);
    if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
    if (rc != 0) return std::unexpected(lmdb_error(rc, std::string(steps.read)));
    return std::optional<std::string_view>(as_view(v));
  };
  auto current = read(key);
  if (!current) return std::unexpected(current.error());
  std::optional<std::string> other = redirect ? redirect(*current) : std::nullopt;
  if (other) {
    current = read(*other);
    if (!current) return std::unexpected(current.error());
    // `key` now views the string owned by `other`, which therefore has to live until mdb_put
    // below.
    key = *other;
  }
  // An error here returns without a commit, so a table created above disappears along with the
  // transaction.
  auto next = update(*current);
  if (!next) return std::unexpected(next.error());
  MDB_val k = as_val(key);
  MDB_val nv = as_val(*next);
  int rc = mdb_put(txn->get(), *dbi, &k, &nv, 0);
  if (rc != 0) return std::unexpected(lmdb_error(rc, std::string(steps.write)));
  return txn->commit(std::string(steps.commit));
}

const std::string& embedded_db_path(const EmbeddedDb& db) { return db.path(); }

StoreResult<std::vector<KvPair>> scan_embedded_table(EmbeddedDb& db, std::string_view table,
                                                     const TableScanSteps& steps) {
  // The handle must be found before the read transaction begins, since a transaction does not know
  // handles opened after its start.
  auto dbi = db.find_table(table, std::string(steps.open_table));
  if (!dbi) return std::unexpected(dbi.error());
  auto txn = db.begin_read(std::string(steps.begin));
  if (!txn) return std::unexpected(txn.error());
  std::vector<KvPair> rows;
  if (!*dbi) return rows;
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn->get(), **dbi, &cursor);
  if (rc != 0) return std::unexpected(lmdb_error(rc, std::string(steps.iter)));
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    rows.push_back(KvPair{std::string(as_view(k)), Bytes(as_view(v))});
  }
  // LMDB does not free a cursor together with a read-only transaction, so it is closed before
  // either return. MDB_NOTFOUND is the normal end of the walk, also for an empty table.
  mdb_cursor_close(cursor);
  if (rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, std::string(steps.read)));
  return rows;
}

}  // namespace zelm::store

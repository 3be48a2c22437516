// hub/store/embedded_rows.h: row operations on an embedded store file for
// features that keep their own table and need more than `KvStore` offers:
// a read-modify-write of one row inside one write transaction, and a walk
// of one table that tells a missing table from an empty one.
//
// Each failed step carries the caller's step text as its outermost message
// over the store library's cause, so a feature's errors name its own steps.
// A failed operation leaves the file as it was.
//
// Threads: safe from any thread; every call blocks for one transaction
// (writers one at a time per file, readers never wait). Call through the
// blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/store/kv_store.h"

namespace zelm::store {

class EmbeddedDb;

struct RowUpdateSteps {
  std::string_view begin;       // beginning the write transaction
  std::string_view open_table;  // opening (creating) the table
  std::string_view read;        // reading the current row
  std::string_view write;       // storing the new row
  std::string_view commit;      // committing
};

// Given the stored value (none when the key is absent), answers the value
// to store, or an error that abandons the transaction.
using RowUpdate = std::function<StoreResult<Bytes>(std::optional<std::string_view>)>;

// In one write transaction: opens `table` (creating it), reads the row
// under `key`, hands it to `update` and stores what that answers under
// `key`, then commits. Concurrent updates of one file run one after the
// other, so none is lost. A key longer than db.max_key_size() fails the
// write step (InvalidArgument).
[[nodiscard]] StoreResult<void> update_embedded_row(EmbeddedDb& db, std::string_view table, std::string_view key,
                                                    const RowUpdate& update, const RowUpdateSteps& steps);

// Given the stored value under the first key (none when absent), answers
// another key to update instead, or none to update the first.
using RowRedirect = std::function<std::optional<std::string>(std::optional<std::string_view>)>;

// As above, but `redirect` first sees the row under `key`; when it names
// another key, that row is read, updated and stored instead, in the same
// transaction (so the choice and the write cannot be overtaken).
[[nodiscard]] StoreResult<void> update_embedded_row(EmbeddedDb& db, std::string_view table, std::string_view key,
                                                    const RowRedirect& redirect, const RowUpdate& update,
                                                    const RowUpdateSteps& steps);

struct TableScanSteps {
  std::string_view begin;       // beginning the read transaction
  std::string_view open_table;  // finding the table
  std::string_view iter;        // opening the cursor
  std::string_view read;        // reading a row
};

// The path of the open file, for diagnostic texts.
[[nodiscard]] const std::string& embedded_db_path(const EmbeddedDb& db);

// Every row of `table` in ascending key order, read from one snapshot;
// empty when the file has no such table.
[[nodiscard]] StoreResult<std::vector<KvPair>> scan_embedded_table(EmbeddedDb& db, std::string_view table,
                                                                   const TableScanSteps& steps);

}  // namespace zelm::store

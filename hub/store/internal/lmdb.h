// hub/store/internal/lmdb.h: the LMDB edge of the embedded store.
//
// `EmbeddedDb` is one open store file: an LMDB environment opened with
// MDB_NOSUBDIR (the file is the path itself; LMDB keeps its reader table
// in the sibling "<path>-lock") plus an exclusive, non-blocking flock on
// the data file, so a second process (or a second open in this one) fails
// at once instead of sharing the file. The flock dies with the process, and
// LMDB rebuilds a stale reader table on the next open, so an aborted run
// never blocks the next one.
//
// Table handles: LMDB forbids opening database handles from concurrent
// transactions, so every handle is opened either inside a write
// transaction (which holds `write_mutex_`) or, for a table first met by a
// reader, in a short read transaction under the same mutex. Opened handles
// are cached for the life of the environment; tables are never dropped.
//
// Threads: safe from any thread. A write transaction holds `write_mutex_`
// from begin to commit or abort; read transactions never wait for writers.
#pragma once

#include <lmdb.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/store/store_error.h"

namespace zelm::store {

class EmbeddedDb;

namespace internal {

// A failed LMDB call: `context` over the library's text, with a code that
// matches the return value.
[[nodiscard]] StoreError lmdb_error(int rc, std::string context);

[[nodiscard]] inline MDB_val as_val(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}
[[nodiscard]] inline std::string_view as_view(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

// A transaction that aborts unless committed.
class Txn {
 public:
  Txn() = default;
  explicit Txn(MDB_txn* txn) : txn_(txn) {}
  Txn(Txn&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)) {}
  Txn& operator=(Txn&& other) noexcept;
  ~Txn();

  [[nodiscard]] MDB_txn* get() const { return txn_; }
  [[nodiscard]] StoreResult<void> commit(std::string context);

 private:
  MDB_txn* txn_ = nullptr;
};

// A read transaction of one EmbeddedDb. Destroyed, it is reset (it pins
// no snapshot any more) and kept by the store for a later begin_read(),
// which renews it: a read then costs no allocation of LMDB's transaction
// block (a few KiB with the store's table limit).
class ReadTxn {
 public:
  ReadTxn(MDB_txn* txn, EmbeddedDb* db) : txn_(txn), db_(db) {}
  ReadTxn(ReadTxn&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)), db_(other.db_) {}
  ReadTxn& operator=(ReadTxn&&) = delete;
  ~ReadTxn();

  [[nodiscard]] MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_;
  EmbeddedDb* db_;
};

// A write transaction of one EmbeddedDb. Holds the store's write mutex
// until it is committed or destroyed.
class WriteTxn {
 public:
  WriteTxn(std::unique_lock<std::mutex> lock, Txn txn, EmbeddedDb* db)
      : lock_(std::move(lock)), txn_(std::move(txn)), db_(db) {}

  [[nodiscard]] MDB_txn* get() const { return txn_.get(); }
  // Opens table `name`, creating it when missing. Error context `context`.
  [[nodiscard]] StoreResult<MDB_dbi> open_table(std::string_view name, std::string context);
  // Commits; tables created here become known to readers only now.
  [[nodiscard]] StoreResult<void> commit(std::string context);

 private:
  std::unique_lock<std::mutex> lock_;
  Txn txn_;
  EmbeddedDb* db_;
  std::vector<std::pair<std::string, MDB_dbi>> opened_;
};

}  // namespace internal

class EmbeddedDb {
 public:
  // Opens (creating when missing) the store file at `path`. The parent
  // directory is created first ("mkdir -p {parent}"); any failure of the
  // open itself carries `open_context`.
  [[nodiscard]] static StoreResult<std::shared_ptr<EmbeddedDb>> open(const std::string& path,
                                                                     std::string open_context);
  ~EmbeddedDb();
  EmbeddedDb(const EmbeddedDb&) = delete;
  EmbeddedDb& operator=(const EmbeddedDb&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::size_t max_key_size() const { return max_key_size_; }

  // A read transaction seeing the last committed state.
  [[nodiscard]] StoreResult<internal::ReadTxn> begin_read(std::string context);
  // A write transaction; waits for the previous writer to finish.
  [[nodiscard]] StoreResult<internal::WriteTxn> begin_write(std::string context);
  // The handle of an existing table, or nullopt when the file has no such
  // table. REQUIRES: called before the read transaction that uses it begins.
  [[nodiscard]] StoreResult<std::optional<MDB_dbi>> find_table(std::string_view name,
                                                               std::string context);
  // Every table name of the file, in byte order.
  [[nodiscard]] StoreResult<std::vector<std::string>> table_names(std::string begin_context,
                                                                  std::string list_context);

 private:
  friend class internal::WriteTxn;
  friend class internal::ReadTxn;
  EmbeddedDb() = default;

  // Takes back a finished read transaction: reset and kept while fewer
  // than kIdleReaders wait, else freed.
  void give_back(MDB_txn* txn);

  [[nodiscard]] std::optional<MDB_dbi> cached(std::string_view name) const;
  void remember(const std::string& name, MDB_dbi dbi);

  std::string path_;
  MDB_env* env_ = nullptr;
  int lock_fd_ = -1;
  std::size_t max_key_size_ = 0;
  std::mutex write_mutex_;
  mutable std::mutex tables_mutex_;
  std::map<std::string, MDB_dbi, std::less<>> tables_;  // GUARDED_BY(tables_mutex_)
  // Reset read transactions waiting to be renewed; each holds a slot of
  // LMDB's reader table (126 by default), so only a few are kept.
  static constexpr std::size_t kIdleReaders = 8;
  std::mutex readers_mutex_;
  std::vector<MDB_txn*> idle_readers_;  // GUARDED_BY(readers_mutex_)
};

}  // namespace zelm::store

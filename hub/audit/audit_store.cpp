/*
 * Keeps audit events, segments, federated copies and a few named numbers in the tables of one LMDB
 * file, which a single open handle owns through a file lock. Reads go through a Reader, a snapshot
 * whose returned views point into the mapped file and die with it. Writes go through a Writer,
 * which holds the store's write mutex from begin_write until commit or destruction and discards
 * its changes unless committed. A commit alone may not survive a system crash until sync or a
 * later commit flushes it. Readers and Writers keep a plain pointer to the store, so the store
 * must outlive them.
 */
#include "hub/audit/audit_store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs/fs.h"

namespace zelm::audit {
namespace {

// Virtual address space reserved for the file; the file itself grows as
// events are written.
constexpr std::size_t kMapSize = std::size_t{64} << 30;
// open() uses five of these; opening a named table beyond the eighth would fail until this is
// raised.
constexpr MDB_dbi kMaxTables = 8;

// Only codes that mean a damaged or foreign file become Corrupt; the rest, such as a full map or
// an I/O error, become Store. LMDB also returns plain errno values, which mdb_strerror turns into
// text as well.
AuditError lmdb_error(int rc, std::string_view context) {
  AuditErrorCode code = (rc == MDB_CORRUPTED || rc == MDB_INVALID || rc == MDB_PAGE_NOTFOUND)
                            ? AuditErrorCode::Corrupt
                            : AuditErrorCode::Store;
  return audit_error(code, std::string(context), mdb_strerror(rc));
}

// LMDB's struct wants a non-const pointer, but keys and values passed in this way are only read.
// The bytes must stay alive until the call returns.
MDB_val as_val(std::string_view bytes) { return MDB_val{bytes.size(), const_cast<char*>(bytes.data())}; }
std::string_view as_view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// The result points at `key` itself, so the variable must outlive its use; the non-const reference
// keeps temporaries out. The bytes are in native order, as MDB_INTEGERKEY requires.
MDB_val u64_val(std::uint64_t& key) { return MDB_val{sizeof key, &key}; }

// Copies with memcpy because LMDB does not promise 8-byte alignment. A value of another size reads
// as 0, so a caller that must tell this from a real 0 has to check the size first.
std::uint64_t u64_of(const MDB_val& v) {
  std::uint64_t out = 0;
  if (v.mv_size == sizeof out) std::memcpy(&out, v.mv_data, sizeof out);
  return out;
}

// A cursor that closes itself.
class Cursor {
 public:
  // The constructor reports through `rc`; when that is not 0 there is no cursor and get() must not
  // be called.
  Cursor(MDB_txn* txn, MDB_dbi dbi, int* rc) { *rc = mdb_cursor_open(txn, dbi, &cursor_); }
  ~Cursor() {
    if (cursor_ != nullptr) mdb_cursor_close(cursor_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  int get(MDB_val* key, MDB_val* value, MDB_cursor_op op) { return mdb_cursor_get(cursor_, key, value, op); }

 private:
  MDB_cursor* cursor_ = nullptr;
};

// Reads the entry at one end of a table, chosen by `op` (MDB_FIRST or MDB_LAST); an empty table
// gives nullopt, not an error. The returned view stays valid after the cursor closes, because it
// belongs to the transaction.
AuditResult<std::optional<std::pair<std::uint64_t, std::string_view>>> edge_event(MDB_txn* txn, MDB_dbi dbi,
                                                                                    MDB_cursor_op op,
                                                                                    std::string_view context) {
  int rc = 0;
  Cursor cursor(txn, dbi, &rc);
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  MDB_val key{}, value{};
  rc = cursor.get(&key, &value, op);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return std::pair{u64_of(key), as_view(value)};
}

}  // namespace

// Every early return drops `store`, whose destructor closes whatever was opened so far, so the
// failure paths need no cleanup of their own.
AuditResult<std::shared_ptr<AuditStore>> AuditStore::open(const std::string& path) {
  std::shared_ptr<AuditStore> store(new AuditStore());
  store->path_ = path;
  const std::string open_context = "open " + path;
  // The lock is taken on the database file before LMDB opens it. On a first start this creates an
  // empty file, which LMDB then sets up as a new database.
  store->lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (store->lock_fd_ < 0) {
    return std::unexpected(audit_error(AuditErrorCode::Store, open_context, fs::os_error_text(errno)));
  }
  // flock belongs to the open file description, so a second open() in the same process is refused
  // just like one from another process. LOCK_NB makes it fail at once instead of waiting.
  if (::flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string cause = err == EWOULDBLOCK ? "the audit store is held by another process (or another open handle)"
                                           : fs::os_error_text(err);
    return std::unexpected(audit_error(AuditErrorCode::Store, open_context, cause));
  }
  int rc = mdb_env_create(&store->env_);
  // The table limit must be set after the environment is created and before it is opened.
  if (rc == 0) rc = mdb_env_set_maxdbs(store->env_, kMaxTables);
  if (rc == 0) rc = mdb_env_set_mapsize(store->env_, kMapSize);
  // MDB_NOSUBDIR makes `path` the data file itself. MDB_NOTLS ties a read slot to its transaction
  // and not to the thread, so one thread can hold several Readers. MDB_NOMETASYNC leaves the last
  // commit's meta page unflushed: a system crash may undo that commit but does not damage the
  // file.
  if (rc == 0) rc = mdb_env_open(store->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC, 0600);
  if (rc != 0) return std::unexpected(lmdb_error(rc, open_context));

  // Declared after `store`, so on an early return the transaction is aborted before the
  // environment is closed.
  auto writer = store->begin_write("init write tx");
  if (!writer) return std::unexpected(std::move(writer.error()));
  struct TableSpec {
    std::string_view name;
    unsigned flags;
    unsigned* dbi;
    std::string_view context;
  };
  // Events and segments are ordered by number through MDB_INTEGERKEY; the other tables have text
  // keys in byte order.
  const TableSpec tables[] = {
      {kEventsTable, MDB_INTEGERKEY, &store->events_, "open events table"},
      {kSegmentsTable, MDB_INTEGERKEY, &store->segments_, "open segments table"},
      {kFederatedEventsTable, 0, &store->fed_events_, "open federated_events table"},
      {kFederatedSegmentsTable, 0, &store->fed_segments_, "open federated_segments table"},
      {kMetaTable, 0, &store->meta_, "open meta table"},
  };
  for (const TableSpec& t : tables) {
    // LMDB needs a terminated C string, which a string_view does not guarantee.
    std::string name(t.name);
    rc = mdb_dbi_open(writer->txn_, name.c_str(), MDB_CREATE | t.flags, t.dbi);
    if (rc != 0) return std::unexpected(lmdb_error(rc, t.context));
  }
  // Table handles opened in a transaction can be used by later ones only after it commits; an
  // abort would close them again.
  if (auto done = writer->commit("commit init"); !done) return std::unexpected(std::move(done.error()));
  return store;
}

// The environment is closed first and the lock given up last, so another opener cannot get the
// lock while LMDB still has the file open here.
AuditStore::~AuditStore() {
  if (env_ != nullptr) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Flushes what MDB_NOMETASYNC leaves pending, so commits made before this call survive a system
// crash once it succeeds.
AuditResult<void> AuditStore::sync(std::string_view context) {
  int rc = mdb_env_sync(env_, 1);
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return {};
}

// The Reader sees the data as of this moment, whatever is committed later. While it lives, LMDB
// cannot reuse the pages it may still read, so a long-held Reader makes the file grow under
// writes.
AuditResult<AuditStore::Reader> AuditStore::begin_read(std::string context) const {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return Reader(this, txn);
}

// Waits until the previous Writer has committed or is gone. A thread that still holds a Writer
// must not call this again, as it would wait for itself; child() is the way to nest. If the
// transaction cannot begin, the lock is released on return.
AuditResult<AuditStore::Writer> AuditStore::begin_write(std::string context) {
  std::unique_lock lock(write_mutex_);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return Writer(this, txn, std::move(lock));
}

// ---- Reader --------------------------------------------------------------------

AuditStore::Reader::Reader(Reader&& other) noexcept
    : store_(other.store_), txn_(std::exchange(other.txn_, nullptr)) {}

// A moved-from Reader has a null transaction and ends nothing. Otherwise this ends the snapshot
// and every view taken from it becomes invalid.
AuditStore::Reader::~Reader() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

AuditResult<std::optional<std::string_view>> AuditStore::Reader::event(std::uint64_t seq,
                                                                        std::string_view context) const {
  MDB_val key = u64_val(seq);
  MDB_val value{};
  int rc = mdb_get(txn_, store_->events_, &key, &value);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return as_view(value);
}

AuditResult<std::optional<std::pair<std::uint64_t, std::string_view>>> AuditStore::Reader::first_event(
    std::string_view context) const {
  return edge_event(txn_, store_->events_, MDB_FIRST, context);
}

AuditResult<std::optional<std::pair<std::uint64_t, std::string_view>>> AuditStore::Reader::last_event(
    std::string_view context) const {
  return edge_event(txn_, store_->events_, MDB_LAST, context);
}

// Visits the keys from `from` to `to`, both included, in ascending order. With keys 3, 5 and 8 and
// the range 4 to 7, MDB_SET_RANGE lands on 5, which is visited, and then 8 ends the walk. Gaps are
// no error, and a range with `from` above `to` visits nothing. The table must have integer keys.
AuditResult<void> AuditStore::Reader::walk_u64(unsigned dbi, std::uint64_t from, std::uint64_t to,
                                               const EventVisitor& fn, std::string_view start_context,
                                               std::string_view entry_context) const {
  int rc = 0;
  Cursor cursor(txn_, dbi, &rc);
  if (rc != 0) return std::unexpected(lmdb_error(rc, start_context));
  std::uint64_t start = from;
  MDB_val key = u64_val(start);
  MDB_val value{};
  rc = cursor.get(&key, &value, MDB_SET_RANGE);
  while (rc == 0) {
    std::uint64_t seq = u64_of(key);
    // A visitor that answers false ends the walk early, and that counts as success.
    if (seq > to || !fn(seq, as_view(value))) return {};
    rc = cursor.get(&key, &value, MDB_NEXT);
  }
  // Running past the last key is the normal end; any other code is a read error.
  if (rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, entry_context));
  return {};
}

AuditResult<void> AuditStore::Reader::for_each_event(std::uint64_t from, std::uint64_t to, const EventVisitor& fn,
                                                     std::string_view start_context,
                                                     std::string_view entry_context) const {
  return walk_u64(store_->events_, from, to, fn, start_context, entry_context);
}

AuditResult<void> AuditStore::Reader::for_each_segment(const EventVisitor& fn, std::string_view start_context,
                                                       std::string_view entry_context) const {
  return walk_u64(store_->segments_, 0, UINT64_MAX, fn, start_context, entry_context);
}

// Keys come in byte order, so "10" is visited before "9".
AuditResult<void> AuditStore::Reader::for_each_key(TextTable table, const KeyVisitor& fn,
                                                   std::string_view start_context,
                                                   std::string_view entry_context) const {
  MDB_dbi dbi = table == TextTable::FederatedEvents ? store_->fed_events_ : store_->fed_segments_;
  int rc = 0;
  Cursor cursor(txn_, dbi, &rc);
  if (rc != 0) return std::unexpected(lmdb_error(rc, start_context));
  MDB_val key{}, value{};
  for (rc = cursor.get(&key, &value, MDB_FIRST); rc == 0; rc = cursor.get(&key, &value, MDB_NEXT)) {
    if (!fn(as_view(key))) return {};
  }
  if (rc != MDB_NOTFOUND) return std::unexpected(lmdb_error(rc, entry_context));
  return {};
}

AuditResult<std::optional<std::uint64_t>> AuditStore::Reader::meta(std::string_view name,
                                                                    std::string_view context) const {
  MDB_val key = as_val(name);
  MDB_val value{};
  int rc = mdb_get(txn_, store_->meta_, &key, &value);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  // Checked here because u64_of would turn a value of the wrong size into 0, which could pass for
  // a stored number.
  if (value.mv_size != sizeof(std::uint64_t)) {
    return std::unexpected(audit_error(AuditErrorCode::Corrupt, std::string(context),
                                       "meta value is not an 8-byte number"));
  }
  return u64_of(value);
}

// ---- Writer --------------------------------------------------------------------

AuditStore::Writer::Writer(Writer&& other) noexcept
    : store_(other.store_), txn_(std::exchange(other.txn_, nullptr)), lock_(std::move(other.lock_)) {}

// Aborts an uncommitted transaction. The body runs before `lock_` is destroyed, so the next Writer
// starts only after LMDB has let go of this one.
AuditStore::Writer::~Writer() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

AuditResult<void> AuditStore::Writer::put(unsigned dbi, std::string_view key, std::string_view value,
                                          std::string_view context, unsigned flags) {
  MDB_val k = as_val(key);
  MDB_val v = as_val(value);
  int rc = mdb_put(txn_, dbi, &k, &v, flags);
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return {};
}

AuditResult<void> AuditStore::Writer::put_event(std::uint64_t seq, std::string_view bytes,
                                                std::string_view context) {
  return put(store_->events_, std::string_view(reinterpret_cast<const char*>(&seq), sizeof seq), bytes, context);
}

// MDB_APPEND writes at the end of the table without searching for the place, so `seq` must be
// greater than every stored key: after 41, 42 is accepted, while 41 or 40 fails with a key-exists
// error.
AuditResult<void> AuditStore::Writer::append_event(std::uint64_t seq, std::string_view bytes,
                                                   std::string_view context) {
  return put(store_->events_, std::string_view(reinterpret_cast<const char*>(&seq), sizeof seq), bytes, context,
             MDB_APPEND);
}

AuditResult<void> AuditStore::Writer::put_segment(std::uint64_t id, std::string_view bytes,
                                                  std::string_view context) {
  return put(store_->segments_, std::string_view(reinterpret_cast<const char*>(&id), sizeof id), bytes, context);
}

// Stores the number as 8 raw bytes in native order, the size Reader::meta insists on.
AuditResult<void> AuditStore::Writer::put_meta(std::string_view key, std::uint64_t value,
                                               std::string_view context) {
  return put(store_->meta_, key, std::string_view(reinterpret_cast<const char*>(&value), sizeof value), context);
}

AuditResult<void> AuditStore::Writer::put_text(TextTable table, std::string_view key, std::string_view value,
                                               std::string_view context) {
  MDB_dbi dbi = table == TextTable::FederatedEvents ? store_->fed_events_ : store_->fed_segments_;
  return put(dbi, key, value, context);
}

// Sees this transaction's own uncommitted writes. It answers a copy because a later write in the
// same transaction may change the page a view would point into.
AuditResult<std::optional<std::string>> AuditStore::Writer::get_text(TextTable table, std::string_view key,
                                                                     std::string_view context) const {
  MDB_dbi dbi = table == TextTable::FederatedEvents ? store_->fed_events_ : store_->fed_segments_;
  MDB_val k = as_val(key);
  MDB_val value{};
  int rc = mdb_get(txn_, dbi, &k, &value);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return std::string(as_view(value));
}

// Starts a nested transaction: its commit merges into this Writer, its abort undoes only its own
// changes, and nothing reaches the file before the outermost commit. This Writer must not be used
// until the child has ended. The child gets an empty lock because the outermost Writer already
// holds the mutex.
AuditResult<AuditStore::Writer> AuditStore::Writer::child(std::string_view context) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(store_->env_, txn_, 0, &txn);
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return Writer(store_, txn, std::unique_lock<std::mutex>());
}

AuditResult<void> AuditStore::Writer::commit(std::string_view context) {
  // LMDB frees the transaction even when the commit fails, so the pointer is cleared first;
  // otherwise the destructor would abort freed memory.
  int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
  // Lets the next Writer start at once, after success or failure, even if this object lives on. It
  // must not be used for further writes.
  lock_ = {};
  if (rc != 0) return std::unexpected(lmdb_error(rc, context));
  return {};
}

}  // namespace zelm::audit

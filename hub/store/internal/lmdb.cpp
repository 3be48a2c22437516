/*
 * Opens one LMDB file under an exclusive lock and hands out transactions and table handles for it.
 * Writers queue on a mutex that travels inside the write transaction; finished readers are reset
 * and returned to a small idle list for renewal. Table handles opened by a writer stay private to
 * it until its commit succeeds and then enter a shared cache, while a reader that misses the cache
 * opens the handle in a short transaction of its own. Transactions keep a plain pointer to the
 * database, so it must outlive them.
 */
#include "hub/store/internal/lmdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs/fs.h"

namespace zelm::store {
namespace {

// Address space reserved per store file. The file itself grows only as
// data is written; this bounds how large one store may become.
constexpr std::size_t kMapSize = std::size_t{8} << 30;
// Named tables per file; a feature uses a handful.
constexpr MDB_dbi kMaxTables = 128;

inline constexpr std::string_view kLockedText =
    "the store file is in use by another process (exclusive lock held)";
inline constexpr std::string_view kNotRegularText = "not a regular file";

std::string errno_text(int err) { return fs::os_error_text(err); }

// LMDB answers either its own codes (negative) or errno values.
std::string lmdb_text(int rc) { return rc > 0 ? errno_text(rc) : std::string(mdb_strerror(rc)); }

// LMDB's codes are negative and errno values positive, so one switch can hold both. Conditions not
// listed, such as a full map (MDB_MAP_FULL) or too many tables (MDB_DBS_FULL), become Backend.
StoreErrorCode code_of(int rc) {
  switch (rc) {
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INCOMPATIBLE:
      return StoreErrorCode::Corrupt;
    case MDB_BAD_VALSIZE:
      return StoreErrorCode::InvalidArgument;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EIO:
    case ENOENT:
    case EISDIR:
      return StoreErrorCode::Io;
    case EAGAIN:
      return StoreErrorCode::Locked;
    default:
      return StoreErrorCode::Backend;
  }
}

}  // namespace

namespace internal {

StoreError lmdb_error(int rc, std::string context) {
  return store_error(code_of(rc), std::move(context), lmdb_text(rc));
}

// Aborts the transaction held so far before taking over the other. Without the self check, a move
// onto itself would abort the transaction and then keep the freed pointer.
Txn& Txn::operator=(Txn&& other) noexcept {
  if (this != &other) {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    txn_ = std::exchange(other.txn_, nullptr);
  }
  return *this;
}

Txn::~Txn() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

StoreResult<void> Txn::commit(std::string context) {
  // mdb_txn_commit frees the transaction whatever its outcome.
  int rc = mdb_txn_commit(std::exchange(txn_, nullptr));
  // `txn_` is already null here, so the destructor does not abort a transaction that the failed
  // commit has freed.
  if (rc != 0) return std::unexpected(lmdb_error(rc, std::move(context)));
  return {};
}

ReadTxn::~ReadTxn() {
  // A moved-from ReadTxn holds null, so a transaction is given back only once.
  if (txn_ != nullptr) db_->give_back(txn_);
}

StoreResult<MDB_dbi> WriteTxn::open_table(std::string_view name, std::string context) {
  if (auto dbi = db_->cached(name)) return *dbi;
  // A table opened earlier in this same transaction is not in the shared cache yet, only in
  // `opened_`.
  for (const auto& [opened_name, dbi] : opened_) {
    if (opened_name == name) return dbi;
  }
  if (name.size() > db_->max_key_size()) {
    return std::unexpected(store_error(
        StoreErrorCode::InvalidArgument, std::move(context),
        fmt::format("the table name is {} bytes; the embedded store holds at most {}", name.size(),
                    db_->max_key_size())));
  }
  // mdb_dbi_open wants a terminated C string, which a string_view does not promise.
  std::string owned(name);
  MDB_dbi dbi = 0;
  int rc = mdb_dbi_open(txn_.get(), owned.c_str(), MDB_CREATE, &dbi);
  if (rc != 0) return std::unexpected(lmdb_error(rc, std::move(context)));
  // LMDB closes a new handle when its transaction aborts, so it is only noted here and not shared
  // before the commit.
  opened_.emplace_back(std::move(owned), dbi);
  return dbi;
}

// New handles are published while the write mutex is still held, so a thread waiting on it finds
// them in the cache. After a failed commit they are forgotten, and the mutex is released in both
// cases.
StoreResult<void> WriteTxn::commit(std::string context) {
  auto done = txn_.commit(std::move(context));
  if (done) {
    for (const auto& [name, dbi] : opened_) db_->remember(name, dbi);
  }
  opened_.clear();
  lock_.unlock();
  return done;
}

}  // namespace internal

StoreResult<std::shared_ptr<EmbeddedDb>> EmbeddedDb::open(const std::string& path,
                                                          std::string open_context) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          store_error(StoreErrorCode::Io, fmt::format("mkdir -p {}", parent.string()), ec.message()));
    }
  }
  auto fail = [&](StoreErrorCode code, std::string cause) {
    return std::unexpected(store_error(code, open_context, std::move(cause)));
  };

  // The private constructor rules out make_shared. From here on an early return destroys `db`,
  // whose destructor copes with a null environment and a descriptor of -1.
  std::shared_ptr<EmbeddedDb> db(new EmbeddedDb());
  db->path_ = path;
  db->lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (db->lock_fd_ < 0) return fail(StoreErrorCode::Io, errno_text(errno));
  struct stat st {};
  if (::fstat(db->lock_fd_, &st) != 0) return fail(StoreErrorCode::Io, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(StoreErrorCode::Io, std::string(kNotRegularText));
  // The lock is taken before LMDB opens the file, so a second opener is turned away before it
  // touches the environment.
  if (::flock(db->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(StoreErrorCode::Locked, std::string(kLockedText));
    return fail(StoreErrorCode::Io, errno_text(errno));
  }

  int rc = mdb_env_create(&db->env_);
  if (rc == 0) rc = mdb_env_set_maxdbs(db->env_, kMaxTables);
  if (rc == 0) rc = mdb_env_set_mapsize(db->env_, kMapSize);
  // MDB_NOTLS ties a reader slot to the transaction instead of the thread. Kept readers depend on
  // this, since one thread may give a transaction back and another renew it, and one thread may
  // hold several.
  if (rc == 0) rc = mdb_env_open(db->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) return fail(code_of(rc), lmdb_text(rc));

  // LMDB maps the file; a file shorter than its own header claims would
  // fault on first access, so a truncated file is refused here.
  MDB_envinfo info{};
  MDB_stat env_stat{};
  mdb_env_info(db->env_, &info);
  mdb_env_stat(db->env_, &env_stat);
  if (::fstat(db->lock_fd_, &st) != 0) return fail(StoreErrorCode::Io, errno_text(errno));
  // Page numbers start at 0, hence the + 1: with a last page of 24 and pages of 4096 bytes, the
  // file needs 25 * 4096 = 102400 bytes. A longer file is accepted.
  auto needed = static_cast<std::uint64_t>(info.me_last_pgno + 1) * env_stat.ms_psize;
  if (static_cast<std::uint64_t>(st.st_size) < needed) {
    return fail(StoreErrorCode::Corrupt,
                fmt::format("the store file is truncated: {} bytes, its header needs {}",
                            st.st_size, needed));
  }
  int dead = 0;
  // Clears reader slots left behind by processes that died, which would otherwise keep old pages
  // from being reused.
  mdb_reader_check(db->env_, &dead);
  db->max_key_size_ = static_cast<std::size_t>(mdb_env_get_maxkeysize(db->env_));
  return db;
}

// The order matters: transactions have to end before their environment closes, and the descriptor
// goes last so that the flock is held until LMDB has let go of the file.
EmbeddedDb::~EmbeddedDb() {
  for (MDB_txn* txn : idle_readers_) mdb_txn_abort(txn);
  if (env_ != nullptr) mdb_env_close(env_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

StoreResult<internal::ReadTxn> EmbeddedDb::begin_read(std::string context) {
  MDB_txn* txn = nullptr;
  {
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      txn = idle_readers_.back();
      idle_readers_.pop_back();
    }
  }
  // Renewed, a kept transaction sees the last commit and every table
  // handle opened since it was reset.
  if (txn != nullptr && mdb_txn_renew(txn) == 0) return internal::ReadTxn(txn, this);
  // A transaction that cannot be renewed is dropped and a new one begun, so a failed renewal alone
  // does not fail the read.
  if (txn != nullptr) mdb_txn_abort(txn);
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return std::unexpected(internal::lmdb_error(rc, std::move(context)));
  return internal::ReadTxn(txn, this);
}

void EmbeddedDb::give_back(MDB_txn* txn) {
  // The reset releases the snapshot at once, so an idle reader does not stop writers from reusing
  // old pages.
  mdb_txn_reset(txn);
  {
    std::lock_guard lock(readers_mutex_);
    if (idle_readers_.size() < kIdleReaders) {
      idle_readers_.push_back(txn);
      return;
    }
  }
  mdb_txn_abort(txn);
}

StoreResult<internal::WriteTxn> EmbeddedDb::begin_write(std::string context) {
  std::unique_lock lock(write_mutex_);
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return std::unexpected(internal::lmdb_error(rc, std::move(context)));
  // WriteTxn declares its lock before its transaction, so an uncommitted one is destroyed in the
  // order abort, then unlock.
  return internal::WriteTxn(std::move(lock), internal::Txn(txn), this);
}

std::optional<MDB_dbi> EmbeddedDb::cached(std::string_view name) const {
  std::lock_guard lock(tables_mutex_);
  auto it = tables_.find(name);
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

void EmbeddedDb::remember(const std::string& name, MDB_dbi dbi) {
  std::lock_guard lock(tables_mutex_);
  tables_.emplace(name, dbi);
}

// Tries the cache first and opens the handle under the write mutex only on a miss. That mutex is
// not recursive, so a thread holding a WriteTxn must not ask for an uncached name here.
StoreResult<std::optional<MDB_dbi>> EmbeddedDb::find_table(std::string_view name,
                                                           std::string context) {
  if (auto dbi = cached(name)) return dbi;
  if (name.size() > max_key_size_) return std::optional<MDB_dbi>();  // cannot exist
  // Opening a handle must not overlap another transaction's open.
  std::lock_guard lock(write_mutex_);
  // Another thread may have opened the table while this one waited for the mutex.
  if (auto dbi = cached(name)) return dbi;
  MDB_txn* raw = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &raw);
  if (rc != 0) return std::unexpected(internal::lmdb_error(rc, context));
  internal::Txn txn(raw);
  std::string owned(name);
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn.get(), owned.c_str(), 0, &dbi);
  // Without MDB_CREATE a missing table stays missing. The miss is not cached, so a table created
  // later is found by the next call.
  if (rc == MDB_NOTFOUND) return std::optional<MDB_dbi>();
  if (rc != 0) return std::unexpected(internal::lmdb_error(rc, context));
  // Committing a read transaction keeps its opened handles for everyone.
  if (auto ok = txn.commit(context); !ok) return std::unexpected(ok.error());
  remember(owned, dbi);
  return std::optional<MDB_dbi>(dbi);
}

StoreResult<std::vector<std::string>> EmbeddedDb::table_names(std::string begin_context,
                                                              std::string list_context) {
  auto txn = begin_read(std::move(begin_context));
  if (!txn) return std::unexpected(txn.error());
  MDB_dbi main = 0;
  // A null name selects LMDB's main database, whose keys are the names of the tables. It is built
  // in and takes no new handle, so the write mutex is not needed.
  int rc = mdb_dbi_open(txn->get(), nullptr, 0, &main);
  MDB_cursor* cursor = nullptr;
  if (rc == 0) rc = mdb_cursor_open(txn->get(), main, &cursor);
  if (rc != 0) return std::unexpected(internal::lmdb_error(rc, list_context));
  std::vector<std::string> names;
  MDB_val key{}, value{};
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    // The key points into the map and is valid only during the transaction, so the name is copied.
    names.emplace_back(internal::as_view(key));
  }
  mdb_cursor_close(cursor);
  // Running past the last key gives MDB_NOTFOUND, and so does a file without tables, which yields
  // an empty list.
  if (rc != MDB_NOTFOUND) return std::unexpected(internal::lmdb_error(rc, list_context));
  return names;
}

}  // namespace zelm::store

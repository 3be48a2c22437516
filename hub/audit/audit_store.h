// hub/audit/audit_store.h: the audit store file (LMDB) and its tables.
//
// The local audit chain lives in one file of its own (the `audit` section's
// store path), not in a KvStore namespace: its tables have unsigned 64-bit
// keys, verification streams it through one cursor, and appends commit many
// events per transaction. Tables (FORMAT.md):
//   events              u64 seq        -> stored event JSON bytes
//   segments            u64 segment id -> sealed segment JSON bytes
//   federated_events    text           -> bytes
//   federated_segments  text           -> bytes
//   meta                text           -> u64 (8 bytes, little-endian)
// u64 keys are 8-byte integer keys in the machine's (little-endian) order.
//
// The file is opened once per process: an exclusive, non-blocking lock on it
// refuses a second holder at once.
//
// Durability: commit() syncs the transaction's pages but not the small root
// record that makes them current; that record reaches the disk with the
// next commit's sync or with sync(). So a transaction is durable once the
// next commit, or a sync() begun after it, has returned. This halves the
// disk flushes per commit; the group-commit writer acknowledges events
// accordingly. A process crash loses nothing committed (the page cache
// survives it); a system crash may undo the last not-yet-synced commit but
// never corrupts the file.
//
// Threads: `AuditStore` is safe from any thread. A `Writer` belongs to the
// thread that began it, and one writer exists at a time (a second
// begin_write waits). A `Reader` sees one committed snapshot and never waits
// for writers; it may move between threads but is used by one at a time.
// Views returned by a Reader stay valid until the Reader ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hub/audit/audit_error.h"

struct MDB_env;
struct MDB_txn;

namespace zelm::audit {

inline constexpr std::string_view kEventsTable = "events";
inline constexpr std::string_view kSegmentsTable = "segments";
inline constexpr std::string_view kFederatedEventsTable = "federated_events";
inline constexpr std::string_view kFederatedSegmentsTable = "federated_segments";
inline constexpr std::string_view kMetaTable = "meta";
inline constexpr std::string_view kChainEpochKey = "chain_epoch";

enum class TextTable : std::uint8_t { FederatedEvents, FederatedSegments };

class AuditStore {
 public:
  class Reader;
  class Writer;

  // Opens or creates the file at `path` and creates the five tables in one
  // write transaction. Errors (Store), outermost first: "open " + path over
  // the cause (also when another holder has the file locked); "init write
  // tx", "open events table", "open segments table", "open
  // federated_events table", "open federated_segments table", "open meta
  // table", "commit init". The parent directory must exist.
  [[nodiscard]] static AuditResult<std::shared_ptr<AuditStore>> open(const std::string& path);

  ~AuditStore();
  AuditStore(const AuditStore&) = delete;
  AuditStore& operator=(const AuditStore&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Flushes every committed transaction to the disk. Only from the thread
  // that stores commits at the time (the audit log serialises them).
  [[nodiscard]] AuditResult<void> sync(std::string_view context);

  // A snapshot of the last commit. Error: `context` over the cause.
  [[nodiscard]] AuditResult<Reader> begin_read(std::string context) const;
  // The write transaction; waits for the previous one to end.
  [[nodiscard]] AuditResult<Writer> begin_write(std::string context);

 private:
  AuditStore() = default;
  friend class Reader;
  friend class Writer;

  std::string path_;
  MDB_env* env_ = nullptr;
  int lock_fd_ = -1;
  unsigned events_ = 0, segments_ = 0, fed_events_ = 0, fed_segments_ = 0, meta_ = 0;
  std::mutex write_mutex_;
};

class AuditStore::Reader {
 public:
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  ~Reader();

  // The bytes under `seq`, or none. Error: `context` over the cause.
  [[nodiscard]] AuditResult<std::optional<std::string_view>> event(std::uint64_t seq, std::string_view context) const;
  // The first / last entry of events, or none when empty.
  [[nodiscard]] AuditResult<std::optional<std::pair<std::uint64_t, std::string_view>>> first_event(
      std::string_view context) const;
  [[nodiscard]] AuditResult<std::optional<std::pair<std::uint64_t, std::string_view>>> last_event(
      std::string_view context) const;

  // Calls fn(seq, bytes) for the events with from <= seq <= to in ascending
  // order until it answers false. One cursor; constant memory.
  // Errors: `start_context` when the walk cannot start, `entry_context` for
  // a failed step.
  using EventVisitor = std::function<bool(std::uint64_t, std::string_view)>;
  [[nodiscard]] AuditResult<void> for_each_event(std::uint64_t from, std::uint64_t to, const EventVisitor& fn,
                                                 std::string_view start_context,
                                                 std::string_view entry_context) const;
  // The same over segments, every entry in key order.
  [[nodiscard]] AuditResult<void> for_each_segment(const EventVisitor& fn, std::string_view start_context,
                                                   std::string_view entry_context) const;
  // Every key of a text table in byte order; fn answers false to stop.
  using KeyVisitor = std::function<bool(std::string_view)>;
  [[nodiscard]] AuditResult<void> for_each_key(TextTable table, const KeyVisitor& fn,
                                               std::string_view start_context,
                                               std::string_view entry_context) const;
  // The value of a meta row, or none.
  [[nodiscard]] AuditResult<std::optional<std::uint64_t>> meta(std::string_view key,
                                                               std::string_view context) const;

 private:
  friend class AuditStore;
  Reader(const AuditStore* store, MDB_txn* txn) : store_(store), txn_(txn) {}
  [[nodiscard]] AuditResult<void> walk_u64(unsigned dbi, std::uint64_t from, std::uint64_t to,
                                           const EventVisitor& fn, std::string_view start_context,
                                           std::string_view entry_context) const;
  const AuditStore* store_;
  MDB_txn* txn_;
};

class AuditStore::Writer {
 public:
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&&) = delete;
  // Aborts unless committed.
  ~Writer();

  // Inserts or replaces. Errors: `context` over the cause. After a failed
  // put the transaction can only be aborted.
  [[nodiscard]] AuditResult<void> put_event(std::uint64_t seq, std::string_view bytes, std::string_view context);
  // Stores an event under a seq above every stored one (the chain's next):
  // the table's last page is filled instead of split in half, and nothing
  // stored is ever replaced. Error: `context` over the cause (a seq not above
  // the last one is refused with LMDB's "MDB_KEYEXIST" text).
  [[nodiscard]] AuditResult<void> append_event(std::uint64_t seq, std::string_view bytes, std::string_view context);
  [[nodiscard]] AuditResult<void> put_segment(std::uint64_t id, std::string_view bytes, std::string_view context);
  [[nodiscard]] AuditResult<void> put_meta(std::string_view key, std::uint64_t value, std::string_view context);
  [[nodiscard]] AuditResult<void> put_text(TextTable table, std::string_view key, std::string_view value,
                                           std::string_view context);
  // The value of a text row as this transaction sees it (its own puts
  // included), or none; a copy, so it outlives later puts. Error: `context`
  // over the cause.
  [[nodiscard]] AuditResult<std::optional<std::string>> get_text(TextTable table, std::string_view key,
                                                                 std::string_view context) const;

  // A nested transaction: its writes join this one on its commit and vanish
  // on its abort, leaving this one usable. Use one child at a time; this
  // writer must not be used while the child lives.
  [[nodiscard]] AuditResult<Writer> child(std::string_view context);

  // Commits (see Durability above for the outermost writer). Error: `context` over the
  // cause; nothing of the transaction is visible then.
  [[nodiscard]] AuditResult<void> commit(std::string_view context);

 private:
  friend class AuditStore;
  Writer(AuditStore* store, MDB_txn* txn, std::unique_lock<std::mutex> lock)
      : store_(store), txn_(txn), lock_(std::move(lock)) {}
  [[nodiscard]] AuditResult<void> put(unsigned dbi, std::string_view key, std::string_view value,
                                      std::string_view context, unsigned flags = 0);
  AuditStore* store_;
  MDB_txn* txn_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zelm::audit

// hub/audit/audit_log.h: the local audit chain and its one append path.
//
// `AuditLog` is built once at start-up (startup.h) and shared by every
// recorder. append() hands an event to the chain's writer thread and
// returns at once; the writer numbers events in arrival order, links each
// to the hash of the one before, and stores many of them per commit (group
// commit). An event's completion runs, with its `seq`, only once its commit
// is durable: when the next commit's disk sync has returned, or, when no
// further events are waiting, after an explicit sync. So an acknowledged
// event is on disk, and under load each commit costs one disk flush.
// Readers may see a committed event shortly before it is acknowledged. A
// failed commit fails every event of that commit, and only those, with
// "audit insert failed" and leaves the chain state as it was (the next event
// reuses the seq). No caller ever waits on the disk itself: io-thread callers
// await the completion (async_append.h), others may block in append_wait().
//
// The hand-off is cheap per event: an append takes the queue lock once and
// wakes the writer only when it sleeps (a busy writer finds the event when
// it next looks); the writer takes the whole queue at once and reuses its
// buffers, so a steady stream of appends allocates nothing for the queue.
//
// After each commit the writer, in chain order: prints the standard-output
// copy when switched on, writes the sidecar files of segments sealed in the
// commit, offers each event to the durable mirror (never waiting; a full
// channel drops the mirror copy), then counts the appends and runs the
// completions.
//
// Sealing (only with a signing key): when an event completes
// `segment_max_records` unsealed events, the writer signs the range, and in
// the same commit stores the `segments` row and a "SegmentBoundary" event
// after it. The two are written together or not at all; a failed seal
// leaves the range open and is retried after the next event, over the then
// larger range, because nothing of it was stored. Once stored, a segment's
// range and signature never change; a sidecar file that could not be
// written is retried after later commits (and at start-up).
//
// Failed appends: the error line "audit insert failed" is written for the
// first failure and then at most once per kFailureLogInterval, with the
// field `count`, the events failed since the previous line (a full disk
// fails every commit, and a line per commit would flood the log while
// telling less). append_health() says whether the last commit failed and
// with which error, and the failures counter, when attached, counts each
// failed event.
//
// Threads: every method is safe from any thread. Completions run on the
// writer thread: they must be short and must not block (post elsewhere).
// A caller that resumes on another thread names a `CompletionTarget`
// instead: the writer then hands that target, once per commit, every
// completion of the commit that named it, in chain order, so a commit of
// many events wakes each waiting thread once rather than once per event.
//
// Inline commits (only with AuditLogOptions::inline_commit): an append
// through append_here_if_idle() that finds the writer parked and no commit
// running becomes the committer, on the calling thread: it stores
// everything queued, its own event last, in one commit and one sync, the
// same steps in the same order as the writer's, and runs the completions
// (or hands each target its batch) on that thread before the call returns.
// Appends from any thread that arrive while it commits only queue (no
// thread is woken for them); when it has let go of the commit it looks
// again and stores them in one more commit of their own, up to
// kInlineRounds commits per call, and what is left then goes to the
// writer. So events in flight on several threads share one commit and one
// sync without a hand-off to the writer and back, and chain order is the
// order in which appends took the queue lock. Inline commits are off while
// the store's syncs are slow: when a recent sync took longer than
// AuditLogOptions::inline_sync_limit (a disk rather than memory or a fast
// device), the calling thread would wait that long with whatever else it
// serves, and the writer commits. The slowest sync is remembered, an
// eighth less for each sync after it, so one quick sync on a disk does not
// let io threads sit through the slow ones that follow. Plain append() never stores inline, so a
// caller that must not block at all keeps using it.
//
// Deferred appends (append_deferred()): for an event no caller waits for.
// It queues without waking the writer for itself: the next commit, the
// writer's or an inline one, takes it along, ahead of the events queued
// after it, so it never costs a commit or a sync of its own while appends
// follow. With nothing else to share a commit with, the writer stores it
// once the oldest deferred event has waited AuditLogOptions::deferred_wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/metrics/metrics.h"
#include "base/time/clock.h"
#include "hub/audit/audit_error.h"
#include "hub/audit/audit_store.h"
#include "hub/audit/event.h"
#include "hub/audit/mirror.h"

namespace zelm::audit {

inline constexpr std::string_view kAuditInsertFailed = "audit insert failed";
inline constexpr std::string_view kAuditSealFailed = "audit seal failed; continuing without seal";
inline constexpr std::string_view kAppendsMetricName = "audit_appends";
inline constexpr std::string_view kAppendsMetricHelp = "Total audit chain appends (including failed ones)";
inline constexpr std::string_view kAppendFailuresMetricName = "audit_append_failures";
inline constexpr std::string_view kAppendFailuresMetricHelp =
    "Total audit events that could not be stored (their calls were answered unrecorded)";
// Least time between two "audit insert failed" lines.
inline constexpr std::chrono::seconds kFailureLogInterval{10};
// File name of the store (and base of sidecar names) when the configured
// path has no usable file name.
inline constexpr std::string_view kDefaultStoreFileName = "audit.redb";

// "<dir>/<file name of store_path>.seg-<id>.seal"; the file name is
// kDefaultStoreFileName when the path has none that is valid UTF-8.
[[nodiscard]] std::string sidecar_file_path(const std::string& store_path, std::uint64_t segment_id);

// Removes the temporary files that a sidecar write interrupted by the
// process's death leaves beside the store: regular files named "." + a
// sidecar name of this store + ".tmp-" and any suffix. Nothing else is
// touched, not even other stores' temporaries in the same directory.
// Answers how many were removed; one that cannot be removed is left for
// the next start. Only for the process that holds the store, before its
// first append (no write of its own can be in flight then).
std::uint64_t remove_stale_sidecar_temporaries(const std::string& store_path);

// The chain position the writer continues from.
struct ChainState {
  ChainHash last_hash{};          // hash of the last stored event; zeros when empty
  std::uint64_t next_seq = 1;
  std::uint64_t next_segment_id = 1;
  std::uint64_t segment_start = 1;  // first seq not yet sealed
  friend bool operator==(const ChainState&, const ChainState&) = default;
};

struct SigningKey {
  crypto::Ed25519Seed seed{};
  std::string pubkey_hex;
};

using AppendResult = AuditResult<std::uint64_t>;
using AppendCallback = std::move_only_function<void(AppendResult)>;

// Runs completions on the thread (or threads) it stands for. The writer
// calls run_elsewhere() with the completions of one commit (or of one
// failure) that named this target, in chain order; each completion is in
// exactly one batch. run_elsewhere() runs on the writer thread (or, after
// an inline commit, on the appending thread) and must not block; it must
// run every completion it was given, once. A target outlives every append
// that named it.
class CompletionTarget {
 public:
  struct Ready {
    AppendCallback done;
    AppendResult result;
  };
  virtual void run_elsewhere(std::vector<Ready> batch) = 0;

 protected:
  ~CompletionTarget() = default;
};

// A test seam: answers true to make the named step fail. Steps: "commit",
// "sign", "seal commit", "sidecar", "sync".
using FaultHook = std::function<bool(std::string_view step)>;

// The longest sync after which an append may still be stored inline.
inline constexpr std::chrono::microseconds kInlineSyncLimit{200};
// Most commits one append_here_if_idle() call runs on its thread.
inline constexpr int kInlineRounds = 4;
// The longest a deferred event waits for another append to share a commit.
inline constexpr std::chrono::milliseconds kDeferredWait{2};

struct AuditLogOptions {
  std::uint64_t segment_max_records = 10000;
  std::optional<SigningKey> signing;
  const time::Clock* clock = &time::system_clock();
  // Print the standard-output copy (the ZELM_AUDIT_STDOUT switch), to `stdout_fd`.
  bool stdout_copy = false;
  int stdout_fd = 1;
  // Most events stored in one commit.
  std::size_t max_batch = 512;
  // Let append_here_if_idle() store a lone event on the calling thread.
  bool inline_commit = false;
  // Inline commits pause while a recent sync took longer than this.
  std::chrono::nanoseconds inline_sync_limit = kInlineSyncLimit;
  // A lone deferred event is stored after this wait.
  std::chrono::nanoseconds deferred_wait = kDeferredWait;
  FaultHook fault;
};

// The state of the append path, as the status report shows it.
struct AppendHealth {
  bool failing = false;          // the last commit (or its sync) failed
  std::uint64_t failures = 0;    // events failed since start
  std::optional<std::string> last_error;  // the latest failure's cause, kept after recovery
};

// A cell filled at most once and read without locking.
template <class T>
class WriteOnce {
 public:
  // False (and no change) when already filled.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or nullptr while unfilled.
  [[nodiscard]] const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

class AuditLog {
 public:
  // Starts the writer thread over `store`, continuing from `state` (which
  // start-up computed by verifying the chain).
  [[nodiscard]] static std::shared_ptr<AuditLog> start(std::shared_ptr<AuditStore> store, ChainState state,
                                                       AuditLogOptions options);
  // Stops the writer after it has stored everything queued.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Queues the event; `done` runs on the writer thread once the event is
  // committed (with its seq) or has failed. Never blocks on the disk. After
  // shutdown() `done` runs at once with a Closed "audit insert failed".
  void append(AuditEvent event, AppendCallback done) { append(std::move(event), std::move(done), nullptr); }
  // The same, but `done` runs through `target` (null: on the writer).
  void append(AuditEvent event, AppendCallback done, CompletionTarget* target);
  // append(), or, with inline commits on and the writer idle, stores the
  // event, with every event queued before it, on this thread (see Inline
  // commits above): the call then blocks for its commits and their syncs,
  // and `done` runs on this thread (through `target` when one is named)
  // before it returns, as do the completions of the other events it
  // stored. For callers that may wait on a quick sync once in a while; a
  // commit failure fails the events of that commit only, as on the writer.
  void append_here_if_idle(AuditEvent event, AppendCallback done, CompletionTarget* target);
  // Queues an event nobody waits for, to be stored with the next commit
  // (see Deferred appends above); `done` runs on the committing thread.
  void append_deferred(AuditEvent event, AppendCallback done);
  // append() and wait for the outcome (stored on this thread when the
  // writer is idle and inline commits are on). Blocks: not for io threads.
  [[nodiscard]] AppendResult append_wait(AuditEvent event);
  // Stores what is queued, then stops the writer. Idempotent; not from a
  // completion.
  void shutdown();

  // The seq the next event will get; committed events are 1..next_seq()-1.
  [[nodiscard]] std::uint64_t next_seq() const { return committed_next_seq_.load(std::memory_order_acquire); }

  [[nodiscard]] const std::shared_ptr<AuditStore>& store() const { return store_; }
  [[nodiscard]] const std::string& store_path() const { return store_->path(); }
  // "<dir>/<store file name>.seg-<id>.seal"
  [[nodiscard]] std::string sidecar_path(std::uint64_t segment_id) const;
  [[nodiscard]] const std::optional<std::string>& pubkey_hex() const { return pubkey_hex_; }
  [[nodiscard]] std::uint64_t segment_max_records() const { return options_.segment_max_records; }

  // Write-once cells, filled by start-up. Each answers false when filled.
  bool set_hub_id(std::string hub_id) { return hub_id_.set(std::move(hub_id)); }
  bool set_chain_epoch(std::uint64_t epoch) { return chain_epoch_.set(epoch); }
  bool set_appends_counter(metrics::Counter* counter) { return appends_.set(counter); }
  bool set_failures_counter(metrics::Counter* counter) { return failures_counter_.set(counter); }
  bool set_per_instance(bool per_instance) { return per_instance_.set(per_instance); }
  bool set_mirror(MirrorHandoff handoff) { return mirror_.set(std::move(handoff)); }

  [[nodiscard]] const std::string* hub_id() const { return hub_id_.get(); }
  [[nodiscard]] std::optional<std::uint64_t> chain_epoch() const;
  [[nodiscard]] bool per_instance() const;
  // True while no mirror hand-off is attached (the chain is local-only).
  [[nodiscard]] bool local_only() const { return mirror_.get() == nullptr; }
  [[nodiscard]] const MirrorHandoff* mirror() const { return mirror_.get(); }
  // Sidecars not yet written (for the status report and tests).
  [[nodiscard]] std::size_t pending_sidecars() const;
  [[nodiscard]] bool stdout_copy() const { return options_.stdout_copy; }
  [[nodiscard]] AppendHealth append_health() const;
  // Queues the sidecar file of a stored segment to be written after the
  // next commit (start-up uses it for segments whose file is missing).
  void add_pending_sidecar(SealedSegment segment);

 private:
  struct Pending {
    AuditEvent event;
    AppendCallback done;
    CompletionTarget* target = nullptr;
    bool deferred = false;
  };
  // An event of a commit that went through, with its caller's completion.
  struct Committed {
    StoredEvent event;
    std::string bytes;
    AppendCallback done;
    CompletionTarget* target = nullptr;
  };

  using Batches = std::vector<std::pair<CompletionTarget*, std::vector<CompletionTarget::Ready>>>;

  AuditLog(std::shared_ptr<AuditStore> store, ChainState state, AuditLogOptions options);
  void append_queued(Pending pending, bool may_store_here);
  // Stores what is queued on this thread, which holds `queue` and `commit`
  // (taken while the writer was parked and no commit ran), runs the
  // completions here once the commit lock is released, and goes on for
  // what arrived meanwhile (see Inline commits).
  void commit_here(std::unique_lock<std::mutex> queue, std::unique_lock<std::mutex> commit);
  void fail_closed(AppendCallback done, CompletionTarget* target);
  void run();
  // Waits until events are queued (or a stop, a sidecar to write, or the
  // sidecar retry time) and moves every queued event into `taken`, which
  // may come back empty. Deferred events alone are taken once the oldest
  // has waited deferred_wait. False: stopping with nothing queued.
  [[nodiscard]] bool take_queue(std::vector<Pending>& taken);
  void wake_writer();
  void process(std::span<Pending> batch);
  [[nodiscard]] AuditResult<void> store_batch(std::span<Pending> batch, ChainState& state,
                                              std::vector<Committed>& committed,
                                              std::vector<SealedSegment>& sealed);
  void try_seal(AuditStore::Writer& txn, ChainState& state, std::vector<SealedSegment>& sealed);
  [[nodiscard]] AuditResult<SealedSegment> seal_in(AuditStore::Writer& txn, ChainState& state);
  void write_sidecars();
  void after_commit(std::vector<Committed>& committed);
  void settle_unacked();
  // Logs the cause once and fails each completion with "audit insert failed".
  template <class Range>
  void fail_each(Range& waiting, AuditError cause);
  // Runs `done` now when it names no target, else keeps it for its
  // target's batch; deliver() hands every kept batch to its target. While
  // `keep_completions_` (an inline commit), every completion is kept, the
  // target-less ones under a null target, and deliver() leaves them for
  // the inline committer to run after it has let go of the commit lock.
  void complete(CompletionTarget* target, AppendCallback& done, AppendResult result);
  void deliver();
  static void run_batches(Batches& batches);
  void offer_to_mirror(std::vector<Committed>& committed);
  [[nodiscard]] bool fault(std::string_view step) const { return options_.fault && options_.fault(step); }
  [[nodiscard]] StoredEvent stamp(AuditEvent& event, const ChainState& state) const;

  std::shared_ptr<AuditStore> store_;
  AuditLogOptions options_;
  std::optional<std::string> pubkey_hex_;
  // Held by whichever thread stores and acknowledges commits: the writer
  // while it works (never while it sleeps), or an inline committer. It
  // guards the chain state and the commit buffers below, and keeps the
  // store's write transactions on one thread at a time. Order: this before
  // queue_mutex_; an appender holding queue_mutex_ only try_locks it.
  std::mutex commit_mutex_;
  ChainState state_;  // GUARDED_BY(commit_mutex_)
  // The last commit, acknowledged once a later commit or a sync has made it
  // durable (audit_store.h, Durability), while `unacked_held_`; and the
  // buffer the next commit fills. Both keep their capacity. An inline
  // commit syncs before it lets go, so it never leaves one held.
  std::vector<Committed> unacked_;  // GUARDED_BY(commit_mutex_)
  bool unacked_held_ = false;       // GUARDED_BY(commit_mutex_)
  std::vector<Committed> filling_;  // GUARDED_BY(commit_mutex_)
  // Completions kept for their targets until the end of the commit.
  Batches batches_;                // GUARDED_BY(commit_mutex_)
  bool keep_completions_ = false;  // GUARDED_BY(commit_mutex_)
  std::atomic<std::uint64_t> committed_next_seq_;

  std::mutex queue_mutex_;
  std::vector<Pending> queue_;  // GUARDED_BY(queue_mutex_)
  bool stopping_ = false;       // GUARDED_BY(queue_mutex_)
  // Set while the writer sleeps (or is about to) for new events; the first
  // append that finds it so clears it and wakes the writer.
  bool writer_parked_ = false;  // GUARDED_BY(queue_mutex_)
  // Set while the writer's sleep ends by itself for deferred events.
  bool writer_timed_ = false;  // GUARDED_BY(queue_mutex_)
  // Set while a thread other than the writer commits: it looks at the
  // queue again before it ends, so appends meanwhile wake nobody.
  bool inline_running_ = false;  // GUARDED_BY(queue_mutex_)
  std::vector<Pending> inline_taken_;  // GUARDED_BY(queue_mutex_); the inline committer's buffer
  // Queued events that are not deferred, and when the oldest deferred one
  // was queued.
  std::size_t queued_awaited_ = 0;                        // GUARDED_BY(queue_mutex_)
  std::chrono::steady_clock::time_point deferred_since_;  // GUARDED_BY(queue_mutex_)
  // The slowest recent sync, in nanoseconds, whoever ran it: each sync
  // stores the larger of its own time and seven eighths of this.
  std::atomic<std::int64_t> last_sync_ns_{0};
  // The writer sleeps on this word until it changes; a wake-up bumps it.
  // A bare futex rather than a condition variable: the writer takes no lock
  // to sleep or to wake, so a hand-off costs one wake and one wait and never
  // a lock hand-over between the two threads.
  std::atomic<std::uint32_t> wake_word_{0};
  std::thread writer_;
  std::once_flag join_once_;

  mutable std::mutex sidecar_mutex_;
  std::vector<SealedSegment> sidecars_;  // GUARDED_BY(sidecar_mutex_); awaiting their file
  bool sidecar_added_ = false;           // GUARDED_BY(sidecar_mutex_)
  time::MonotonicTime sidecar_retry_after_{};  // GUARDED_BY(sidecar_mutex_)

  WriteOnce<std::string> hub_id_;
  WriteOnce<std::uint64_t> chain_epoch_;
  WriteOnce<metrics::Counter*> appends_;
  WriteOnce<metrics::Counter*> failures_counter_;

  // Failed appends (see above). The log spacing is the committer's own.
  std::atomic<bool> failing_{false};
  std::atomic<std::uint64_t> failures_{0};
  std::uint64_t unlogged_failures_ = 0;               // GUARDED_BY(commit_mutex_)
  std::optional<time::MonotonicTime> failure_logged_;  // GUARDED_BY(commit_mutex_)
  mutable std::mutex health_mutex_;
  std::optional<std::string> last_error_;  // GUARDED_BY(health_mutex_)
  WriteOnce<bool> per_instance_;
  WriteOnce<MirrorHandoff> mirror_;
};

}  // namespace zelm::audit

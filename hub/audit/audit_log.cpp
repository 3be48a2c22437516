#include "hub/audit/audit_log.h"

#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>

#include "base/crypto/bytes.h"
#include "base/crypto/hex.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/utf8.h"

namespace zelm::audit {
namespace {

constexpr std::string_view kTarget = "zelm_hub::audit";
constexpr std::string_view kShutDownCause = "the audit log has shut down";
// How often sidecar files that could not be written are tried again while
// no appends arrive.
constexpr auto kSidecarRetryEvery = std::chrono::seconds(1);

std::uint64_t saturating_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

AuditError insert_failed(AuditError cause) { return std::move(cause).context(std::string(kAuditInsertFailed)); }

AuditError injected(std::string_view step) {
  return AuditError(AuditErrorCode::Store, "injected failure at " + std::string(step));
}

// Writes all of `bytes` to `fd`; a failure only loses the copy.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace {

// The directory part of the store path (with its slash, or empty) and the
// file name sidecar names are built on.
std::pair<std::string, std::string_view> sidecar_base(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    name = kDefaultStoreFileName;
  }
  return {std::move(dir), name};
}

// "." name ".seg-" digits ".seal.tmp-" anything: the temporary sibling the
// atomic file write makes for a sidecar of this store.
bool is_sidecar_temporary(std::string_view entry, std::string_view store_name) {
  std::string prefix = "." + std::string(store_name) + ".seg-";
  if (!entry.starts_with(prefix)) return false;
  entry.remove_prefix(prefix.size());
  std::size_t digits = 0;
  while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') ++digits;
  return digits > 0 && entry.substr(digits).starts_with(".seal.tmp-");
}

}  // namespace

std::string sidecar_file_path(const std::string& store_path, std::uint64_t segment_id) {
  auto [dir, name] = sidecar_base(store_path);
  return dir + std::string(name) + ".seg-" + std::to_string(segment_id) + ".seal";
}

std::uint64_t remove_stale_sidecar_temporaries(const std::string& store_path) {
  auto [dir, name] = sidecar_base(store_path);
  std::string listed = dir.empty() ? std::string(".") : dir;
  DIR* listing = ::opendir(listed.c_str());
  if (listing == nullptr) return 0;
  std::uint64_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_sidecar_temporary(entry->d_name, name)) continue;
    std::string path = dir + entry->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

AuditLog::AuditLog(std::shared_ptr<AuditStore> store, ChainState state, AuditLogOptions options)
    : store_(std::move(store)), options_(std::move(options)), state_(state), committed_next_seq_(state.next_seq) {
  if (options_.signing) pubkey_hex_ = options_.signing->pubkey_hex;
  if (options_.max_batch == 0) options_.max_batch = 1;
}

std::shared_ptr<AuditLog> AuditLog::start(std::shared_ptr<AuditStore> store, ChainState state,
                                          AuditLogOptions options) {
  // The last reference may be dropped by a completion on the writer thread
  // itself; the writer cannot join itself, so another thread ends the log.
  std::shared_ptr<AuditLog> log(new AuditLog(std::move(store), state, std::move(options)), [](AuditLog* p) {
    if (p->writer_.get_id() == std::this_thread::get_id()) {
      std::thread([p] { delete p; }).detach();
    } else {
      delete p;
    }
  });
  log->writer_ = std::thread([raw = log.get()] { raw->run(); });
  return log;
}

AuditLog::~AuditLog() { shutdown(); }

void AuditLog::shutdown() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake_writer();
  std::call_once(join_once_, [this] {
    if (writer_.joinable()) writer_.join();
  });
}

void AuditLog::append(AuditEvent event, AppendCallback done, CompletionTarget* target) {
  append_queued(Pending{std::move(event), std::move(done), target, false}, false);
}

void AuditLog::append_here_if_idle(AuditEvent event, AppendCallback done, CompletionTarget* target) {
  append_queued(Pending{std::move(event), std::move(done), target, false}, options_.inline_commit);
}

void AuditLog::append_deferred(AuditEvent event, AppendCallback done) {
  append_queued(Pending{std::move(event), std::move(done), nullptr, true}, false);
}

void AuditLog::append_queued(Pending pending, bool may_store_here) {
  std::unique_lock lock(queue_mutex_);
  if (stopping_) {
    lock.unlock();
    fail_closed(std::move(pending.done), pending.target);
    return;
  }
  const bool deferred = pending.deferred;
  if (!deferred) {
    ++queued_awaited_;
  } else if (queue_.size() == queued_awaited_) {
    deferred_since_ = std::chrono::steady_clock::now();  // the first deferred event queued
  }
  queue_.push_back(std::move(pending));
  // A committer on another thread looks at the queue again before it lets
  // go of the commit, and takes this event or hands it to the writer.
  if (inline_running_) return;
  // Idle: the writer sleeps with nothing left to acknowledge (it syncs
  // before it parks), no commit runs and the syncs are quick. Taken under
  // the queue lock, the commit lock keeps the chain in the order in which
  // appends took the queue lock.
  if (may_store_here && writer_parked_ &&
      last_sync_ns_.load(std::memory_order_relaxed) <= options_.inline_sync_limit.count()) {
    std::unique_lock commit(commit_mutex_, std::try_to_lock);
    if (commit.owns_lock()) {
      commit_here(std::move(lock), std::move(commit));
      return;
    }
  }
  // A deferred event does not end a timed sleep: the writer set its end
  // by the oldest deferred event, or another append wakes it sooner.
  const bool wake = deferred ? writer_parked_ && !writer_timed_ && std::exchange(writer_parked_, false)
                             : std::exchange(writer_parked_, false);
  // Woken after the unlock, the writer does not block on the lock at once.
  lock.unlock();
  if (wake) wake_writer();
}

void AuditLog::fail_closed(AppendCallback done, CompletionTarget* target) {
  AppendResult closed = std::unexpected(
      audit_error(AuditErrorCode::Closed, std::string(kAuditInsertFailed), std::string(kShutDownCause)));
  if (target == nullptr) {
    done(std::move(closed));
    return;
  }
  std::vector<CompletionTarget::Ready> one;
  one.push_back(CompletionTarget::Ready{std::move(done), std::move(closed)});
  target->run_elsewhere(std::move(one));
}

void AuditLog::commit_here(std::unique_lock<std::mutex> queue, std::unique_lock<std::mutex> commit) {
  inline_running_ = true;
  // The buffer swaps places with the queue, as the writer's does.
  std::vector<Pending> taken;
  taken.swap(inline_taken_);
  for (int round = 1;; ++round) {
    taken.swap(queue_);
    queued_awaited_ = 0;
    queue.unlock();
    // The writer's steps for what was queued, then the sync the writer would
    // run on finding nothing behind it: every event is durable before it is
    // acknowledged, and no commit is left for the writer to acknowledge.
    keep_completions_ = true;
    for (std::size_t next = 0; next < taken.size();) {
      const std::size_t n = std::min(taken.size() - next, options_.max_batch);
      process(std::span<Pending>(taken).subspan(next, n));
      next += n;
    }
    settle_unacked();
    keep_completions_ = false;
    Batches ready;
    ready.swap(batches_);
    commit.unlock();
    // Outside the commit lock: a completion may append again, and finds
    // this committer still running, so its event joins the next round.
    run_batches(ready);
    taken.clear();
    queue.lock();
    // Another round for what arrived meanwhile, while the writer still
    // sleeps and the syncs are still quick; at most kInlineRounds, so that
    // this thread's own work does not wait behind a stream of others'.
    if (queue_.empty() || stopping_ || round >= kInlineRounds || !writer_parked_ ||
        last_sync_ns_.load(std::memory_order_relaxed) > options_.inline_sync_limit.count() ||
        !commit.try_lock()) {
      break;
    }
  }
  inline_running_ = false;
  inline_taken_.swap(taken);
  // What is left goes to the writer, unless it is awake and will find it.
  const bool wake = !queue_.empty() && std::exchange(writer_parked_, false);
  queue.unlock();
  if (wake) wake_writer();
}

void AuditLog::run_batches(Batches& batches) {
  for (auto& [target, ready] : batches) {
    if (target != nullptr) {
      target->run_elsewhere(std::move(ready));
      continue;
    }
    for (CompletionTarget::Ready& r : ready) r.done(std::move(r.result));
  }
}

AppendResult AuditLog::append_wait(AuditEvent event) {
  std::promise<AppendResult> promise;
  std::future<AppendResult> future = promise.get_future();
  append_here_if_idle(std::move(event), [&promise](AppendResult result) { promise.set_value(std::move(result)); },
                      nullptr);
  return future.get();
}

std::string AuditLog::sidecar_path(std::uint64_t segment_id) const {
  return sidecar_file_path(store_->path(), segment_id);
}

std::optional<std::uint64_t> AuditLog::chain_epoch() const {
  const std::uint64_t* epoch = chain_epoch_.get();
  return epoch ? std::optional<std::uint64_t>(*epoch) : std::nullopt;
}

bool AuditLog::per_instance() const {
  const bool* flag = per_instance_.get();
  return flag != nullptr && *flag;
}

std::size_t AuditLog::pending_sidecars() const {
  std::lock_guard lock(sidecar_mutex_);
  return sidecars_.size();
}

void AuditLog::add_pending_sidecar(SealedSegment segment) {
  {
    std::lock_guard lock(sidecar_mutex_);
    sidecars_.push_back(std::move(segment));
    sidecar_added_ = true;
  }
  wake_writer();
}

// ---- writer thread ------------------------------------------------------------------

void AuditLog::run() {
  // Events taken from the queue in arrival order; [next, end) not yet
  // stored. The vector swaps places with the queue, so neither reallocates
  // once both have grown to the usual load.
  std::vector<Pending> taken;
  std::size_t next = 0;
  for (;;) {
    if (next == taken.size()) {
      taken.clear();
      next = 0;
      {
        std::lock_guard commit(commit_mutex_);
        if (unacked_held_) {
          bool idle;
          {
            std::lock_guard lock(queue_mutex_);
            idle = queued_awaited_ == 0;
          }
          // Nothing to commit behind the last commit (deferred events may
          // wait a while): flush it explicitly.
          if (idle) settle_unacked();
        }
      }
      // Sleeps without the commit lock, so an inline commit can take it.
      if (!take_queue(taken)) break;
      if (taken.empty()) {
        write_sidecars();
        continue;
      }
    }
    std::size_t n = std::min(taken.size() - next, options_.max_batch);
    {
      std::lock_guard commit(commit_mutex_);
      process(std::span<Pending>(taken).subspan(next, n));
    }
    next += n;
  }
  std::lock_guard commit(commit_mutex_);
  settle_unacked();
  write_sidecars();
}

bool AuditLog::take_queue(std::vector<Pending>& taken) {
  // Looks, sleeps if there is nothing, and looks once more after waking.
  for (int look = 0;; ++look) {
    // Read before the queue is looked at: a wake-up after that changes it,
    // and the wait below then returns at once.
    const std::uint32_t seen = wake_word_.load(std::memory_order_acquire);
    std::optional<std::chrono::nanoseconds> sleep_for;
    {
      std::lock_guard lock(queue_mutex_);
      writer_parked_ = false;
      writer_timed_ = false;
      if (!queue_.empty()) {
        // Only deferred events: they wait for an append to share a commit
        // with, until the oldest has waited deferred_wait.
        const auto waited = std::chrono::steady_clock::now() - deferred_since_;
        if (queued_awaited_ > 0 || stopping_ || waited >= options_.deferred_wait) {
          taken.swap(queue_);
          queued_awaited_ = 0;
          return true;
        }
        sleep_for = options_.deferred_wait - waited;
        writer_timed_ = true;
      } else {
        if (stopping_) return false;
        if (look > 0) return true;  // woken for the sidecars, or their retry time
        if (pending_sidecars() > 0) sleep_for = kSidecarRetryEvery;
      }
      writer_parked_ = true;
    }
    timespec limit{};
    if (sleep_for) {
      const auto ns = std::max<std::int64_t>(sleep_for->count(), 1);
      limit.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      limit.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    // Returns on a wake-up, a changed word, a signal or the timeout.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word_), FUTEX_WAIT_PRIVATE, seen,
              sleep_for ? &limit : nullptr, nullptr, 0);
  }
}

void AuditLog::wake_writer() {
  wake_word_.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void AuditLog::settle_unacked() {
  if (!unacked_held_) return;
  unacked_held_ = false;
  const auto sync_began = std::chrono::steady_clock::now();
  auto synced = fault("sync") ? std::unexpected(injected("sync")) : store_->sync("audit sync");
  const std::int64_t took = std::chrono::nanoseconds(std::chrono::steady_clock::now() - sync_began).count();
  const std::int64_t slowest = last_sync_ns_.load(std::memory_order_relaxed);
  last_sync_ns_.store(std::max(took, slowest - slowest / 8), std::memory_order_relaxed);
  if (!synced) {
    // Committed and visible, but not known to be on disk: report failure.
    fail_each(unacked_, std::move(synced.error()));
  } else {
    after_commit(unacked_);
  }
  unacked_.clear();
}

template <class Range>
void AuditLog::fail_each(Range& waiting, AuditError cause) {
  std::string text = cause.one_line();
  const auto failed = static_cast<std::uint64_t>(std::size(waiting));
  unlogged_failures_ += failed;
  failures_.fetch_add(failed, std::memory_order_relaxed);
  failing_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(health_mutex_);
    last_error_ = text;
  }
  const time::MonotonicTime now = options_.clock->monotonic_now();
  if (!failure_logged_ || now - *failure_logged_ >= kFailureLogInterval) {
    log::error(kTarget, kAuditInsertFailed, {{"error", text}, {"count", unlogged_failures_}});
    failure_logged_ = now;
    unlogged_failures_ = 0;
  }
  AuditError error = insert_failed(std::move(cause));
  metrics::Counter* const* counter = appends_.get();
  metrics::Counter* const* failures = failures_counter_.get();
  for (auto& item : waiting) {
    if (counter) (*counter)->inc();
    if (failures) (*failures)->inc();
    complete(item.target, item.done, std::unexpected(error));
  }
  deliver();
}

AppendHealth AuditLog::append_health() const {
  AppendHealth health;
  health.failing = failing_.load(std::memory_order_acquire);
  health.failures = failures_.load(std::memory_order_relaxed);
  std::lock_guard lock(health_mutex_);
  health.last_error = last_error_;
  return health;
}

void AuditLog::complete(CompletionTarget* target, AppendCallback& done, AppendResult result) {
  if (target == nullptr && !keep_completions_) {
    done(std::move(result));
    return;
  }
  // A commit names few targets (one per io thread): a short search.
  auto batch = std::find_if(batches_.begin(), batches_.end(), [&](const auto& b) { return b.first == target; });
  if (batch == batches_.end()) {
    batches_.emplace_back(target, std::vector<CompletionTarget::Ready>());
    batch = std::prev(batches_.end());
  }
  batch->second.push_back({std::move(done), std::move(result)});
}

void AuditLog::deliver() {
  if (keep_completions_) return;
  for (auto& [target, ready] : batches_) target->run_elsewhere(std::move(ready));
  batches_.clear();
}

StoredEvent AuditLog::stamp(AuditEvent& event, const ChainState& state) const {
  StoredEvent stored;
  stored.seq = state.next_seq;
  stored.timestamp_ms = now_ms(*options_.clock);
  stored.request_id = request_id_hex(event.request_id);
  stored.kind = std::string(kind_text(event.kind));
  stored.prev_hash_hex = hex32(state.last_hash);
  if (const std::string* hub = hub_id_.get()) stored.hub_id = *hub;
  stored.chain_epoch = chain_epoch();
  stored.fields = std::move(event.fields);
  return stored;
}

void AuditLog::process(std::span<Pending> batch) {
  ChainState state = state_;
  filling_.clear();
  filling_.reserve(batch.size());
  std::vector<SealedSegment> sealed;
  auto stored = store_batch(batch, state, filling_, sealed);
  if (!stored) {
    filling_.clear();
    settle_unacked();
    fail_each(batch, std::move(stored.error()));
    return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    filling_[i].done = std::move(batch[i].done);
    filling_[i].target = batch[i].target;
  }
  state_ = state;
  committed_next_seq_.store(state.next_seq, std::memory_order_release);
  if (!sealed.empty()) {
    std::lock_guard lock(sidecar_mutex_);
    for (auto& s : sealed) sidecars_.push_back(std::move(s));
    sidecar_added_ = true;
  }
  // This commit's sync also flushed the previous commit's root record.
  if (unacked_held_) {
    after_commit(unacked_);
    unacked_.clear();
  }
  unacked_.swap(filling_);
  unacked_held_ = true;
}

AuditResult<void> AuditLog::store_batch(std::span<Pending> batch, ChainState& state,
                                        std::vector<Committed>& committed, std::vector<SealedSegment>& sealed) {
  auto txn = store_->begin_write("audit begin_write");
  if (!txn) return std::unexpected(std::move(txn.error()));
  for (Pending& pending : batch) {
    StoredEvent event = stamp(pending.event, state);
    std::string bytes = serialize_event(event);
    if (auto put = txn->append_event(event.seq, bytes, "audit insert"); !put) return std::unexpected(put.error());
    state.last_hash = chain_hash(bytes);
    state.next_seq = saturating_inc(state.next_seq);
    committed.push_back(Committed{std::move(event), std::move(bytes), nullptr, nullptr});
    try_seal(*txn, state, sealed);
  }
  if (fault("commit")) return std::unexpected(injected("commit").context("audit commit"));
  return txn->commit("audit commit");
}

void AuditLog::try_seal(AuditStore::Writer& txn, ChainState& state, std::vector<SealedSegment>& sealed) {
  if (!options_.signing) return;
  std::uint64_t n = state.next_seq > state.segment_start ? state.next_seq - state.segment_start : 0;
  if (n < options_.segment_max_records) return;
  auto segment = seal_in(txn, state);
  if (!segment) {
    log::error(kTarget, kAuditSealFailed, {{"error", segment.error().one_line()}});
    return;
  }
  sealed.push_back(std::move(*segment));
}

AuditResult<SealedSegment> AuditLog::seal_in(AuditStore::Writer& txn, ChainState& state) {
  SealedSegment segment;
  segment.segment_id = state.next_segment_id;
  segment.first_seq = state.segment_start;
  segment.last_seq = state.next_seq - 1;
  segment.last_hash_hex = hex32(state.last_hash);
  std::string message = seal_message(segment.first_seq, segment.last_seq, segment.last_hash_hex);
  auto signature = fault("sign") ? std::unexpected(crypto::CryptoError{crypto::CryptoErrorCode::Backend, "injected"})
                                 : crypto::ed25519_sign(options_.signing->seed, crypto::bytes_of(message));
  if (!signature) {
    return std::unexpected(audit_error(AuditErrorCode::Store, "sign sealed segment", signature.error().message));
  }
  segment.signed_at_ms = now_ms(*options_.clock);
  segment.signature_hex = crypto::hex_encode(*signature);
  segment.pubkey_hex = options_.signing->pubkey_hex;

  StoredEvent boundary;
  boundary.seq = state.next_seq;
  boundary.timestamp_ms = now_ms(*options_.clock);
  boundary.fields.principal = std::string(kHubPrincipal);
  boundary.kind = std::string(kSegmentBoundaryKind);
  boundary.fields.message = boundary_message(segment);
  boundary.prev_hash_hex = segment.last_hash_hex;
  std::string boundary_bytes = serialize_event(boundary);

  // The segment row and its boundary event go in together or not at all.
  auto child = txn.child("segments begin_write");
  if (!child) return std::unexpected(std::move(child.error()));
  if (auto put = child->put_segment(segment.segment_id, encode_sealed_segment(segment), "insert sealed segment");
      !put) {
    return std::unexpected(std::move(put.error()));
  }
  if (auto put = child->append_event(boundary.seq, boundary_bytes, "audit insert"); !put) {
    return std::unexpected(std::move(put.error()));
  }
  if (fault("seal commit")) return std::unexpected(injected("seal commit").context("commit sealed segment"));
  if (auto done = child->commit("commit sealed segment"); !done) return std::unexpected(std::move(done.error()));

  state.last_hash = chain_hash(boundary_bytes);
  state.next_seq = saturating_inc(state.next_seq);
  state.segment_start = state.next_seq;
  state.next_segment_id = saturating_inc(segment.segment_id);
  return segment;
}

void AuditLog::write_sidecars() {
  std::vector<SealedSegment> todo;
  {
    std::lock_guard lock(sidecar_mutex_);
    // After a failure, wait a while before trying again (one ERROR line per
    // attempt), unless a new segment was sealed meanwhile.
    if (!sidecar_added_ && options_.clock->monotonic_now() < sidecar_retry_after_) return;
    sidecar_added_ = false;
    todo.swap(sidecars_);
  }
  std::vector<SealedSegment> failed;
  for (SealedSegment& segment : todo) {
    std::string path = sidecar_path(segment.segment_id);
    auto written = fault("sidecar")
                       ? std::expected<void, fs::FsError>(std::unexpected(fs::FsError{
                             fs::FsErrorCode::Other, "write", path, 0, "injected failure"}))
                       : fs::write_file_atomic(path, encode_sealed_segment(segment), 0644);
    if (!written) {
      log::error(kTarget, kAuditSealFailed,
                 {{"error", "write sealed-segment sidecar " + path + ": " + written.error().detail}});
      failed.push_back(std::move(segment));
    }
  }
  if (failed.empty()) return;
  std::lock_guard lock(sidecar_mutex_);
  sidecar_retry_after_ = options_.clock->monotonic_now() + kSidecarRetryEvery;
  for (auto& s : failed) sidecars_.push_back(std::move(s));
}

void AuditLog::after_commit(std::vector<Committed>& committed) {
  if (options_.stdout_copy) {
    std::string lines;
    for (const Committed& c : committed) lines += stdout_line(c.event);
    write_all(options_.stdout_fd, lines);
  }
  write_sidecars();
  offer_to_mirror(committed);
  if (!committed.empty()) failing_.store(false, std::memory_order_release);
  metrics::Counter* const* counter = appends_.get();
  for (Committed& c : committed) {
    if (counter) (*counter)->inc();
    complete(c.target, c.done, c.event.seq);
  }
  deliver();
}

void AuditLog::offer_to_mirror(std::vector<Committed>& committed) {
  const MirrorHandoff* mirror = mirror_.get();
  if (mirror == nullptr) return;
  std::int64_t now_sec = static_cast<std::int64_t>(now_ms(*options_.clock) / 1000);
  for (Committed& c : committed) {
    std::uint64_t ts = c.event.timestamp_ms;
    OfferResult offered = mirror->channel ? mirror->channel->try_send(mirror_item(c.event, std::move(c.bytes)))
                                          : OfferResult::Gone;
    if (offered == OfferResult::Placed) {
      mirror->stats->queued.fetch_add(1);
    } else {
      record_mirror_drop(*mirror, offered, ts, now_sec);
    }
  }
}

}  // namespace zelm::audit

#include "hub/audit/audit_mirror.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/audit/mpsc_queue.h"

namespace zelm::audit {

// ---- the queue ----------------------------------------------------------------

struct FinishRequest {
  std::uint64_t ended_ms = 0;
  std::shared_ptr<std::promise<void>> reply;
};
using MirrorMessage = std::variant<MirrorItem, FinishRequest>;

// The writer's queue: many producers (the append path, the replay, the
// drain request), the writer its one consumer.
class MirrorQueue final : public MpscQueue<MirrorMessage> {
 public:
  using MpscQueue::MpscQueue;
};

namespace {

// The AuditLog's end of the queue: when the log (its only holder) is gone,
// the queue closes and the writer ends after storing what it holds.
class MirrorSender final : public MirrorChannel {
 public:
  explicit MirrorSender(std::shared_ptr<MirrorQueue> queue) : queue_(std::move(queue)) {}
  ~MirrorSender() override { queue_->close(); }
  OfferResult try_send(MirrorItem&& item) override {
    switch (queue_->try_push(std::move(item))) {
      case MirrorQueue::Pushed::Placed:
        return OfferResult::Placed;
      case MirrorQueue::Pushed::Full:
        return OfferResult::Full;
      case MirrorQueue::Pushed::Closed:
        break;
    }
    return OfferResult::Gone;
  }

 private:
  std::shared_ptr<MirrorQueue> queue_;
};

// Wall-clock whole seconds in ms: the precision of registration and
// progress times.
std::uint64_t wall_seconds_ms(const time::Clock& clock) { return now_ms(clock) / 1000 * 1000; }

struct WriterContext {
  std::shared_ptr<TraceStore> store;
  std::string hub_id;
  std::uint64_t epoch = 0;
  std::shared_ptr<metrics::HubMetrics> metrics;
  std::shared_ptr<MirrorStats> stats;
  const time::Clock* clock = nullptr;
  std::size_t in_flight = kMirrorStoreCallsInFlight;  // 0 counts as 1
};

void add_sent_metric(const WriterContext& w, std::uint64_t n) {
  if (w.metrics && n > 0) w.metrics->audit_mirror_sent.add(n);
}
void add_dropped_metric(const WriterContext& w, std::uint64_t n) {
  if (w.metrics && n > 0) w.metrics->audit_mirror_dropped.add(n);
}

using WriteOutcome = Result<std::uint64_t>;

// How often a writer with batches under way and nothing queued looks
// whether one of them has ended.
constexpr std::chrono::milliseconds kInFlightLook{1};

// The threads that make the store's write_batch calls, one call each at a
// time. With one thread per batch in flight, a store with a connection per
// caller commits that many batches at once, so a commit that waits for the
// database's log flush no longer holds the batches behind it.
class StoreCallers {
 public:
  StoreCallers(std::shared_ptr<TraceStore> store, std::size_t threads) : store_(std::move(store)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  // Waits for the calls under way, then ends the threads.
  ~StoreCallers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  StoreCallers(const StoreCallers&) = delete;
  StoreCallers& operator=(const StoreCallers&) = delete;

  std::future<WriteOutcome> write(std::vector<MirrorItem> items) {
    std::packaged_task<WriteOutcome()> call(
        [store = store_, items = std::move(items)] { return store->write_batch(items); });
    std::future<WriteOutcome> outcome = call.get_future();
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    wake_.notify_one();
    return outcome;
  }

 private:
  void serve() {
    while (true) {
      std::packaged_task<WriteOutcome()> call;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
        if (calls_.empty()) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
    }
  }

  std::shared_ptr<TraceStore> store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<WriteOutcome()>> calls_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;                                 // GUARDED_BY(mutex_)
  std::vector<std::thread> threads_;
};

// One batch handed to the store: what its accounting needs once the call
// has ended.
struct PendingBatch {
  struct Oversize {
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;
    std::uint64_t timestamp_ms = 0;
  };
  std::vector<Oversize> oversize;
  std::uint64_t count = 0;  // items handed to the store
  std::uint64_t first_ms = UINT64_MAX;
  std::uint64_t last_ms = 0;
  std::uint64_t top_seq = 0;
  std::future<WriteOutcome> written;  // valid when count > 0
};

// Writes batches, several at once, and accounts for each batch in the order
// the batches were made, whatever order their calls end in. The counters
// therefore move exactly as if each batch were written after the one
// before it, and a progress record taken after an accounting never covers
// a batch whose call is still under way or one made after it.
class BatchWriter {
 public:
  explicit BatchWriter(const WriterContext& w)
      : w_(w), limit_(std::max<std::size_t>(1, w.in_flight)), callers_(w.store, limit_) {}

  [[nodiscard]] bool in_flight() const { return !pending_.empty(); }

  // Takes the batch (leaving it empty): its oversize items are set aside,
  // the others handed to a store call. Nothing happens for an empty batch.
  void start(std::vector<MirrorItem>& batch) {
    std::vector<MirrorItem> items;
    items.swap(batch);
    if (items.empty()) return;
    PendingBatch pending;
    std::vector<MirrorItem> fitting;
    fitting.reserve(items.size());
    for (MirrorItem& item : items) {
      std::uint64_t bytes = mirror_item_size(item);
      if (bytes > kMirrorItemLimit) {
        pending.oversize.push_back({.seq = item.seq, .bytes = bytes, .timestamp_ms = item.timestamp_ms});
        continue;
      }
      pending.first_ms = std::min(pending.first_ms, item.timestamp_ms);
      pending.last_ms = std::max(pending.last_ms, item.timestamp_ms);
      pending.top_seq = std::max(pending.top_seq, item.seq);
      fitting.push_back(std::move(item));
    }
    pending.count = fitting.size();
    if (!fitting.empty()) pending.written = callers_.write(std::move(fitting));
    pending_.push_back(std::move(pending));
  }

  // Accounts for the oldest batches whose calls have ended, then waits for
  // the oldest until fewer than the limit are under way. Answers whether
  // any batch was accounted for.
  bool make_room() {
    bool any = take_done();
    while (pending_.size() >= limit_) {
      take_oldest();
      any = true;
    }
    return any;
  }
  // Waits for every batch. Answers whether any was accounted for.
  bool take_all() {
    bool any = !pending_.empty();
    while (!pending_.empty()) take_oldest();
    return any;
  }
  // Accounts for the oldest batches whose calls have ended, without
  // waiting. Answers whether any batch was accounted for.
  bool take_done() {
    bool any = false;
    while (!pending_.empty() && (pending_.front().count == 0 ||
                                 pending_.front().written.wait_for(std::chrono::seconds(0)) ==
                                     std::future_status::ready)) {
      take_oldest();
      any = true;
    }
    return any;
  }

 private:
  void take_oldest() {
    PendingBatch pending = std::move(pending_.front());
    pending_.pop_front();
    account(pending);
  }

  void account(PendingBatch& pending) {
    MirrorStats& stats = *w_.stats;
    if (!pending.oversize.empty()) {
      std::uint64_t n = pending.oversize.size();
      std::uint64_t first = UINT64_MAX;
      std::uint64_t last = 0;
      for (const PendingBatch::Oversize& item : pending.oversize) {
        first = std::min(first, item.timestamp_ms);
        last = std::max(last, item.timestamp_ms);
        log::warn(kMirrorTarget, kOversizeWarning, {{"seq", item.seq}, {"bytes", item.bytes}, {"epoch", w_.epoch}});
        stats.set_last_error(fmt::format("event seq {} is {} bytes, over the store's {}-byte item limit", item.seq,
                                         item.bytes, kMirrorItemLimit));
      }
      stats.oversize.fetch_add(n);
      stats.dropped.fetch_add(n);
      stats.note_dropped(first, last);
      add_dropped_metric(w_, n);
    }
    if (pending.count == 0) return;

    WriteOutcome written = pending.written.get();
    const std::uint64_t count = pending.count;
    if (!written) {
      std::string error = written.error().one_line();
      stats.batches_failed.fetch_add(1);
      stats.set_last_error(error);
      stats.dropped.fetch_add(count);
      stats.note_dropped(pending.first_ms, pending.last_ms);
      add_dropped_metric(w_, count);
      log::warn(kMirrorTarget, kBatchWriteFailed, {{"error", error}, {"dropped", count}, {"epoch", w_.epoch}});
      return;
    }
    std::uint64_t unprocessed = *written;
    std::uint64_t stored = count > unprocessed ? count - unprocessed : 0;
    stats.sent.fetch_add(stored);
    if (stored > 0) {
      std::uint64_t seen = stats.max_seq_sent.load();
      while (pending.top_seq > seen && !stats.max_seq_sent.compare_exchange_weak(seen, pending.top_seq)) {
      }
      add_sent_metric(w_, stored);
    }
    if (unprocessed > 0) {
      stats.dropped.fetch_add(unprocessed);
      stats.note_dropped(pending.first_ms, pending.last_ms);
      add_dropped_metric(w_, unprocessed);
      log::warn(kMirrorTarget, kLeftUnprocessed, {{"unprocessed", unprocessed}, {"epoch", w_.epoch}});
    }
  }

  const WriterContext& w_;
  const std::size_t limit_;
  std::deque<PendingBatch> pending_;  // oldest first
  StoreCallers callers_;              // destroyed first: its calls end before pending_ goes
};

// Writes the progress records on a thread of its own, so the writer never
// waits for one. Each record is a snapshot taken after an accounting; when
// several are posted while one is being written, only the newest is written
// next (a record replaces the one before, so the stored record still only
// moves forward).
class ProgressRecorder {
 public:
  explicit ProgressRecorder(const WriterContext& w) : w_(w), thread_([this] { serve(); }) {}
  // Writes what is still posted, then ends the thread.
  ~ProgressRecorder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ProgressRecorder(const ProgressRecorder&) = delete;
  ProgressRecorder& operator=(const ProgressRecorder&) = delete;

  // Posts a snapshot of the counters as they are now.
  void post() {
    MirrorStatsSnapshot s = stats_snapshot(*w_.stats);
    MirrorProgress progress{.dropped_first_ms = s.dropped_first_ms,
                            .dropped_last_ms = s.dropped_last_ms,
                            .mirrored_last_seq = s.max_seq_sent,
                            .updated_ms = wall_seconds_ms(*w_.clock),
                            .sent = s.sent,
                            .dropped = s.dropped};
    {
      std::lock_guard lock(mutex_);
      posted_ = progress;
    }
    changed_.notify_all();
  }
  // Waits until every posted snapshot has been written (or failed).
  void wait_written() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !posted_ && !writing_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || posted_; });
      if (!posted_) return;
      MirrorProgress progress = *posted_;
      posted_.reset();
      writing_ = true;
      lock.unlock();
      auto recorded = w_.store->record_progress(w_.hub_id, w_.epoch, progress);
      if (!recorded) {
        log::debug(kMirrorTarget, kProgressNotRecorded,
                   {{"error", recorded.error().one_line()}, {"epoch", w_.epoch}});
      }
      lock.lock();
      writing_ = false;
      changed_.notify_all();
    }
  }

  const WriterContext& w_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<MirrorProgress> posted_;  // GUARDED_BY(mutex_)
  bool writing_ = false;                  // GUARDED_BY(mutex_)
  bool stopping_ = false;                 // GUARDED_BY(mutex_)
  std::thread thread_;
};

// Hands the batch to the store, and posts progress whenever a batch has
// been accounted for.
void flush(BatchWriter& writer, ProgressRecorder& progress, std::vector<MirrorItem>& batch) {
  writer.start(batch);
  if (writer.make_room()) progress.post();
}

void finish(const WriterContext& w, MirrorQueue& queue, BatchWriter& writer, ProgressRecorder& progress,
            std::vector<MirrorItem>& batch, FinishRequest request) {
  auto take = [&](MirrorMessage& message) {
    if (auto* item = std::get_if<MirrorItem>(&message)) {
      batch.push_back(std::move(*item));
      if (batch.size() == kMirrorBatchSize) {
        writer.start(batch);  // a full batch alone: the last progress record covers it
        writer.make_room();
      }
    }
    // A second drain request is dropped: its waiter sees no answer.
  };
  MirrorMessage message;
  while (queue.try_pop(message) == MirrorQueue::Got::Message) take(message);
  // Closed before the last store calls: every later offer finds the writer
  // gone and is counted as dropped, and every offer placed before the close
  // (a producer may still be filling its cell) is stored below, so no
  // accepted item is left behind unstored and uncounted.
  queue.close();
  while (queue.pop(message, std::nullopt) == MirrorQueue::Got::Message) take(message);
  writer.start(batch);
  writer.take_all();
  progress.post();
  progress.wait_written();  // the chain end comes after the last progress record
  auto ended = w.store->record_chain_end(w.hub_id, w.epoch, request.ended_ms);
  if (!ended) log::warn(kMirrorTarget, kChainEndNotRecorded, {{"error", ended.error().one_line()}, {"epoch", w.epoch}});
  request.reply->set_value();
}

void run_writer(WriterContext w, std::shared_ptr<MirrorQueue> queue) {
  using SteadyClock = std::chrono::steady_clock;
  BatchWriter writer(w);
  ProgressRecorder progress(w);
  std::vector<MirrorItem> batch;
  batch.reserve(kMirrorBatchSize);
  SteadyClock::time_point flush_at{};  // 250 ms after the batch's last item
  while (true) {
    if (writer.take_done()) progress.post();
    std::optional<SteadyClock::time_point> deadline;
    if (!batch.empty()) deadline = flush_at;
    if (writer.in_flight()) {
      // Batches under way: look again soon, so that one ending while the
      // queue is quiet is accounted for (and recorded) without waiting for
      // the next item.
      SteadyClock::time_point look = SteadyClock::now() + kInFlightLook;
      if (!deadline || look < *deadline) deadline = look;
    }
    MirrorMessage message;
    switch (queue->pop(message, deadline)) {
      case MirrorQueue::Got::Empty:
        if (!batch.empty() && SteadyClock::now() >= flush_at) flush(writer, progress, batch);
        continue;
      case MirrorQueue::Got::Closed:
        writer.start(batch);
        if (writer.take_all()) progress.post();
        return;
      case MirrorQueue::Got::Message:
        break;
    }
    if (auto* request = std::get_if<FinishRequest>(&message)) {
      finish(w, *queue, writer, progress, batch, std::move(*request));
      return;
    }
    batch.push_back(std::move(std::get<MirrorItem>(message)));
    flush_at = SteadyClock::now() + kMirrorFlushAfter;
    if (batch.size() == kMirrorBatchSize) flush(writer, progress, batch);
  }
}

std::uint64_t last_seq(const AuditLog& log) {
  std::uint64_t next = log.next_seq();
  return next == 0 ? 0 : next - 1;
}

// Offers seq from..to (inclusive) of the local chain to the queue, waiting
// for room. Answers how many events it handled.
std::uint64_t replay_history(const MirrorHandle& handle, MirrorQueue& queue, MirrorStats& stats, std::uint64_t epoch,
                             std::uint64_t from_seq, std::uint64_t to_seq) {
  std::uint64_t replayed = 0;
  std::uint64_t cursor = from_seq;
  while (cursor <= to_seq && cursor != 0) {
    auto chunk = read_range(*handle.log, cursor, to_seq, kReplayChunk);
    if (!chunk) {
      log::warn(kMirrorTarget, kReplayReadFailed, {{"error", chunk.error().one_line()}, {"from", cursor}});
      break;
    }
    if (chunk->empty()) break;
    std::uint64_t start = cursor;
    for (std::string& bytes : *chunk) {
      auto event = decode_stored_event(bytes);
      if (!event) continue;  // an undecodable row is skipped; the cursor still moves past the chunk
      cursor = event->seq + 1;
      MirrorItem item = mirror_item(*event, std::move(bytes));
      if (!event->hub_id) item.hub_id = handle.hub_id;
      item.chain_epoch = epoch;
      std::uint64_t ts = item.timestamp_ms;
      if (queue.push_wait(std::move(item), std::nullopt)) {
        stats.queued.fetch_add(1);
      } else {
        stats.dropped.fetch_add(1);
        stats.note_dropped(ts, ts);
        stats.set_last_error(std::string(kMirrorWriterGone));
      }
      ++replayed;
    }
    cursor = std::max(cursor, start + chunk->size());
  }
  return replayed;
}

}  // namespace

std::optional<std::string> ChainRegistration::error() const {
  std::lock_guard lock(mutex);
  return last_error;
}

MirrorWriter::MirrorWriter(std::shared_ptr<MirrorQueue> queue, std::thread thread)
    : queue_(std::move(queue)), thread_(std::move(thread)) {}

void MirrorWriter::abandon() {
  queue_->close();
  if (thread_.joinable()) thread_.detach();
}

MirrorWriter::~MirrorWriter() {
  queue_->close();
  if (thread_.joinable()) thread_.join();
}

std::string mirror_sort_key(const MirrorItem& item) {
  return fmt::format("{:013}#{}#{:010}", item.timestamp_ms, item.hub_id, item.seq);
}

std::string utc_day(std::uint64_t timestamp_ms) {
  std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(timestamp_ms)));
  std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::uint64_t mirror_item_size(const MirrorItem& item) {
  constexpr std::uint64_t kFixedAllowance = 157;
  auto opt = [](const std::optional<std::string>& text) -> std::uint64_t { return text ? text->size() : 0; };
  return mirror_sort_key(item).size() + item.request_id.size() + item.principal.size() + item.kind.size() +
         opt(item.connector_id) + opt(item.agent_id) + opt(item.vault_verdict) + opt(item.source_ip) +
         item.stored_json.size() + kFixedAllowance;
}

Result<std::shared_ptr<MirrorWriter>> register_chain_epoch(const MirrorHandle& handle) {
  ChainRegistration& registration = *handle.registration;
  registration.attempts.fetch_add(1);
  auto registered = handle.store->register_chain(handle.hub_id, handle.handle_text, wall_seconds_ms(*handle.clock));
  if (!registered) {
    std::lock_guard lock(registration.mutex);
    registration.last_error = registered.error().one_line();
    return std::unexpected(std::move(registered.error()));
  }
  std::uint64_t epoch = *registered;
  handle.log->set_chain_epoch(epoch);

  auto queue = std::make_shared<MirrorQueue>(handle.capacity);
  auto stats = std::make_shared<MirrorStats>();
  WriterContext context{.store = handle.store,
                        .hub_id = handle.hub_id,
                        .epoch = epoch,
                        .metrics = handle.metrics,
                        .stats = stats,
                        .clock = handle.clock,
                        .in_flight = handle.store_calls_in_flight};
  auto writer = std::make_shared<MirrorWriter>(queue, std::thread(run_writer, std::move(context), queue));

  std::uint64_t tail1 = last_seq(*handle.log);
  std::uint64_t replayed = replay_history(handle, *queue, *stats, epoch, 1, tail1);
  handle.log->set_mirror(MirrorHandoff{
      .channel = std::make_shared<MirrorSender>(queue),
      .stats = stats,
      .last_warning_sec = std::make_shared<std::atomic<std::int64_t>>(0),
      .dropped_counter = handle.metrics ? &handle.metrics->audit_mirror_dropped : nullptr,
  });
  std::uint64_t tail2 = last_seq(*handle.log);
  replayed += replay_history(handle, *queue, *stats, epoch, tail1 + 1, tail2);

  registration.replayed.fetch_add(replayed);
  registration.epoch.store(epoch);
  {
    std::lock_guard lock(registration.mutex);
    registration.last_error.reset();
  }
  log::info(kMirrorTarget, kEpochRegistered,
            {{"epoch", epoch}, {"replayed", replayed}, {"store", handle.store->name()}});
  return writer;
}

std::chrono::seconds next_retry_delay(std::chrono::seconds previous) {
  return std::min(previous * 2, std::chrono::seconds(kRetryMaxDelay));
}

void log_retry_failure(const MirrorHandle& handle, const Error& error, std::chrono::seconds waited) {
  log::warn(kMirrorTarget, kRegistrationRetryFailed,
            {{"error", error.one_line()},
             {"attempts", handle.registration->attempts.load()},
             {"retry_in_secs", static_cast<std::uint64_t>(waited.count())},
             {"store", handle.store->name()}});
}

bool drain_on_shutdown(MirrorWriter* writer, const time::Clock& clock, std::chrono::milliseconds timeout) {
  if (writer == nullptr) return false;
  auto reply = std::make_shared<std::promise<void>>();
  std::future<void> answered = reply->get_future();
  bool sent = writer->queue()->push_wait(FinishRequest{.ended_ms = now_ms(clock), .reply = std::move(reply)},
                                         std::chrono::steady_clock::now() + timeout);
  bool drained = false;
  if (sent && answered.wait_for(timeout) == std::future_status::ready) {
    try {
      answered.get();
      drained = true;
    } catch (const std::future_error&) {
      drained = false;  // the writer dropped the request unanswered
    }
  }
  log::info(kAuditTarget, kMirrorDrained, {{"drained", drained}});
  return drained;
}

}  // namespace zelm::audit

#include "hub/audit/audit_mirror.h"

#include <algorithm>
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
};

void add_sent_metric(const WriterContext& w, std::uint64_t n) {
  if (w.metrics && n > 0) w.metrics->audit_mirror_sent.add(n);
}
void add_dropped_metric(const WriterContext& w, std::uint64_t n) {
  if (w.metrics && n > 0) w.metrics->audit_mirror_dropped.add(n);
}

void write_batch(const WriterContext& w, std::vector<MirrorItem>& batch) {
  std::vector<MirrorItem> items;
  items.swap(batch);
  if (items.empty()) return;
  MirrorStats& stats = *w.stats;

  std::vector<MirrorItem> fitting;
  fitting.reserve(items.size());
  std::uint64_t oversize = 0;
  std::uint64_t over_first = UINT64_MAX;
  std::uint64_t over_last = 0;
  for (MirrorItem& item : items) {
    std::uint64_t bytes = mirror_item_size(item);
    if (bytes <= kMirrorItemLimit) {
      fitting.push_back(std::move(item));
      continue;
    }
    ++oversize;
    over_first = std::min(over_first, item.timestamp_ms);
    over_last = std::max(over_last, item.timestamp_ms);
    log::warn(kMirrorTarget, kOversizeWarning, {{"seq", item.seq}, {"bytes", bytes}, {"epoch", w.epoch}});
    stats.set_last_error(
        fmt::format("event seq {} is {} bytes, over the store's {}-byte item limit", item.seq, bytes, kMirrorItemLimit));
  }
  if (oversize > 0) {
    stats.oversize.fetch_add(oversize);
    stats.dropped.fetch_add(oversize);
    stats.note_dropped(over_first, over_last);
    add_dropped_metric(w, oversize);
  }
  if (fitting.empty()) return;

  auto count = static_cast<std::uint64_t>(fitting.size());
  std::uint64_t first_ms = UINT64_MAX;
  std::uint64_t last_ms = 0;
  std::uint64_t top_seq = 0;
  for (const MirrorItem& item : fitting) {
    first_ms = std::min(first_ms, item.timestamp_ms);
    last_ms = std::max(last_ms, item.timestamp_ms);
    top_seq = std::max(top_seq, item.seq);
  }
  auto written = w.store->write_batch(fitting);
  if (!written) {
    std::string error = written.error().one_line();
    stats.batches_failed.fetch_add(1);
    stats.set_last_error(error);
    stats.dropped.fetch_add(count);
    stats.note_dropped(first_ms, last_ms);
    add_dropped_metric(w, count);
    log::warn(kMirrorTarget, kBatchWriteFailed, {{"error", error}, {"dropped", count}, {"epoch", w.epoch}});
    return;
  }
  std::uint64_t unprocessed = *written;
  std::uint64_t stored = count > unprocessed ? count - unprocessed : 0;
  stats.sent.fetch_add(stored);
  if (stored > 0) {
    std::uint64_t seen = stats.max_seq_sent.load();
    while (top_seq > seen && !stats.max_seq_sent.compare_exchange_weak(seen, top_seq)) {
    }
    add_sent_metric(w, stored);
  }
  if (unprocessed > 0) {
    stats.dropped.fetch_add(unprocessed);
    stats.note_dropped(first_ms, last_ms);
    add_dropped_metric(w, unprocessed);
    log::warn(kMirrorTarget, kLeftUnprocessed, {{"unprocessed", unprocessed}, {"epoch", w.epoch}});
  }
}

void record_progress(const WriterContext& w) {
  MirrorStatsSnapshot s = stats_snapshot(*w.stats);
  MirrorProgress progress{.dropped_first_ms = s.dropped_first_ms,
                          .dropped_last_ms = s.dropped_last_ms,
                          .mirrored_last_seq = s.max_seq_sent,
                          .updated_ms = wall_seconds_ms(*w.clock),
                          .sent = s.sent,
                          .dropped = s.dropped};
  auto recorded = w.store->record_progress(w.hub_id, w.epoch, progress);
  if (!recorded) {
    log::debug(kMirrorTarget, kProgressNotRecorded, {{"error", recorded.error().one_line()}, {"epoch", w.epoch}});
  }
}

void flush(const WriterContext& w, std::vector<MirrorItem>& batch) {
  write_batch(w, batch);
  record_progress(w);
}

void finish(const WriterContext& w, MirrorQueue& queue, std::vector<MirrorItem>& batch, FinishRequest request) {
  auto take = [&](MirrorMessage& message) {
    if (auto* item = std::get_if<MirrorItem>(&message)) {
      batch.push_back(std::move(*item));
      if (batch.size() == kMirrorBatchSize) write_batch(w, batch);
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
  flush(w, batch);
  auto ended = w.store->record_chain_end(w.hub_id, w.epoch, request.ended_ms);
  if (!ended) log::warn(kMirrorTarget, kChainEndNotRecorded, {{"error", ended.error().one_line()}, {"epoch", w.epoch}});
  request.reply->set_value();
}

void run_writer(WriterContext w, std::shared_ptr<MirrorQueue> queue) {
  std::vector<MirrorItem> batch;
  batch.reserve(kMirrorBatchSize);
  while (true) {
    MirrorMessage message;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (!batch.empty()) deadline = std::chrono::steady_clock::now() + kMirrorFlushAfter;
    switch (queue->pop(message, deadline)) {
      case MirrorQueue::Got::Empty:
        flush(w, batch);
        continue;
      case MirrorQueue::Got::Closed:
        if (!batch.empty()) flush(w, batch);
        return;
      case MirrorQueue::Got::Message:
        break;
    }
    if (auto* request = std::get_if<FinishRequest>(&message)) {
      finish(w, *queue, batch, std::move(*request));
      return;
    }
    batch.push_back(std::move(std::get<MirrorItem>(message)));
    if (batch.size() == kMirrorBatchSize) flush(w, batch);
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
                        .clock = handle.clock};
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

#include "hub/observability/usage_recorder.h"

#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::usage {
namespace {

using Steady = std::chrono::steady_clock;

struct Row {
  std::string day;
  std::string principal;
  std::string model;
  UsageDelta delta;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The pending rows: one per day, principal and model, in the order of
// their first call, each holding the sum of its calls.
struct Rows {
  std::vector<Row> rows;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index;  // row key -> position
};

// Writes into `out` a text that is the same for two calls exactly when
// their day, principal and model are: the lengths of the first two texts
// keep a NUL or digit inside one text from shifting the boundaries.
void row_key(std::string& out, std::string_view day, std::string_view principal, std::string_view model) {
  char digits[2][24];
  auto day_end = std::to_chars(digits[0], digits[0] + sizeof digits[0], day.size()).ptr;
  auto principal_end = std::to_chars(digits[1], digits[1] + sizeof digits[1], principal.size()).ptr;
  out.clear();
  out.append(digits[0], day_end).append(1, ':').append(day);
  out.append(digits[1], principal_end).append(1, ':').append(principal);
  out.append(model);
}

void log_failure(std::string_view error, std::string_view principal) {
  log::debug(kLogTarget, kWriteFailed, {{"error", error}, {"principal", principal}});
}

}  // namespace

struct UsageRecorder::Shared {
  Shared(std::shared_ptr<UsageStore> s, runtime::BlockingPool& p, Options o)
      : store(std::move(s)), pool(p), options(o) {}

  const std::shared_ptr<UsageStore> store;
  runtime::BlockingPool& pool;
  const Options options;
  std::mutex mutex;
  std::condition_variable wake;    // a waiting writer: the recorder is closing
  std::condition_variable landed;  // flush(): a round was written
  Rows pending;                    // GUARDED_BY(mutex)
  // A writer job is queued or waiting out the interval; it takes the
  // pending rows when the interval ends.
  bool armed = false;                            // GUARDED_BY(mutex)
  std::size_t writing = 0;                       // GUARDED_BY(mutex): writer jobs writing a round
  std::optional<Steady::time_point> last_round;  // GUARDED_BY(mutex): start of the last round
  std::uint64_t next_round = 0;                  // GUARDED_BY(mutex)
  std::set<std::uint64_t> in_flight;             // GUARDED_BY(mutex): rounds taken, not yet written
  bool closing = false;                          // GUARDED_BY(mutex): no more waiting out intervals
};

namespace {

using Shared = UsageRecorder::Shared;

void write_rows(Shared& shared, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto added = shared.store->add(row.day, row.principal, row.model, row.delta);
    if (!added) log_failure(added.error().one_line(), row.principal);
  }
}

// Takes every pending row as a new round; the caller writes them and then
// ends the round.
std::uint64_t take_round(Shared& shared, Rows& into) {
  into = std::exchange(shared.pending, Rows{});
  std::uint64_t round = shared.next_round++;
  shared.in_flight.insert(round);
  return round;
}

void end_round(Shared& shared, std::uint64_t round) {
  shared.in_flight.erase(round);
  shared.landed.notify_all();
}

// Writes every pending row as one round on the calling thread; `lock`
// (on the recorder's mutex) is held on entry and on return.
std::uint64_t write_here(Shared& shared, std::unique_lock<std::mutex>& lock) {
  Rows batch;
  std::uint64_t round = take_round(shared, batch);
  lock.unlock();
  write_rows(shared, batch.rows);
  lock.lock();
  end_round(shared, round);
  return round;
}

// One writer job, started armed: waits until the interval since the last
// round's start has passed (or the recorder closes), then writes every
// pending row in one round. Calls recorded meanwhile pile up summed, so the
// next round is due no sooner than one interval later; the job stays to
// wait it out when no other writer is armed, and ends when nothing is
// pending. The lock is released while waiting and never held across a
// store add.
void run_writer(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->last_round && !shared->closing) {
      Steady::time_point due = *shared->last_round + shared->options.flush_interval;
      shared->wake.wait_until(lock, due, [&] { return shared->closing; });
    }
    shared->armed = false;
    if (shared->pending.rows.empty()) return;
    shared->last_round = Steady::now();
    ++shared->writing;
    write_here(*shared, lock);
    --shared->writing;
    if (shared->armed || shared->pending.rows.empty()) return;
    shared->armed = true;
  }
}

}  // namespace

UsageRecorder::UsageRecorder(std::shared_ptr<UsageStore> store, runtime::BlockingPool& pool, Options options)
    : shared_(std::make_shared<Shared>(std::move(store), pool, options)) {}

UsageRecorder::~UsageRecorder() {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  shared.closing = true;
  shared.wake.notify_all();
  // A writer job may still sit in the pool's queue, which a stopping pool
  // discards: the rows go out here rather than depend on it.
  if (!shared.pending.rows.empty()) write_here(shared, lock);
}

const std::shared_ptr<UsageStore>& UsageRecorder::store() const { return shared_->store; }

void UsageRecorder::flush() {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  std::uint64_t round = write_here(shared, lock);
  shared.landed.wait(lock, [&] { return shared.in_flight.empty() || *shared.in_flight.begin() > round; });
}

void record_request(UsageRecorder& recorder, std::string_view principal, std::string_view model, std::uint16_t status,
                    std::uint64_t latency_ms, std::uint64_t input_tokens, std::uint64_t output_tokens,
                    std::uint64_t bytes_in, std::uint64_t bytes_out) {
  const std::shared_ptr<Shared>& shared = recorder.shared_;
  if (shared->store->is_noop()) return;
  std::string day = day_text(shared->options.clock->wall_now());
  if (model.empty()) model = kNoModel;
  principal = label_part(principal);
  model = label_part(model);
  UsageDelta delta = delta_for(status, latency_ms, input_tokens, output_tokens, bytes_in, bytes_out);
  thread_local std::string key;
  row_key(key, day, principal, model);
  bool start_writer = false;
  bool dropped = false;
  {
    std::lock_guard lock(shared->mutex);
    Rows& pending = shared->pending;
    if (auto at = pending.index.find(std::string_view(key)); at != pending.index.end()) {
      Row& row = pending.rows[at->second];
      row.delta = saturating_add(row.delta, delta);
    } else if (pending.rows.size() >= shared->options.max_pending) {
      dropped = true;
    } else {
      pending.index.emplace(key, pending.rows.size());
      pending.rows.push_back(Row{std::move(day), std::string(principal), std::string(model), delta});
    }
    if (!dropped && !shared->armed && shared->writing < shared->options.writers) {
      shared->armed = true;
      start_writer = true;
    }
  }
  if (dropped) log_failure(kQueueFull, principal);
  if (start_writer) shared->pool.submit([shared] { run_writer(shared); });
}

}  // namespace zelm::usage

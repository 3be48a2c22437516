#include "hub/observability/usage_recorder.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log/log.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::usage {
namespace {

struct Pending {
  std::string day;
  std::string principal;
  std::string model;
  UsageDelta delta;
};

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
  std::deque<Pending> pending;  // GUARDED_BY(mutex)
  std::size_t writers = 0;      // GUARDED_BY(mutex): writer jobs handed to the pool and not yet ended
};

namespace {

// The rows of `batch` with calls of one day, principal and model summed
// into one, in the order of their first call.
std::vector<Pending> merge_rows(std::deque<Pending>& batch) {
  std::vector<Pending> merged;
  std::unordered_map<std::string, std::size_t> index;
  std::string key;
  for (Pending& row : batch) {
    key.clear();
    key.append(row.day).append(1, '\0').append(row.principal).append(1, '\0').append(row.model);
    auto [at, fresh] = index.try_emplace(key, merged.size());
    if (fresh) {
      merged.push_back(std::move(row));
    } else {
      merged[at->second].delta = saturating_add(merged[at->second].delta, row.delta);
    }
  }
  return merged;
}

// One writer job: takes every pending row, adds each row's sum, and goes on
// until none is left. Summing the calls that piled up while the previous
// add ran keeps the writer abreast of any call rate with one add per row
// and round, where an add per call would fall behind a slow disk for good.
void write_pending(const std::shared_ptr<UsageRecorder::Shared>& shared) {
  for (;;) {
    std::deque<Pending> batch;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->pending.empty()) {
        --shared->writers;
        return;
      }
      batch.swap(shared->pending);
    }
    for (Pending& row : merge_rows(batch)) {
      auto added = shared->store->add(row.day, row.principal, row.model, row.delta);
      if (!added) log_failure(added.error().one_line(), row.principal);
    }
  }
}

}  // namespace

UsageRecorder::UsageRecorder(std::shared_ptr<UsageStore> store, runtime::BlockingPool& pool, Options options)
    : shared_(std::make_shared<Shared>(std::move(store), pool, options)) {}

UsageRecorder::~UsageRecorder() = default;

const std::shared_ptr<UsageStore>& UsageRecorder::store() const { return shared_->store; }

void record_request(UsageRecorder& recorder, std::string_view principal, std::string_view model,
                    std::uint16_t status, std::uint64_t latency_ms, std::uint64_t input_tokens,
                    std::uint64_t output_tokens, std::uint64_t bytes_in, std::uint64_t bytes_out) {
  auto& shared = recorder.shared_;
  if (shared->store->is_noop()) return;
  Pending row{day_text(shared->options.clock->wall_now()), std::string(principal),
              std::string(model.empty() ? kNoModel : model),
              delta_for(status, latency_ms, input_tokens, output_tokens, bytes_in, bytes_out)};
  bool start_writer = false;
  bool dropped = false;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->pending.size() >= shared->options.max_pending) {
      dropped = true;
    } else {
      shared->pending.push_back(std::move(row));
      if (shared->writers < shared->options.writers) {
        ++shared->writers;
        start_writer = true;
      }
    }
  }
  if (dropped) log_failure(kQueueFull, row.principal);
  if (start_writer) shared->pool.submit([shared] { write_pending(shared); });
}

}  // namespace zelm::usage

// hub/observability/usage_recorder.h: counting a model call into the usage
// rollup without slowing or failing the call.
//
// record_request() runs on the caller's thread, does no input or output
// and returns at once: it forms the call's day (UTC, from the recorder's
// clock) and delta and adds the delta to the pending row of that day,
// principal and model, creating the row when the call is the first of its
// key since the last write. Pending rows are written in rounds by writer
// jobs on the blocking pool, each row as one store add (its own
// transaction or statement). Rounds start at most once per
// Options::flush_interval: the first call after a quiet interval is written
// at once, the calls that follow it wait for the interval to end and go out
// summed. So the store sees a bounded number of adds per second (distinct
// rows per interval) whatever the call rate, and a row read from the store
// may lag the calls by up to one interval plus the write.
//
// A failed add is logged at debug level ("usage rollup write failed",
// fields error and principal) and its counts are dropped; nothing is
// retried, the caller never learns.
//
// Pending rows are bounded (Options::max_pending distinct rows): when the
// store falls that far behind, a call that would open a further row is
// dropped with the same debug line (error kQueueFull); a call into a row
// already pending only adds to it, so it is always counted.
//
// flush() writes what is pending at once, on the caller's thread, and waits
// for rounds already running: after it returns, every call recorded before
// it has reached the store (or its failure was logged). The process calls
// it at an orderly stop, after the listeners have drained, so nothing
// counted is lost; a reader that must see the latest calls calls it first.
// Destroying the recorder writes the rows still pending on the destroying
// thread (none after a flush()) and wakes a writer waiting out the
// interval, so that no count depends on a queued pool job a stopping pool
// would discard.
//
// Threads: record_request() and flush() may be called from any thread,
// concurrently. flush() blocks on the store: call it through the blocking
// pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/time/clock.h"
#include "hub/observability/usage_store.h"

namespace zelm::runtime {
class BlockingPool;
}

namespace zelm::usage {

inline constexpr std::string_view kLogTarget = "zelm_hub::usage";
inline constexpr std::string_view kWriteFailed = "usage rollup write failed";
inline constexpr std::string_view kQueueFull = "usage writes pending over the bound; call not counted";
inline constexpr std::size_t kMaxPendingWrites = 65536;
// Short enough that a row is seen soon after its call, long enough that a
// busy hub pays a handful of store transactions per second.
inline constexpr std::chrono::milliseconds kUsageFlushInterval{200};

class UsageRecorder {
 public:
  struct Options {
    // Write rounds at most at once. One suits the embedded store, whose
    // writers take turns anyway; a database takes several.
    std::size_t writers = 1;
    // Distinct pending rows at most.
    std::size_t max_pending = kMaxPendingWrites;
    // Least time between the starts of two write rounds; zero writes every
    // row as soon as a writer is free.
    std::chrono::milliseconds flush_interval = kUsageFlushInterval;
    const time::Clock* clock = &time::system_clock();
  };

  // REQUIRES: `pool` outlives every record_request() call.
  UsageRecorder(std::shared_ptr<UsageStore> store, runtime::BlockingPool& pool, Options options);
  UsageRecorder(std::shared_ptr<UsageStore> store, runtime::BlockingPool& pool)
      : UsageRecorder(std::move(store), pool, Options{}) {}
  ~UsageRecorder();
  UsageRecorder(const UsageRecorder&) = delete;
  UsageRecorder& operator=(const UsageRecorder&) = delete;

  [[nodiscard]] const std::shared_ptr<UsageStore>& store() const;

  // Writes every pending row now and waits for running rounds; blocks.
  void flush();

  struct Shared;  // the pending rows, shared with running writers

 private:
  friend void record_request(UsageRecorder&, std::string_view, std::string_view, std::uint16_t, std::uint64_t,
                             std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
  std::shared_ptr<Shared> shared_;
};

// Counts one call: nothing at all with the no-op store; otherwise the row
// of today, `principal` (unchanged, may be empty) and `model` ("(none)"
// when empty) gains delta_for(status, ...). Never blocks on the store.
void record_request(UsageRecorder& recorder, std::string_view principal, std::string_view model, std::uint16_t status,
                    std::uint64_t latency_ms, std::uint64_t input_tokens, std::uint64_t output_tokens,
                    std::uint64_t bytes_in, std::uint64_t bytes_out);

}  // namespace zelm::usage

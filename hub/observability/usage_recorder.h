// hub/observability/usage_recorder.h: counting a model call into the usage
// rollup without slowing or failing the call.
//
// record_request() runs on the caller's thread, does no input or output
// and returns at once: it forms the call's day (UTC, from the recorder's
// clock) and delta, copies the principal and model texts into a pending
// row and, when no writer is running, hands one writer job to the blocking
// pool. A writer takes all pending rows at once, sums the calls of one day,
// principal and model, and adds each sum in its own store transaction or
// statement, until none is left: under light load that is one add per
// call, under heavy load one per row and round, so the writer keeps up
// with any call rate. A failed add is logged at debug level ("usage rollup
// write failed", fields error and principal) and its counts are dropped;
// nothing is retried, the caller never learns.
//
// Pending rows are bounded (Options::max_pending): when the store falls
// that far behind, further calls are dropped with the same debug line
// (error kQueueFull) instead of growing memory without limit. Rows still
// pending when the blocking pool shuts down are lost with the process.
//
// Threads: record_request() may be called from any thread, concurrently.
#pragma once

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

class UsageRecorder {
 public:
  struct Options {
    // Writer jobs at most at once. One suits the embedded store, whose
    // writers take turns anyway; a database takes several.
    std::size_t writers = 1;
    std::size_t max_pending = kMaxPendingWrites;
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

  struct Shared;  // the pending rows, shared with running writers

 private:
  friend void record_request(UsageRecorder&, std::string_view, std::string_view, std::uint16_t, std::uint64_t,
                             std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
  std::shared_ptr<Shared> shared_;
};

// Counts one call: nothing at all with the no-op store; otherwise the row
// of today, `principal` (unchanged, may be empty) and `model` ("(none)"
// when empty) gains delta_for(status, ...). Never blocks on the store.
void record_request(UsageRecorder& recorder, std::string_view principal, std::string_view model,
                    std::uint16_t status, std::uint64_t latency_ms, std::uint64_t input_tokens,
                    std::uint64_t output_tokens, std::uint64_t bytes_in, std::uint64_t bytes_out);

}  // namespace zelm::usage

// hub/audit/audit_mirror.h: the copy of the local audit chain into the
// durable trace store.
//
// Registration (register_chain_epoch) registers the chain with the store,
// starts one writer thread over a bounded queue, replays the chain's older
// events into the queue (waiting when it is full, so history is never
// dropped for lack of room) and installs the queue's sender in the
// `AuditLog`, from which every later commit is offered to it without
// waiting (AuditLog::offer_to_mirror). An event committed between the two
// tail reads may be offered twice; stores accept the duplicate.
//
// The writer stores batches of up to 25 items, flushing 250 ms after the
// last item, and at a drain request stores what is queued, records the
// chain end and answers. Up to `store_calls_in_flight` batches are written
// at once, each by its own store call, so a store whose commits wait for a
// log flush still keeps up with the appenders. The outcomes are accounted
// for in the order the batches were made, and a progress snapshot is taken
// after each accounting: a progress record never covers a batch still being
// written or one made after it. The records are written by a thread of
// their own, the newest snapshot first when several wait, so the writer
// never waits for one. Nothing here
// ever blocks or fails an append: what cannot be mirrored is counted in
// `MirrorStats` (and the `audit_mirror_dropped` metric) and stays in the
// local chain.
//
// Threads: register_chain_epoch and drain_on_shutdown block (store calls,
// bounded waits) and run on the blocking pool. The writer is its own thread
// (with a thread per batch in flight for the store calls and one for the
// progress records, which it joins when it ends), owned by the `MirrorWriter` handle that registration
// returns; that handle joins it when destroyed (after a drain, or when the
// log is gone).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/metrics/hub_metrics.h"
#include "base/time/clock.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/trace_store.h"

namespace zelm::audit {

inline constexpr std::string_view kMirrorTarget = "zelm_hub::audit_mirror";
inline constexpr std::string_view kAuditTarget = "zelm_hub::audit";
inline constexpr std::string_view kEpochRegistered = "audit chain epoch registered";
inline constexpr std::string_view kRegistrationFailedAtStart =
    "audit chain epoch registration failed; this task is local-only until the background retry succeeds, and "
    "/admin/traces + /admin/status say so";
inline constexpr std::string_view kRegistrationRetryFailed =
    "audit chain epoch registration failed; this task stays local-only (and says so) until it succeeds";
inline constexpr std::string_view kReplayReadFailed =
    "audit mirror: replay read failed; the rest of this chain's history stays unmirrored";
inline constexpr std::string_view kOversizeWarning =
    "audit mirror: event exceeds the durable store's item limit; not mirrored (the local chain and the stdout "
    "mirror still hold it)";
inline constexpr std::string_view kBatchWriteFailed = "audit mirror: batch write failed";
inline constexpr std::string_view kLeftUnprocessed = "audit mirror: store left items unprocessed after retries";
inline constexpr std::string_view kProgressNotRecorded = "audit mirror: progress not recorded";
inline constexpr std::string_view kChainEndNotRecorded = "audit mirror: chain end not recorded";
inline constexpr std::string_view kMirrorDrained = "audit mirror drained on shutdown";

inline constexpr std::size_t kMirrorBatchSize = 25;
inline constexpr std::chrono::milliseconds kMirrorFlushAfter{250};
inline constexpr std::uint64_t kReplayChunk = 256;
inline constexpr std::size_t kDefaultMirrorCapacity = 8192;
// Batches written at once; each holds one of the store's connections.
inline constexpr std::size_t kMirrorStoreCallsInFlight = 8;
inline constexpr std::chrono::seconds kDrainTimeout{5};
inline constexpr std::chrono::seconds kRetryFirstDelay{5};
inline constexpr std::chrono::seconds kRetryMaxDelay{60};

// The shared registration status, read by the admin status view.
struct ChainRegistration {
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint64_t> replayed{0};
  mutable std::mutex mutex;
  std::optional<std::string> last_error;  // GUARDED_BY(mutex)

  [[nodiscard]] std::optional<std::string> error() const;
};

class MirrorQueue;

// Owns the writer thread of a registered chain.
class MirrorWriter {
 public:
  MirrorWriter(std::shared_ptr<MirrorQueue> queue, std::thread thread);
  // Closes the queue (the writer stores what it holds and ends) and joins.
  ~MirrorWriter();
  MirrorWriter(const MirrorWriter&) = delete;
  MirrorWriter& operator=(const MirrorWriter&) = delete;

  [[nodiscard]] const std::shared_ptr<MirrorQueue>& queue() const { return queue_; }
  // Lets the writer thread go without joining it: for a writer held in a
  // store call past the drain's bound, so it cannot hold the process's exit.
  void abandon();

 private:
  std::shared_ptr<MirrorQueue> queue_;
  std::thread thread_;
};

// What start-up hands to registration and to its retries.
struct MirrorHandle {
  std::string hub_id;
  std::string handle_text;  // passed unchanged to every register_chain
  std::shared_ptr<TraceStore> store;
  std::shared_ptr<AuditLog> log;
  std::shared_ptr<ChainRegistration> registration = std::make_shared<ChainRegistration>();
  std::size_t capacity = kDefaultMirrorCapacity;  // 0 counts as 1
  std::shared_ptr<metrics::HubMetrics> metrics;   // may be null
  const time::Clock* clock = &time::system_clock();
  // Batches written at once (0 counts as 1; 1 writes one after another).
  std::size_t store_calls_in_flight = kMirrorStoreCallsInFlight;
};

// Registers the chain, starts the writer, replays the history and installs
// the sender. Answers the writer (the caller keeps it for the drain), or the
// store's error (recorded in the registration status). Blocks.
[[nodiscard]] Result<std::shared_ptr<MirrorWriter>> register_chain_epoch(const MirrorHandle& handle);

// The delays between retries: 5, 10, 20, 40, 60, 60, ... seconds.
[[nodiscard]] std::chrono::seconds next_retry_delay(std::chrono::seconds previous);

// Logs one failed retry (after `waited`) at WARN.
void log_retry_failure(const MirrorHandle& handle, const Error& error, std::chrono::seconds waited);

// Sends a drain request and waits for the writer's answer, each wait bounded
// by `timeout`; logs "audit mirror drained on shutdown" and answers whether
// the writer answered. Nothing happens (and false) without a writer.
bool drain_on_shutdown(MirrorWriter* writer, const time::Clock& clock,
                       std::chrono::milliseconds timeout = kDrainTimeout);

}  // namespace zelm::audit

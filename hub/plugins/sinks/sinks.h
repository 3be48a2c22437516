// hub/plugins/sinks/sinks.h: the audit-sink components of the sinks
// directory and their deliveries.
//
// build_multi_sink() compiles every N.wasm of the directory (listing
// order) into one WasmSink each and returns them as the audit fan-out's
// MultiSink. A WasmSink delivers the records handed to it through its own
// queue: at most kSinkQueue records wait (a record that finds the queue
// full is dropped for this sink, and the drops are reported at most once
// per kDropWarnPeriod), at most kSinkInFlight deliveries run at once on the
// blocking pool, started in queue order. One delivery instantiates the
// component afresh in a store capped at kSinkMemoryMiB and calls its
// `zelm:sink/audit-sink@0.1.0` `emit` under a deadline of kEmitDeadline
// that holds for the guest's own code too; a failure is logged ("external
// sink emit failed") and never retried. The sink's outgoing requests are
// held against the egress allow-list and carry only its own credentials.
//
// Threads: start_emit() from any thread, never waits; set_credentials()
// once at start-up; close() at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "hub/audit/fanout.h"
#include "hub/egress/egress.h"
#include "hub/plugins/egress_auth.h"
#include "hub/plugins/egress_client.h"
#include "net/runtime/blocking_pool.h"
#include "wasm/component/component.h"

namespace zelm::plugins::sinks {

inline constexpr std::size_t kSinkQueue = 1024;
inline constexpr std::size_t kSinkInFlight = 8;
inline constexpr std::chrono::seconds kEmitDeadline{30};
inline constexpr std::uint32_t kSinkMemoryMiB = 256;
inline constexpr std::chrono::seconds kDropWarnPeriod{10};
inline constexpr std::string_view kSinkQueueFull = "external sink queue full; events dropped";

struct SinkHostOptions {
  runtime::BlockingPool* blocking = nullptr;  // REQUIRES: set, outlives every sink
  std::shared_ptr<const pipeline::egress::EgressState> egress;  // null: no host allowed
  std::shared_ptr<const EgressClient> client;                   // null: sends fail
  std::uint64_t max_request_body = 16 * 1024 * 1024;
  std::size_t queue = kSinkQueue;
  std::size_t in_flight = kSinkInFlight;
  std::chrono::steady_clock::duration deadline = kEmitDeadline;
  std::uint32_t memory_mib = kSinkMemoryMiB;
};

// One delivery, run to its end on the calling thread (which may block).
// Errors: "instantiate sink" (over the cause), "call emit" (over the trap,
// the deadline or the cap), "sink returned error: {}".
[[nodiscard]] Result<void> call_sink_emit(const wasm::component::Component& component, const std::string& name,
                                          const audit::SinkRecord& record, const SinkHostOptions& options,
                                          std::shared_ptr<const EgressAuthTable> credentials,
                                          std::shared_ptr<std::atomic<bool>> cancelled = nullptr);

class WasmSink final : public audit::SinkEmitter, public std::enable_shared_from_this<WasmSink> {
 public:
  WasmSink(std::string name, std::shared_ptr<const wasm::component::Component> component, SinkHostOptions options);

  void start_emit(std::string sink_name, audit::SinkRecord record) override;

  // Start-up: the sink's own credentials (may be null). Once.
  void set_credentials(std::shared_ptr<const EgressAuthTable> credentials);
  // Drops what waits and refuses what comes; running deliveries stop at
  // their next wait on the host.
  void close();

  [[nodiscard]] const std::string& name() const { return name_; }
  // For tests and the status views.
  [[nodiscard]] std::size_t queued() const;
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  void work();
  void note_drop();

  std::string name_;
  std::shared_ptr<const wasm::component::Component> component_;
  SinkHostOptions options_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  std::deque<audit::SinkRecord> queue_;                     // GUARDED_BY(mu_)
  std::size_t running_ = 0;                                 // GUARDED_BY(mu_)
  bool closed_ = false;                                     // GUARDED_BY(mu_)
  std::shared_ptr<const EgressAuthTable> credentials_;      // GUARDED_BY(mu_)
  bool credentials_set_ = false;                            // GUARDED_BY(mu_)
  std::uint64_t dropped_ = 0;                               // GUARDED_BY(mu_)
  std::uint64_t unreported_ = 0;                            // GUARDED_BY(mu_)
  std::optional<std::chrono::steady_clock::time_point> warned_at_;  // GUARDED_BY(mu_)
};

// The sinks of `dir` (unset, or a path that cannot be examined: none),
// each logged "sink plugin loaded" (sink, path), then "external audit
// sinks loaded" (sinks) when any. Errors, under "build multi-sink": "read
// sinks dir", "read dir entry", "load sink {}" (the path, over the cause).
[[nodiscard]] Result<std::shared_ptr<audit::MultiSink>> build_multi_sink(const std::optional<std::string>& dir,
                                                                         std::shared_ptr<audit::AuditLog> log,
                                                                         const SinkHostOptions& options);

// Start-up: each sink's own credentials from `table` (see own_credentials).
void set_sink_credentials(const audit::MultiSink& sinks, const EgressAuthTable& table,
                          const std::function<bool(std::string_view)>& is_connector);

// Shutdown: closes every sink.
void close_sinks(const audit::MultiSink& sinks);

}  // namespace zelm::plugins::sinks

// hub/audit/fanout.h: append-then-emit to the external audit sinks.
//
// emit_audit_to_sinks() appends the event to the local chain; once the
// append has committed, it builds one `SinkRecord` and starts one delivery
// per loaded sink. A delivery is the sink's own business (the WebAssembly
// sink host implements `SinkEmitter`): it runs detached, logs its own
// failure with log_sink_emit_failure() and is never awaited, so the caller
// never waits on a sink and a sink never changes the caller's answer.
//
// Threads: safe from any thread; `done` runs on the append's writer thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/audit/audit_log.h"
#include "hub/audit/event.h"

namespace zelm::audit {

inline constexpr std::string_view kSinkEmitFailed = "external sink emit failed";

// The record of the `emit` export of zelm:sink/audit-sink@0.1.0, fields in
// interface order.
struct SinkRecord {
  std::uint64_t seq = 0;
  std::uint64_t timestamp_ms = 0;
  std::string request_id;
  std::string principal;
  std::string kind;
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> source_ip;
  std::optional<std::string> connector_id;
  std::optional<std::string> http_method;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint64_t> request_bytes;
  std::optional<std::uint64_t> response_bytes;
  std::optional<std::string> vault_verdict;
  std::optional<std::string> policy_decision;
  std::optional<std::string> user_agent;
  friend bool operator==(const SinkRecord&, const SinkRecord&) = default;
};

// The record of an appended event: `seq` from the append, `timestamp_ms`
// read now from `clock`.
[[nodiscard]] SinkRecord sink_record(const AuditEvent& event, std::uint64_t seq, const time::Clock& clock);

// One loaded sink's delivery. start_emit() must return at once: it starts a
// detached delivery of its own copy of the record.
class SinkEmitter {
 public:
  virtual ~SinkEmitter() = default;
  virtual void start_emit(std::string sink_name, SinkRecord record) = 0;
};

struct LoadedSink {
  std::string name;
  std::shared_ptr<SinkEmitter> emitter;
};

// The sink set, fixed at start-up.
struct MultiSink {
  std::vector<LoadedSink> sinks;
  std::shared_ptr<AuditLog> audit;
  const time::Clock* clock = &time::system_clock();
};

// Appends `event`; on success starts one delivery per sink, in list order,
// then runs `done` with the append's result (the sinks' outcome never
// shows in it).
void emit_audit_to_sinks(const std::shared_ptr<const MultiSink>& sinks, AuditEvent event, AppendCallback done);

// The WARN line of a failed delivery: fields sink, error (the failed
// stage's text) and, when there is one, cause (what made it fail).
void log_sink_emit_failure(std::string_view sink_name, std::string_view error, std::string_view cause = {});

}  // namespace zelm::audit

/*
 * Appends an audit event to the local chain and, once the append reports success, passes a reduced
 * record to the configured sinks. The record needs the sequence number that the append returns, so
 * it is built inside the append's callback. A failed append goes straight to the caller's callback
 * and starts no delivery.
 */
#include "hub/audit/fanout.h"

#include "base/log/log.h"

namespace zelm::audit {
namespace {
constexpr std::string_view kSinkTarget = "zelm_hub::sink";
}  // namespace

SinkRecord sink_record(const AuditEvent& event, std::uint64_t seq, const time::Clock& clock) {
  const EventFields& f = event.fields;
  SinkRecord r;
  r.seq = seq;
  // Read after the append, so this time can differ from the one in the stored event.
  r.timestamp_ms = now_ms(clock);
  r.request_id = request_id_hex(event.request_id);
  r.principal = f.principal;
  r.kind = std::string(kind_text(event.kind));
  r.message = f.message;
  r.session_id = f.session_id;
  r.source_ip = f.source_ip;
  r.connector_id = f.connector_id;
  r.http_method = f.http_method;
  r.http_status = f.http_status;
  r.latency_ms = f.latency_ms;
  r.request_bytes = f.request_bytes;
  r.response_bytes = f.response_bytes;
  r.vault_verdict = f.vault_verdict;
  r.policy_decision = f.policy_decision;
  r.user_agent = f.user_agent;
  return r;
}

void emit_audit_to_sinks(const std::shared_ptr<const MultiSink>& sinks, AuditEvent event, AppendCallback done) {
  if (sinks->sinks.empty()) {
    sinks->audit->append(std::move(event), std::move(done));
    return;
  }
  // The sinks read only the request-level fields; keep a copy for them.
  AuditEvent kept = event;
  // Capturing the shared pointer keeps the sink set, its emitters and its clock pointer alive
  // until the append calls back.
  sinks->audit->append(std::move(event), [sinks, kept = std::move(kept), done = std::move(done)](
                                             AppendResult result) mutable {
    if (result) {
      SinkRecord record = sink_record(kept, *result, *sinks->clock);
      // Passing by value gives each sink its own record.
      for (const LoadedSink& sink : sinks->sinks) sink.emitter->start_emit(sink.name, record);
    }
    done(std::move(result));
  });
}

void log_sink_emit_failure(std::string_view sink_name, std::string_view error, std::string_view cause) {
  if (cause.empty()) {
    log::warn(kSinkTarget, kSinkEmitFailed, {{"sink", sink_name}, {"error", error}});
    return;
  }
  log::warn(kSinkTarget, kSinkEmitFailed, {{"sink", sink_name}, {"error", error}, {"cause", cause}});
}

}  // namespace zelm::audit

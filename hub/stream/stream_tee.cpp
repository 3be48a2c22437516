/*
 * Watches a streamed answer while it is relayed and settles it once. on_chunk() counts the bytes
 * and feeds the cache capture, the first-byte mark, the tail and the digest; on_end(), on_error()
 * or the destructor then hands a status to finish(). There the capture, the audit context and the
 * recorder are moved out of the tee before they are used. The store depends on the status and the
 * capture, while the metrics, the performance facts and the audit event depend on the audit
 * context. The free functions at the end record closed sessions and refused logins without a tee.
 */
#include "hub/stream/stream_tee.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>

#include "base/log/log.h"
#include "hub/audit/records.h"
#include "hub/audit/refusal_events.h"

namespace zelm::pipeline {
namespace {

constexpr std::string_view kLogTarget = "zelm_hub::pipeline::stream_digest";
constexpr std::uint16_t kStreamHttpStatus = 200;

// Truncates to whole milliseconds and turns a negative span into 0, so the unsigned cast cannot
// wrap: 1.9 ms gives 1, -5 ms gives 0.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

AuditEmitter emit_through_sinks(std::shared_ptr<const audit::MultiSink> sinks) {
  return [sinks = std::move(sinks)](audit::AuditEvent event) {
    audit::emit_audit_to_sinks(sinks, std::move(event), [](audit::AppendResult) {});
  };
}

StreamTee::StreamTee(StreamTeeOptions options)
    : executor_(std::move(options.executor)),
      connector_(std::move(options.connector)),
      start_(options.start),
      clock_(options.clock),
      metrics_(std::move(options.metrics)),
      perf_(std::move(options.perf)),
      audit_(std::move(options.audit)),
      emit_audit_(std::move(options.emit_audit)) {
  if (options.cache) capture_.emplace(Capture{std::move(*options.cache), {}, 0, false});
  if (options.digest_budget) digest_.emplace(*options.digest_budget);
}

StreamTee::~StreamTee() {
  // Without an audit context a partial finish has nothing to record: finish() stores on kStreamOk
  // alone and returns before the metrics.
  if (!completed_ && audit_ && executor_) finish(kStreamPartial);
}

void StreamTee::on_chunk(const cache::SharedBytes& chunk) {
  // A null chunk counts as an empty one.
  std::string_view bytes = chunk ? std::string_view(*chunk) : std::string_view();
  total_bytes_ += bytes.size();
  if (capture_ && !capture_->abandoned) {
    std::uint64_t cap = capture_->target.plan.max_entry_bytes;
    // Tested before the chunk is added, and a total equal to the cap still fits: with cap 10 and 5
    // bytes held, 5 more are kept and 6 more abandon the capture.
    if (capture_->size + bytes.size() > cap) {
      // The flag keeps later chunks out of this block, which also limits the warning to one per
      // stream.
      capture_->abandoned = true;
      capture_->chunks.clear();
      capture_->chunks.shrink_to_fit();
      capture_->size = 0;
      log::warn(kLogTarget, kTeeAbandoned,
                {{"key", cache::key_prefix(capture_->target.plan.key)},
                 {"connector", capture_->target.plan.connector},
                 {"cap", cap}});
    } else {
      capture_->size += bytes.size();
      capture_->chunks.push_back(chunk);
    }
  }
  // Without a recorder neither the mark nor the tail is kept, so the tail buffer is not reserved.
  if (perf_) {
    if (!first_byte_ && !bytes.empty()) first_byte_ = clock_->monotonic_now();
    append_tail(bytes);
  }
  if (digest_) digest_->feed(bytes);
}

// The tail never holds more than kTeeTailBytes, nor asks for more room:
// it is kept for every stream for the stream's whole life, so a slow
// reader's stream must not keep a larger buffer than the bytes it needs.
void StreamTee::append_tail(std::string_view bytes) {
  if (tail_.capacity() < kTeeTailBytes) tail_.reserve(kTeeTailBytes);
  if (bytes.size() >= kTeeTailBytes) {
    tail_.assign(bytes.substr(bytes.size() - kTeeTailBytes));
    return;
  }
  // Room is made before the append, so the buffer does not grow: 16100 held plus 700 new drops
  // 416, leaving 15684 + 700 = 16384. The count cannot exceed what is held, since `bytes` is
  // shorter than the limit here.
  if (tail_.size() + bytes.size() > kTeeTailBytes) tail_.erase(0, tail_.size() + bytes.size() - kTeeTailBytes);
  tail_.append(bytes);
}

void StreamTee::on_error(std::string_view error_text) {
  if (completed_) return;
  // The error must be noted before finish(), which renders the digest and then resets it.
  if (digest_) digest_->note_error(error_text);
  finish(kStreamError);
}

void StreamTee::on_end() {
  if (completed_) return;
  finish(kStreamOk);
}

void StreamTee::finish(std::string_view status) {
  completed_ = true;
  // A moved-from optional stays engaged; exchanging it for nullopt empties the member.
  std::optional<Capture> capture = std::exchange(capture_, std::nullopt);
  if (capture && status == kStreamOk && !capture->abandoned && !capture->chunks.empty() && executor_) {
    boost::asio::co_spawn(executor_,
                          cache::store_streamed(std::move(capture->target.cache), std::move(capture->target.plan),
                                                std::move(capture->chunks), capture->size),
                          boost::asio::detached);
  }
  capture.reset();

  std::optional<StreamAuditContext> context = std::exchange(audit_, std::nullopt);
  if (!context) return;
  time::MonotonicTime now = clock_->monotonic_now();
  std::uint64_t latency_ms = whole_ms(now - start_);
  std::chrono::duration<double> elapsed = now - start_;
  metrics_->stream_generation_seconds.get({connector_}).observe(elapsed.count());
  metrics_->stream_response_bytes.get({connector_}).observe(static_cast<double>(total_bytes_));

  if (PerfRecorder perf = std::exchange(perf_, nullptr)) {
    StreamPerfFacts facts;
    if (first_byte_) {
      // Each span is truncated on its own, so the two can add up to 1 less than the latency: 10.6
      // and 20.6 ms give 10 and 20, their sum 31.
      facts.first_byte_ms = whole_ms(*first_byte_ - start_);
      facts.generation_ms = whole_ms(now - *first_byte_);
    }
    facts.latency_ms = latency_ms;
    // A view into tail_, so the recorder has to run before the clear() below.
    facts.tail = tail_;
    perf(facts);
  }

  audit::AuditEvent event;
  event.request_id = context->request_id;
  event.kind = audit::EventKind::Response;
  audit::EventFields& f = event.fields;
  f.principal = std::move(context->principal);
  f.message = std::string(status);
  // The same status for every outcome; the message alone tells an error or a partial stream from a
  // clean end.
  f.http_status = kStreamHttpStatus;
  f.latency_ms = latency_ms;
  f.response_bytes = total_bytes_;
  if (digest_) f.response_body = digest_->render(total_bytes_);
  f.source_ip = std::move(context->source_ip);
  f.connector_id = connector_;
  f.agent_id = std::move(context->agent_id);
  f.install_id = std::move(context->install_id);
  f.app_version = std::move(context->app_version);
  f.build_sha = std::move(context->build_sha);
  f.channel = std::move(context->channel);
  f.user_agent = std::move(context->user_agent);
  digest_.reset();
  tail_.clear();
  if (emit_audit_) emit_audit_(std::move(event));
}

audit::AuditEvent stream_close_event(audit::RequestId request_id, std::string principal, std::string_view connector,
                                     std::uint64_t messages) {
  audit::AuditEvent event;
  event.request_id = request_id;
  event.kind = audit::EventKind::Response;
  event.fields.principal = std::move(principal);
  event.fields.message =
      "stream.close connector=" + std::string(connector) + " messages=" + std::to_string(messages);
  return event;
}

void log_stream_close(const AuditEmitter& emit, audit::RequestId request_id, std::string principal,
                      std::string_view connector, std::uint64_t messages) {
  // An empty emitter drops the event without building it.
  if (emit) emit(stream_close_event(request_id, std::move(principal), connector, messages));
}

void auth_failure_audit_task(const std::shared_ptr<audit::AuditLog>& log, std::string_view route_label,
                             std::optional<std::string> client_addr) {
  audit::append_refusal(log, audit::auth_failure_event(route_label, std::move(client_addr)));
}

}  // namespace zelm::pipeline

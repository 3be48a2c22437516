// hub/stream/stream_tee.h: the tee around a streamed model answer,
// and the small recorders of stream sessions.
//
// The pipeline wraps every streamed answer in a StreamTee. The code that
// relays the upstream stream to the client (it polls the upstream and
// writes each item to the response body) tells the tee about each item in
// the same step in which it relays it, and relays the item unchanged:
//
//   tee.on_chunk(chunk);  write(chunk);    // for every chunk
//   tee.on_error(text);   relay the error  // a transport error ends it
//   tee.on_end();                          // the upstream ended
//
// Beside the relay the tee
//   - keeps shared references to the chunks for the response cache (no
//     copy), giving up for good once the answer outgrows the plan's entry
//     limit (the relay goes on; WARN "cache tee abandoned accumulation:
//     stream exceeds max_entry_bytes");
//   - notes the first byte and keeps the last 16 KiB for the performance
//     recorder;
//   - feeds the StreamDigest when audit body logging is on;
//   - records the completion exactly once, at the first of the end, an
//     error, or its destruction before either (a client that went away):
//     the cache store (only after a clean end, as its own task), the two
//     stream metrics, the performance facts and one audit event of kind
//     Response whose message is "ok_streaming_complete", "streaming_error"
//     or "streaming_partial".
// Nothing recorded can fail, delay or change what the client receives:
// stores and audit appends run beside the stream and are never awaited.
//
// Threads: a tee is used by the one task that writes the response body; no
// lock. Completion tasks go to the executor given at construction; a tee
// without one (no runtime) records nothing when it is destroyed unfinished.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/metrics/hub_metrics.h"
#include "base/time/clock.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/event.h"
#include "hub/audit/fanout.h"
#include "hub/cache/response_cache.h"
#include "hub/stream/stream_digest.h"

namespace zelm::pipeline {

inline constexpr std::string_view kStreamOk = "ok_streaming_complete";
inline constexpr std::string_view kStreamError = "streaming_error";
inline constexpr std::string_view kStreamPartial = "streaming_partial";
inline constexpr std::string_view kTeeAbandoned = "cache tee abandoned accumulation: stream exceeds max_entry_bytes";
inline constexpr std::size_t kTeeTailBytes = 16384;

// Starts the append of one audit event (and its hand-off to the external
// sinks) and returns at once; the outcome is the audit subsystem's to log.
using AuditEmitter = std::function<void(audit::AuditEvent)>;

// The emitter over the hub's sink set: emit_audit_to_sinks with the result
// ignored.
[[nodiscard]] AuditEmitter emit_through_sinks(std::shared_ptr<const audit::MultiSink> sinks);

// The request-level values of the completion event.
struct StreamAuditContext {
  audit::RequestId request_id;
  std::string principal;
  std::optional<std::string> source_ip;
  std::optional<std::string> agent_id;
  std::optional<std::string> install_id;
  std::optional<std::string> app_version;
  std::optional<std::string> build_sha;
  std::optional<std::string> channel;
  std::optional<std::string> user_agent;
};

// What the performance recorder gets at completion: the times in
// milliseconds from the start (absent when no non-empty chunk arrived) and
// the last at most 16 KiB of the stream. The recorder owns the rest of its
// sample context.
struct StreamPerfFacts {
  std::optional<std::uint64_t> first_byte_ms;
  std::optional<std::uint64_t> generation_ms;
  std::uint64_t latency_ms = 0;
  std::string_view tail;  // valid during the call only
};
using PerfRecorder = std::function<void(const StreamPerfFacts&)>;

// The cache side of a tee: present when the answer may be stored.
struct TeeCacheCapture {
  std::shared_ptr<cache::ResponseCache> cache;
  cache::CachePlan plan;
};

struct StreamTeeOptions {
  boost::asio::any_io_executor executor;  // where completion tasks run; empty: none
  std::string connector;                  // the label of the stream metrics
  time::MonotonicTime start;              // when the pipeline began the request
  const time::Clock* clock = &time::system_clock();
  std::shared_ptr<metrics::HubMetrics> metrics;  // REQUIRES: set
  std::optional<TeeCacheCapture> cache;
  PerfRecorder perf;                      // empty: no performance sample
  // Present when the audit setting log_bodies is on: the digest's budget
  // (max_body_log_bytes).
  std::optional<std::uint64_t> digest_budget;
  std::optional<StreamAuditContext> audit;
  AuditEmitter emit_audit;                // REQUIRES: set when `audit` is
};

class StreamTee {
 public:
  explicit StreamTee(StreamTeeOptions options);
  // Records a "streaming_partial" completion when none was recorded and an
  // executor exists.
  ~StreamTee();
  StreamTee(const StreamTee&) = delete;
  StreamTee& operator=(const StreamTee&) = delete;

  // One chunk of the answer, before or as it is relayed.
  void on_chunk(const cache::SharedBytes& chunk);
  // The upstream failed with `error_text`: noted in the digest (the first
  // error wins), then the "streaming_error" completion.
  void on_error(std::string_view error_text);
  // The upstream ended: the "ok_streaming_complete" completion.
  void on_end();

  [[nodiscard]] bool completed() const { return completed_; }
  [[nodiscard]] std::uint64_t total_bytes() const { return total_bytes_; }
  [[nodiscard]] const StreamDigest* digest() const { return digest_ ? &*digest_ : nullptr; }

 private:
  struct Capture {
    TeeCacheCapture target;
    std::vector<cache::SharedBytes> chunks;
    std::uint64_t size = 0;
    bool abandoned = false;
  };

  void finish(std::string_view status);
  void append_tail(std::string_view bytes);

  boost::asio::any_io_executor executor_;
  std::string connector_;
  time::MonotonicTime start_;
  const time::Clock* clock_;
  std::shared_ptr<metrics::HubMetrics> metrics_;
  std::optional<Capture> capture_;
  PerfRecorder perf_;
  std::optional<time::MonotonicTime> first_byte_;
  // The last kTeeTailBytes of the stream, in a buffer of that size.
  std::string tail_;
  std::optional<StreamDigest> digest_;
  std::optional<StreamAuditContext> audit_;
  AuditEmitter emit_audit_;
  std::uint64_t total_bytes_ = 0;
  bool completed_ = false;
};

// The audit event of a closed WebSocket stream session: kind Response,
// message "stream.close connector=<id> messages=<n>", every optional field
// absent. `request_id` is the caller's next pipeline request id.
[[nodiscard]] audit::AuditEvent stream_close_event(audit::RequestId request_id, std::string principal,
                                                   std::string_view connector, std::uint64_t messages);
// Emits stream_close_event(); returns at once.
void log_stream_close(const AuditEmitter& emit, audit::RequestId request_id, std::string principal,
                      std::string_view connector, std::uint64_t messages);

// Starts the append of one authentication-failure event ("auth rejected at
// <label>", principal "anonymous"), coalesced per label and address
// (audit/refusal_events.h: the first at once, then one a second with
// " count=N"), and returns at once; a failed append is logged, never
// reported. Labels: "pipeline.stream.open" (the stream route),
// "ingress.plugin_dispatch" (the plug-in routes).
void auth_failure_audit_task(const std::shared_ptr<audit::AuditLog>& log, std::string_view route_label,
                             std::optional<std::string> client_addr);

}  // namespace zelm::pipeline

// hub/upstream/connector_dispatch.h: one try of a model call at one
// connector, for the HTTP kinds of connector.
//
// Dispatch picks one kind per try, first match wins:
//   1. the id names a proxy connector: an `open_ai` entry streams when the
//      body's "stream" is the boolean true, a `passthrough` entry when its
//      `stream_response` is set (the body is not consulted);
//   2. the id is "passthrough" and the forwarded request carries an
//      "x-zelm-stream" header: the streaming passthrough to the route's
//      "x-zelm-upstream";
//   3. anything else is a WebAssembly connector of the plug-in host: a
//      streamed call ("stream": true) opens the component's stream and
//      falls back to the whole call when the connector is unknown or has no
//      streaming interface; otherwise the whole call. The request is the
//      forwarded one when there is one, else an empty method, path, query
//      and headers with the body. Each has a deadline of 120 s: the whole
//      call, or the stream's set-up (each read of a running stream has its
//      own, in the plug-in host).
//
// Answers, by kind:
//   proxy, whole     status 200, no content type, the whole body
//   proxy, streamed  status 200, no content type, the relay's chunks behind
//                    the keepalive framing (": keepalive\n\n" at once, then
//                    after every 15 s without data)
//   passthrough      the upstream's status (non-2xx included, logged at
//                    WARN), the upstream's content type when it sent one,
//                    its body chunk by chunk as it arrives, unframed
//   component, whole the component's status (0 answers 200; one below 200
//                    or above 599 is 502 "connector answered status N"),
//                    the content type of its headers, its body
//   component, stream status 200, the chunks behind the keepalive framing
//
// Failures are PipelineError values. Proxy failures, except a bad request
// body, are classified by count_upstream_status, which also counts them in
// `upstream_errors`: 429 Throttled (1 s), 503 Unavailable, 4xx BadRequest,
// everything else Internal. Departures: a refused upstream credential
// (401, 403), an upstream that cannot be reached (no connection, a failed
// TLS handshake, a name that does not resolve) and an answer that is not
// one (a 1xx final status, a head over the client's head bound, a whole
// answer over the body limit, a redirect elsewhere) answer 502
// (BadGateway) and move a fallback chain on like a 5xx. A BadGateway's
// text names the connector and the kind of failure, never the upstream's
// URL; the full error, URL included, is logged at WARN ("upstream gave no
// usable answer", fields `connector` and `error`). An
// exchange given up because the call's task was cancelled (its client went
// away) is Internal and counted nowhere: no failure of the upstream, and
// the pipeline records the call as cancelled.
//
// Threads: a try runs on the caller's task; the only task it starts is the
// relay of a streamed proxy answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/metrics/hub_metrics.h"
#include "hub/call/pipeline_error.h"
#include "hub/egress/egress.h"
#include "hub/plugins/supervisor.h"
#include "hub/stream/chunk_stream.h"
#include "hub/upstream/proxy.h"
#include "hub/upstream/proxy_call.h"
#include "net/server/http.h"

namespace zelm::pipeline {

inline constexpr std::string_view kPassthroughConnector = "passthrough";
inline constexpr std::string_view kUpstreamHeader = "x-zelm-upstream";
inline constexpr std::string_view kStreamHeader = "x-zelm-stream";
inline constexpr std::string_view kConnectorNotFound = plugins::kConnectorNotFound;

// What one try answered (the shape of the pipeline's answer).
struct UpstreamAnswer {
  std::uint16_t status = 200;
  std::optional<std::string> content_type;
  std::variant<std::string, ChunkStreamPtr> body;
};
using UpstreamResult = std::expected<UpstreamAnswer, PipelineError>;

// The forwarded request of the passthrough route, as dispatch reads it.
struct ForwardedRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"
  net::Headers headers;
  std::string body;
};

// True only when `body` is a JSON object whose member "stream" is the
// boolean true.
[[nodiscard]] bool stream_flag(std::string_view body);

enum class DispatchKind : std::uint8_t { ProxyWhole, ProxyStream, StreamingPassthrough, Component };

// The kind of a try (see the file comment). `registry` may be null.
[[nodiscard]] DispatchKind choose_kind(const proxy::ProxyRegistry* registry, std::string_view connector_id,
                                       bool stream, const ForwardedRequest* passthrough);

// Counts `error_text` in upstream_errors{connector, status} and answers its
// class: the status is the three digits right after the first "returned ".
[[nodiscard]] PipelineError count_upstream_status(metrics::HubMetrics& metrics, std::string_view connector_id,
                                                  std::string_view error_text);

// The value of the first "content-type" field (ASCII case-insensitive);
// absent when there is none or it is empty or blank.
[[nodiscard]] std::optional<std::string> content_type_of(const net::Headers& headers);

// A 502 answer with `text`: an upstream answer that is not one.
[[nodiscard]] PipelineError bad_gateway(std::string text);
// The answer for an exchange the client broke off: 502 with `text` when
// the upstream could not be reached (Connect, Tls), sent a head over the
// bound (TooLarge) or reset or closed the connection early (Transport), 504 when
// it went silent past the idle bound or ran past the whole-call bound
// (Timeout), 503 with kUpstreamBusyText when the outbound pool already had
// the most calls in flight to the upstream's origin and sent nothing
// (Busy; `text` is not shown); none for other codes.
inline constexpr std::string_view kUpstreamBusyText =
    "upstream busy: too many calls in flight to this upstream; try again shortly\n";
// The answer to a whole call refused because the answers being read
// already hold the process's answer budget (503).
inline constexpr std::string_view kAnswerBudgetBusyText =
    "hub busy: too many upstream answers held in memory; try again shortly\n";
[[nodiscard]] std::optional<PipelineError> broken_exchange(std::optional<net::ClientErrorCode> code,
                                                           std::string text);
// A 502 answer for an upstream that refused the hub's credential (the text
// fallback::kCredentialRefusedText; `text`, the upstream error, is not shown).
[[nodiscard]] PipelineError credential_refused(std::string text);

struct DispatchSettings {
  std::shared_ptr<const proxy::ProxyRegistry> registry;  // may be null: no proxy connectors
  metrics::HubMetrics* metrics = nullptr;                // REQUIRES: set
  proxy::CallOptions proxy_options;                      // the whole answers' body limit
  // The egress allow-list: the streaming passthrough dials only hosts it
  // admits, and every request (proxy connectors too) may go through a
  // proxy named by the environment only for such a host. Null: an empty
  // list (no passthrough host, no environment proxy).
  std::shared_ptr<const egress::EgressState> egress;
  std::chrono::steady_clock::duration keepalive = kKeepaliveInterval;
  // The WebAssembly connectors; null: none is loaded.
  std::shared_ptr<plugins::ConnectorSupervisor> components;
  // The deadline of a whole component call and of a stream's set-up.
  std::chrono::steady_clock::duration component_deadline = plugins::kConnectorDeadline;
};

// The options of a proxy call made on behalf of a client: a proxy named
// by the environment may carry it only to a host `egress` admits (null:
// none); the whole answer's bound is the registry client's own.
[[nodiscard]] proxy::CallOptions proxy_call_options(std::shared_ptr<const egress::EgressState> egress);

// One try. `request_id_hex` and `principal` are for the "dispatch start"
// log line (and a component's call); they are viewed, not copied, so they
// must outlive the try. `alias_model` is the proxy calls' requested model.
// `stream_known`, when given, is stream_flag() of the body that decides
// (the passthrough's when there is one, else `body`), parsed already.
[[nodiscard]] boost::asio::awaitable<UpstreamResult> dispatch_one(const DispatchSettings& settings,
                                                                 std::string_view request_id_hex,
                                                                 std::string_view principal,
                                                                 std::string connector_id, std::string body,
                                                                 std::optional<std::string> alias_model,
                                                                 const ForwardedRequest* passthrough,
                                                                 std::optional<bool> stream_known = std::nullopt);

// The streaming passthrough alone (kind 2).
[[nodiscard]] boost::asio::awaitable<UpstreamResult> stream_passthrough(const DispatchSettings& settings,
                                                                       ForwardedRequest request);

}  // namespace zelm::pipeline

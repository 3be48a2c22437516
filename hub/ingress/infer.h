// hub/ingress/infer.h: the inference entry of the main listener, the one
// operation behind POST /v1/infer/{connector}[/{model}].
//
// infer() reads the caller's run id, client address, credential and cache
// directives, hands a PipelineRequest to pipeline::handle and turns the
// result into the answer:
//   - a PipelineError: pipeline_error_response (outcome.h);
//   - a streamed answer: status 200, "text/event-stream", the chunks relayed
//     as the pipeline yields them;
//   - a whole answer: its status (200 but for a WebAssembly connector's
//     own, which dispatch has kept within 200-599), "application/json" when
//     the first byte after white space is "{" or "[", else
//     "application/octet-stream";
// then the cache status and context-warning headers, `x-run-id` when the
// request carried a usable one, and the three request metrics (in-flight
// gauge, `requests` {connector, outcome}, `request_latency_seconds`
// {connector}). A bad x-zelm-cache header is answered 400 before the
// pipeline runs, and counted like any other answer. A call whose task is
// cancelled (its client went away) has no answer: it is counted with the
// outcome Cancelled and its latency so far, and the awaitable ends with
// operation_aborted.
//
// The connector label is the name as written in the path; so that a
// client cannot grow the metric families without bound, a name that is
// neither a known connector (a proxy or WebAssembly connector, a fallback
// chain or a model alias) nor admitted by the pipeline is counted as "(unknown)".
//
// Threads: on the connection's task; holds no lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/metrics/hub_metrics.h"
#include "hub/call/pipeline_error.h"
#include "hub/state/entries.h"
#include "net/server/http.h"

namespace zelm::state {
struct HubState;
}

namespace zelm::ingress {

inline constexpr std::string_view kRunIdHeader = "x-run-id";
inline constexpr std::string_view kEventStream = "text/event-stream";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kUnknownConnector = "(unknown)";
inline constexpr std::size_t kRunIdMax = 128;

// The run id of the first x-run-id value: none when absent or holding a
// byte that is neither a tab nor visible ASCII; else its letters, digits
// and "-", ".", ":", "_" in order, at most 128; none when nothing remains.
[[nodiscard]] std::optional<std::string> run_id(const net::Headers& headers);

// The outcome label of a final status.
[[nodiscard]] metrics::RequestOutcome request_outcome(unsigned status);

// The status pipeline_error_response (outcome.h) answers `error` with,
// without building the answer (and so without its log line).
[[nodiscard]] unsigned pipeline_error_status(const pipeline::PipelineError& error);

// Counts one model call, as the inference entry does: `requests` by
// connector and outcome (request_outcome(status)) and
// `request_latency_seconds` since `started`, under `connector` when the
// call was admitted (past authentication and the ACL) or names a
// connector the hub knows, else under kUnknownConnector. Null metrics:
// nothing.
void record_request_metrics(const state::HubState& state, std::string_view connector, bool admitted, unsigned status,
                            std::chrono::steady_clock::time_point started);

// Counts one model call dropped because its client went away before it was
// answered: outcome Cancelled, the latency so far, under `connector` when
// the hub knows it, else under kUnknownConnector (such a call is never
// taken as admitted). Null metrics: nothing.
void record_cancelled_call(const state::HubState& state, std::string_view connector,
                           std::chrono::steady_clock::time_point started);

// The content type of a whole answer body.
[[nodiscard]] std::string_view whole_content_type(std::string_view body);

// The content type of a whole answer served as the zstd frame a cache hit
// holds: the one its uncompressed body gets, from the decoded head alone.
inline constexpr std::size_t kSniffPiece = 256;
[[nodiscard]] std::string_view compressed_content_type(std::string_view coded);

// The entry itself. REQUIRES: `state` outlives the awaitable.
[[nodiscard]] boost::asio::awaitable<net::Response> infer(const state::HubState& state, pipeline::InferCall call);

}  // namespace zelm::ingress

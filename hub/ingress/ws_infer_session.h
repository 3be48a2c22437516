// hub/ingress/ws_infer_session.h: the WebSocket inference session, a
// request-and-answer protocol over one upgraded connection.
//
// Every Text or Binary message is one request body (its bytes as they
// are; the frame type makes no difference) and one model call: it runs
// through pipeline::handle as an HTTP call to the connector would, with
// the upgrade's credential (authenticated again), the client's address and
// the path's name (so an alias is the model override). Every guard of the
// call applies (ban, grant, content policy, QoS, the vault in the
// principal's effective mode: block refuses, mask masks the prompt
// upstream and unmasks the answer with this message's tokens) and the call
// leaves its usage row and audit events. It is counted as the inference
// entry counts a call (record_request_metrics, infer.h: `requests` by
// outcome and `request_latency_seconds` under the name as written, and the
// in-flight gauge while it runs); a call dropped with its client counts
// as Cancelled, as over HTTP (record_cancelled_call).
// A streamed answer is joined into one message.
//
// Success is one Binary message with the answer body. A refusal or failure
// is one Text message with session_error_text() of the error (an Internal
// error's cause is logged and the client reads Internal("internal
// error"), as the HTTP routes answer "internal error\n"); after a throttle
// the session goes on, after anything else it ends. At its end one
// stream-close record with the number of Text and Binary messages received
// (refused ones included). It sends no Close frame of its own.
//
// Threads: runs on the connection's executor; messages strictly in order.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/call/pipeline_error.h"
#include "hub/ingress/stream_route.h"
#include "net/server/websocket.h"

namespace zelm::ingress {

// What the client reads of an Internal error.
inline constexpr std::string_view kInternalErrorText = "internal error";

// The wait as a duration text: whole seconds of at least 1 as "<s>[.<frac>]s",
// shorter waits in the largest of "ms", "µs", "ns" that gives an integer
// part of at least 1, fraction digits without trailing zeros; zero "0ns".
[[nodiscard]] std::string duration_text(pipeline::RetryAfter wait);

// The debug rendering of the session's errors:
//   Throttled { retry_after: 1.5s }
//   VaultBlocked { rules: ["email", "email"], matches: 2, masked_body: Some("…") }
//   BadRequest("…"), Internal("…")   (texts quoted as text::debug_quoted)
[[nodiscard]] std::string session_error_text(const pipeline::PipelineError& error);

// The error as the client may see it: an Internal error's cause is logged
// (ERROR "pipeline internal error", field `error`, as the HTTP
// routes log it) and replaced by kInternalErrorText.
[[nodiscard]] pipeline::PipelineError client_error(pipeline::PipelineError error);

// One message: the connector's answer body, or the refusal or failure.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, pipeline::PipelineError>> answer_message(
    const StreamSession& session, std::string body);

[[nodiscard]] boost::asio::awaitable<void> ws_infer_session(net::WebSocket& client, StreamSession session);

}  // namespace zelm::ingress

// hub/ingress/ws_infer_session.h: the WebSocket inference session, a
// request-and-answer protocol over one upgraded connection.
//
// Every Text or Binary message is one request body (its bytes as they
// are; the frame type makes no difference), answered by exactly one
// message before the next is read (no read-ahead):
//   - QoS admission per message (`rate_limit_throttles` + 1 when
//     throttled);
//   - the vault's tier-1 rules: each match counts in `vault_matches` with
//     the hub-wide mode's label ("block", "observe", else "unknown"); only
//     in block mode is the message refused. No masking, no tier 2, no
//     per-principal mode;
//   - a direct call of the connector: a proxy connector with the model
//     override of resolve_connector_alias; any other id is a WebAssembly
//     connector, which this build has no host for: it answers as a
//     connector that cannot be found.
// Success is one Binary message with the answer body. A refusal or failure
// is one Text message with session_error_text(); after a throttle the
// session goes on, after anything else it ends. It writes no usage row and
// no per-message audit event; at its end one stream-close record with the
// number of Text and Binary messages received (refused ones included).
// It sends no Close frame of its own.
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

// The error of a WebAssembly connector that no host has loaded.
inline constexpr std::string_view kConnectorNotFound = "connector: connector not found";

// The wait as a duration text: whole seconds of at least 1 as "<s>[.<frac>]s",
// shorter waits in the largest of "ms", "µs", "ns" that gives an integer
// part of at least 1, fraction digits without trailing zeros; zero "0ns".
[[nodiscard]] std::string duration_text(pipeline::RetryAfter wait);

// The debug rendering of the session's errors:
//   Throttled { retry_after: 1.5s }
//   VaultBlocked { rules: ["email", "email"], matches: 2, masked_body: Some("…") }
//   BadRequest("…"), Internal("…")   (texts quoted as text::debug_quoted)
[[nodiscard]] std::string session_error_text(const pipeline::PipelineError& error);

// One message: the connector's answer body, or the refusal or failure.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, pipeline::PipelineError>> answer_message(
    const StreamSession& session, std::string body);

[[nodiscard]] boost::asio::awaitable<void> ws_infer_session(net::WebSocket& client, StreamSession session);

}  // namespace zelm::ingress

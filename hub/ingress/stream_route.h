// hub/ingress/stream_route.h: GET /v1/stream/{connector}, a long-lived
// WebSocket from a client to a connector.
//
// The handler extracts, in order: the percent-decoded path segment
// ("Invalid URL: ..." on a segment that is not UTF-8), the `token` query
// parameter (a second `token` is refused with the query rejection), and
// the WebSocket upgrade request (the refusals of net/server/websocket.h).
// Only then, before agreeing to the upgrade, it:
//   1. resolves the requested name through the model-alias map;
//   2. authenticates the credential (stream_credential: the `token` value
//      when present and not empty, else the Authorization bearer or
//      x-api-key header, as an HTTP call carries it): on failure
//      `auth_failures` + 1, an
//      AuthFailure audit event "auth rejected at pipeline.stream.open"
//      appended in the background, coalesced (the first at once, then one
//      a second with " count=N"), and 401 "unauthorized\n";
//   3. refuses a banned principal: `auth_failures` + 1, INFO
//      "stream open denied: principal banned" (target zelm_hub::pipeline,
//      field `principal`), 403 "forbidden\n";
//   4. notes the principal in the directory (awaited, never refuses);
//   5. takes a request id from the pipeline counter;
//   6. checks the connector grant on the resolved id: 403 "forbidden\n",
//      nothing counted, logged or audited;
//   6a. admits the open as a call of the QoS limiter, then takes one of the
//      principal's `server.ws_max_sessions_per_principal` session places,
//      held until the session ends: past either, 429 "rate limit\n" with
//      Retry-After (the limiter's wait; 1 s for the session bound),
//      `rate_limit_throttles` + 1 and a coalesced Error event
//      "rate limit: request throttled" or "rate limit: too many open
//      sessions";
//   7. appends the Dispatch event "stream.open connector=<id>" (awaited;
//      a failed append does not change the answer).
// It then answers 101 and runs, on the connection, the bridge
// (ws_bridge.h) when the resolved connector id (the one the grant was
// checked for) is a key of the stream-upstream table, else the inference
// session (ws_infer_session.h).
//
// Threads: any io thread; the handler holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/server/websocket.h"

namespace zelm::ingress {

inline constexpr std::string_view kStreamAuthLabel = "pipeline.stream.open";
inline constexpr std::string_view kStreamBanned = "stream open denied: principal banned";
inline constexpr std::string_view kStreamOpenPrefix = "stream.open connector=";
inline constexpr std::string_view kTooManySessionsEvent = "rate limit: too many open sessions";

// The `token` query parameter of the WebSocket routes.
struct TokenQuery {
  std::optional<std::string> token;
};

// Reads `token` from a query string (the text after the first "?"):
// pieces split at "&", empty pieces skipped, each split at its first "="
// and form-decoded ('+' a space, %XX its byte, invalid UTF-8 replaced by
// U+FFFD); pieces of other names are ignored. Error: the rejection text
// ("duplicate field `token`") when `token` occurs twice.
[[nodiscard]] std::expected<TokenQuery, std::string> parse_token_query(std::string_view query);

// The credential of an upgrade request: `token` when present and not empty
// (a credential in the query wins over one in a header), else
// client_token() of the headers. Keys in URLs end up in access logs, so
// clients that can set headers should.
[[nodiscard]] std::optional<std::string> stream_credential(std::optional<std::string> token,
                                                           const net::Headers& headers);

// The limits of a stream's client connection, from the `server.ws_*`
// settings: the largest message (refused with 1009), the process's message
// budget (HubState::ws_message_budget) and the wait for room there (1013),
// the idle bound (also the stall bound of a message under way) and the
// ping rate (1008).
[[nodiscard]] net::WsLimits stream_limits(const state::HubState& state);

// What ends a session besides its messages (stream_watch.h).
struct StreamBounds {
  // No message for this long while no call runs.
  std::chrono::steady_clock::duration idle = net::kWsIdleTimeout;
  // Bound of a session's life, whatever it does.
  std::chrono::steady_clock::duration lifetime = std::chrono::hours(1);
  // How often the principal's standing is checked again.
  std::chrono::steady_clock::duration check_interval = std::chrono::milliseconds(250);
};

// What a stream session starts with, handed over by the route.
struct StreamSession {
  state::HubState state;
  std::string principal;
  std::vector<std::string> groups;
  std::optional<std::string> email;
  std::string connector_id;  // after alias resolution
  std::string requested;     // the path segment as written
  // The credential the upgrade authenticated with: each message of an
  // inference session is a model call of its own, authenticated again.
  std::optional<std::string> credential{};
  // The client's address as an HTTP call from it would record it.
  std::optional<std::string> source_ip{};
  StreamBounds bounds{};
  // An agent session (hub/runs/session.h): `connector_id` holds the
  // agent's id, the standing has no connector grant (the run's model and
  // tool calls check their own), and the ended event names the agent.
  bool agent = false;
};

// The idle and lifetime bounds of the `server.ws_*` settings.
[[nodiscard]] StreamBounds stream_bounds(const state::HubState& state);

// Appends the stream-close audit record (pipeline::stream_close_event with
// a fresh pipeline request id) of a session that carried `messages`
// messages, and waits for the append; its outcome is ignored.
[[nodiscard]] boost::asio::awaitable<void> record_stream_close(const StreamSession& session, std::uint64_t messages);

[[nodiscard]] Handler stream_connector_handler(state::HubState state);

}  // namespace zelm::ingress

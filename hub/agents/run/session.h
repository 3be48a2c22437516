// hub/agents/run/session.h: GET /v1/agent/{agent_id}/stream, an agent run
// streamed over a WebSocket.
//
// The route extracts, in order: the percent-decoded path segment, the
// `token` query parameter (ingress::parse_token_query), the WebSocket
// upgrade request (the refusals of net/server/websocket.h). Before it
// agrees to the upgrade it authenticates the caller, from Authorization
// "Bearer ", x-api-key or else `token` (401 "unauthorized\n", a banned
// principal 403 "forbidden\n", both counted in `auth_failures`; no
// WebSocket), and finds the agent (404 "agent '<id>' not found\n").
//
// The session, once upgraded:
//   1. waits for the first message: Text is the prompt (also when empty),
//      Binary its payload as UTF-8 with invalid sequences replaced. A
//      Close, the end of the connection or a read error first gets the Text
//      frame "first message must be the prompt" and ends the session (the
//      layer answers pings, so a Ping before the prompt changes nothing);
//   2. starts run_agent_loop (runner.h) as a task of its own with the
//      caller's credential, joined by a channel of 32 steps;
//   3. sends every step as one Text frame (encode_step) and ends after the
//      frame of a "done" or "error" step, when the loop ends, or when a send
//      fails. Messages the client sends after the prompt are read and
//      dropped; a close or a lost client ends the session, and the loop
//      stops at its next step.
// At its end the session gives the client a moment to close, then drops
// the connection. It sends no Close frame of its own.
//
// Threads: the session, its reader and the loop run on the connection's
// executor and share only the channel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/agents/manifest.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/server/websocket.h"

namespace zelm::agents {

inline constexpr std::string_view kFirstMessageMustBePrompt = "first message must be the prompt";
inline constexpr std::size_t kStepChannelRoom = 32;

[[nodiscard]] boost::asio::awaitable<void> ws_agent_session(net::WebSocket& client,
                                                            std::shared_ptr<const state::HubState> state,
                                                            AgentManifest manifest,
                                                            std::optional<std::string> credential);

[[nodiscard]] ingress::Handler agent_stream_handler(std::shared_ptr<const state::HubState> state);

}  // namespace zelm::agents

// hub/runs/session.h: GET /v1/agent/{agent_id}/stream, an agent run
// streamed over a WebSocket.
//
// The route extracts, in order: the percent-decoded path segment, the
// `token` query parameter (ingress::parse_token_query), the WebSocket
// upgrade request (the refusals of net/server/websocket.h). Before it
// agrees to the upgrade it authenticates the caller's credential as the
// stream route reads it (ingress::stream_credential: `token` when present
// and not empty, else Authorization "Bearer " or x-api-key; 401
// "unauthorized\n", a banned principal 403 "forbidden\n", both counted in
// `auth_failures`; no WebSocket), and finds the agent (404 "agent '<id>'
// not found\n"). The connection takes the stream route's limits
// (ingress::stream_limits: the largest message, the process message
// budget, the ping rate, the idle bound).
//
// The session, once upgraded:
//   1. waits for the first message: Text is the prompt (also when empty),
//      Binary its payload as UTF-8 with invalid sequences replaced. A
//      Close, the end of the connection or a read error first gets the Text
//      frame "first message must be the prompt" and ends the session (the
//      layer answers pings, so a Ping before the prompt changes nothing);
//      a message over the largest ends it with the layer's Close 1009. The
//      prompt's share of the message budget is given back once the run
//      holds it;
//   2. starts run_agent_loop (runner.h) as a task of its own with the
//      caller's credential, joined by a channel of 32 steps;
//   3. sends every step as one Text frame (encode_step) and ends after the
//      frame of a "done" or "error" step, when the loop ends, or when a send
//      fails. Messages the client sends after the prompt are read and
//      dropped; a close or a lost client ends the session, and the loop
//      stops at its next step.
// Beside it runs the stream sessions' standing watch (ingress::watch_stream,
// without a connector grant: the run's calls check their own): a ban or a
// credential that no longer authenticates ends the session with Close 1008
// and the audit event "stream.ended agent=<id> reason=<reason>"; no prompt
// within the idle bound, or the session lifetime, ends it with Close 1001.
// When the run ends (the frame of "done" or "error" sent, or the loop
// gone) the session sends Close 1000 at once and ends when the client
// answers it; a client that does not answer within a grace of 10 s, or one
// that stays connected after another end, is dropped.
//
// Threads: the session, its reader, its watch and the loop run on the
// connection's executor and share only the channel and the session's
// activity record.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/agents/manifest.h"
#include "hub/ingress/router.h"
#include "hub/ingress/stream_route.h"
#include "hub/state/hub_state.h"
#include "net/server/websocket.h"

namespace zelm::agents {

inline constexpr std::string_view kFirstMessageMustBePrompt = "first message must be the prompt";
inline constexpr std::size_t kStepChannelRoom = 32;

// `session` is the caller as the route authenticated it (principal,
// groups, credential, address), the agent's id as `connector_id`, and the
// bounds; `agent` is set.
[[nodiscard]] boost::asio::awaitable<void> ws_agent_session(net::WebSocket& client,
                                                            std::shared_ptr<const state::HubState> state,
                                                            AgentManifest manifest, ingress::StreamSession session);

[[nodiscard]] ingress::Handler agent_stream_handler(std::shared_ptr<const state::HubState> state);

}  // namespace zelm::agents

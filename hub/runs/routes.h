// hub/runs/routes.h: the main listener's agent and knowledge-base
// routes, for the ingress route table (hub/process hands them over as
// ingress::SuppliedRoutes, so the ingress never links this library).
//
//   GET    /v1/agents                   any authenticated caller: the view
//   GET    /v1/agents/{agent_id}        any authenticated caller: one agent
//   POST   /v1/agents                   "agents:write": create
//   PUT    /v1/agents/{agent_id}        "agents:write": create or replace
//   DELETE /v1/agents/{agent_id}        "agents:write": remove a dynamic agent
//   GET    /v1/knowledge_bases          any authenticated caller: the view
//   GET    /v1/knowledge_bases/{kb_id}  any authenticated caller: one record
//   POST   /v1/knowledge_bases          "kb:write": create
//   PUT    /v1/knowledge_bases/{kb_id}  "kb:write": create or replace
//   DELETE /v1/knowledge_bases/{kb_id}  "kb:write": remove
//   POST   /v1/agent/{agent_id}         run once, answer the AgentAnswer
//   GET    /v1/agent/{agent_id}/stream  WebSocket session (session.h)
//
// Every route authenticates first through ingress::authenticate_caller (the
// credential of ingress::client_token): 401 "unauthorized\n", a banned
// principal 403 "forbidden\n", both counted in `auth_failures`. A path id
// that is not UTF-8 once decoded answers 400 "Invalid URL: ...". Writes
// answer after their view is rebuilt, so a read on this hub sees them;
// the existence check and the write of one id are one step within this hub.
// Refusal texts are plain text (also those shaped as JSON objects); records
// and validation answers are "application/json". No route audits; store
// work runs on the blocking pool.
//
// The run route checks, after authentication: the agent exists (404 "agent
// '<id>' not found\n"), the prompt is not blank (400 "prompt must not be
// empty\n"), an "x-quor-call-depth" of 0 (429 "federation depth limit
// reached (server max 4 hops)\n"), a trace or session id over 128 bytes
// (400 "<header name> longer than 128 bytes\n"), the budget of the caller's
// "x-quor-trace-id" (429 "federation call budget exhausted (server max 16
// calls per trace)\n"; a request without a usable trace id spends none),
// then runs with the session of "x-zelm-session" (keyed by caller, agent
// and session id) and answers 200 with the AgentAnswer.
//
// Threads: built once at start-up; every handler holds its own share of
// the state and may run on any io thread.
#pragma once

#include <memory>

#include "hub/ingress/routes.h"
#include "hub/state/hub_state.h"

namespace zelm::agents {

// The agent, knowledge-base and run routes. The agent list carries the
// bundle facts of the state's bundle store (none without one).
[[nodiscard]] ingress::SuppliedRoutes agent_routes(const state::HubState& state);

// Fills the administrative views of agents and knowledge bases
// (state.views.agents, state.views.knowledge_base_backends) from the
// catalogs the state holds, and state.views.bundle_objects from its
// bundle store; nothing for what is absent.
void install_agent_views(state::HubState& state);

}  // namespace zelm::agents

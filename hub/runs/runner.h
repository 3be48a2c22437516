// hub/runs/runner.h: running an agent.
//
// A run drives the agent's model through a bounded loop. Every model call
// and every tool call is an ordinary call of the request pipeline
// (pipeline::handle) with the caller's own credential, the connector (the
// agent's `llm.connector`, or the tool's name: a tool is the connector of
// that id) and the agent's id, so each call is authenticated, policed,
// rate-limited, scanned, metered and audited like any other. The runner
// itself authenticates nothing and never fails: every failure becomes a
// step and the text of the answer.
//
// The loop, for iteration n = 1 ... `limits.max_iterations`:
//   1. model call with pinned_request(llm, transcript) (steps.h);
//   2. a reply starting with "DONE:" ends the run with the rest, trimmed;
//      a reply without tool calls ends it with the whole reply;
//   3. else the first `limits.max_tool_calls_per_step` calls run one after
//      another: an allowed tool through the pipeline, its result appended
//      as "\n[tool_result from '<tool>']: <result>\n"; a tool outside
//      `tools.allowed` gives an error step (REST: and the line
//      "\n[tool_error: '<tool>' not allowed]\n").
// The transcript starts as "[system]: <system>\n[user]: <prompt>" (the
// prompt alone without a system prompt), or, for a REST run with a live
// session, as the remembered transcript + "\n[user]: " + prompt. Model
// replies are never appended.
//
// Bounds: `limits.timeout_seconds` bounds the whole run; at the limit the
// pending pipeline call is dropped (cancelled where it waits) and the run
// ends with the step {"error", "run exceeded limits.timeout_seconds (<n> s)"}.
// The transcript is bounded at 16 MiB: past it the run ends with the step
// {"error", "transcript limit of 16777216 bytes reached"}. The steps of a
// run share one budget of the same size, on every entry: a step's content
// past what is left of it is cut (at a character boundary) and ends with
// kStepCutMarker and the number of bytes dropped, so neither an answer nor
// the steps a stream sends grow with the model's replies. An Internal
// pipeline error reads Internal("internal error") in steps and answers;
// its cause is logged (target "zelm_hub::agents").
//
// Threads: a run is one sequence of awaits on the calling coroutine's
// executor (it spawns each pipeline call there, to bound it by time); the
// state it is given is held for the run's whole life.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/agents/manifest.h"
#include "hub/agents/steps.h"
#include "hub/state/hub_state.h"

namespace zelm::agents {

inline constexpr std::size_t kTranscriptLimit = 16ULL << 20;
// Ends a cut step, followed by "<n> bytes cut]".
inline constexpr std::string_view kStepCutMarker = "\xe2\x80\xa6 [step limit of 16777216 bytes per run reached: ";

// The REST run: answers the whole result. With `memory_key` (the key of
// the session in state.agent_sessions, compound_key(principal, agent id,
// session id)) the run continues the remembered transcript and remembers
// the new one when it ends with an answer (not after an "agent error: ").
// MCP agent tools pass none.
//
// Failure texts: "agent error: LLM call failed: <diagnostic>" (step
// "LLM call failed: <diagnostic>"), "agent error: streaming LLM not
// supported yet", "agent reached max iterations without a final answer"
// (iterations = max), "agent error: run exceeded limits.timeout_seconds (<n> s)",
// "agent error: transcript limit of 16777216 bytes reached". Tool results:
// the body, "tool error: <diagnostic>" or "streaming tool response not
// supported yet"; a refused tool: "tool '<t>' not in agent's allowed list".
[[nodiscard]] boost::asio::awaitable<AgentAnswer> run_agent(std::shared_ptr<const state::HubState> state,
                                                            AgentManifest manifest, std::string prompt,
                                                            std::optional<std::string> memory_key,
                                                            std::optional<std::string> credential);

// Where the streaming loop hands each step; answers false when the
// receiver is gone, which ends the loop at once.
using StepSink = std::function<boost::asio::awaitable<bool>(AgentStep)>;

// The streaming run: no memory; steps are handed over as they happen, the
// final answer in a "done" step ("max iterations reached" with step =
// max at the limit). A failed or streamed model call gives the one step
// {"error", "LLM call failed"}; a failed or streamed tool call the result
// "tool error"; a refused tool {"error", "tool '<t>' not allowed"} and no
// transcript line. Every run ends with a "done" or an "error" step unless
// the receiver left.
[[nodiscard]] boost::asio::awaitable<void> run_agent_loop(std::shared_ptr<const state::HubState> state,
                                                          AgentManifest manifest,
                                                          std::optional<std::string> credential,
                                                          std::string prompt, StepSink sink);

// The connectors a tool or a knowledge-base backend may name, in this
// order: the plug-in host's loaded manifests, then the
// `[[proxy_connectors]]` ids in configuration order (duplicates dropped).
[[nodiscard]] std::vector<std::string> loaded_connector_ids(const state::HubState& state);

}  // namespace zelm::agents

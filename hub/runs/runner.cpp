/*
 * Runs an agent as a loop: the transcript goes to the agent's model connector, the tool calls
 * named in the reply are carried out, their results join the transcript, and the model is asked
 * again until an answer, a failure, the deadline or the iteration limit ends it. run_agent
 * collects the steps for one answer and recalls and stores session memory around the loop;
 * run_agent_loop hands the steps to the caller's sink and uses no memory. Both build the
 * transcript first and then drive the same Loop, whose model and tool calls go through
 * bounded_call under one deadline fixed at construction.
 */
#include "hub/runs/runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "hub/agents/memory.h"
#include "hub/pipeline/contract.h"
#include "hub/pipeline/pipeline.h"

namespace zelm::agents {
namespace {

namespace asio = boost::asio;
using pipeline::PipelineError;
using pipeline::PipelineResult;

constexpr std::string_view kTarget = "zelm_hub::agents";
constexpr std::string_view kInternalCause = "agent pipeline call failed";
constexpr std::string_view kDonePrefix = "DONE:";
constexpr std::string_view kAgentError = "agent error: ";
// A run's time limit beyond any a manifest can sensibly ask for; keeps the
// deadline arithmetic in range.
constexpr std::chrono::seconds kLongestRun{std::chrono::hours(24 * 365)};

// One pipeline call and the moment it may last until.
struct CallSlot {
  explicit CallSlot(const asio::any_io_executor& executor) : wake(executor) {}
  std::optional<PipelineResult> result;
  asio::steady_timer wake;
  asio::cancellation_signal cancel;
};

// Takes both arguments by value so that the coroutine frame owns them: pipeline::handle gets a
// reference to the state, and a cancelled call may still be unwinding after bounded_call has
// returned.
asio::awaitable<PipelineResult> call_pipeline(std::shared_ptr<const state::HubState> state,
                                              pipeline::PipelineRequest request) {
  co_return co_await pipeline::handle(*state, std::move(request));
}

// The call's result, or none when `deadline` passed first: the call is
// then cancelled where it waits and its result, if any, dropped.
asio::awaitable<std::optional<PipelineResult>> bounded_call(std::shared_ptr<const state::HubState> state,
                                                            pipeline::PipelineRequest request,
                                                            std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the completion handler, which may run after this coroutine has given up at the
  // deadline and still writes to the slot.
  auto slot = std::make_shared<CallSlot>(executor);
  slot->wake.expires_at(deadline);
  asio::awaitable<PipelineResult> work = call_pipeline(std::move(state), std::move(request));
  asio::co_spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(slot->cancel.slot(), [slot](std::exception_ptr failure, PipelineResult result) {
                   // An exception from the pipeline becomes an Internal error here, so callers see
                   // one kind of failure and the loop ends or goes on as for any refusal.
                   if (failure) {
                     std::string what = "unknown exception";
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     result = std::unexpected(PipelineError{pipeline::Internal{std::move(what)}});
                   }
                   // The result is set before the timer is cancelled, because the woken waiter
                   // tells completion from timeout by the result alone.
                   slot->result = std::move(result);
                   slot->wake.cancel();
                 }));
  // Cancelling a timer that nobody waits on does not affect a later wait, so a call that has
  // already finished must skip the wait or it would sleep until the deadline. as_tuple turns the
  // abort into a value instead of an exception.
  if (!slot->result) (void)co_await slot->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (slot->result) co_return std::move(slot->result);
  // Terminal is the cancellation type that a spawned coroutine reacts to by default.
  slot->cancel.emit(asio::cancellation_type::terminal);
  co_return std::nullopt;
}

// The debug form of a refusal; an Internal error's own text stays in the log.
std::string diagnostic(const PipelineError& error) {
  if (const auto* internal = std::get_if<pipeline::Internal>(&error)) {
    log::error(kTarget, kInternalCause, {{"error", internal->message}});
    return pipeline::debug_string(PipelineError{pipeline::Internal{"internal error"}});
  }
  return pipeline::debug_string(error);
}

// Recalled text wins over the system prompt, which the session's first run already put at its
// start: "[system]: Be brief\n[user]: Hi" grows by "\n[user]: More". With neither, the transcript
// is the bare prompt without a "[user]" mark.
std::string start_transcript(const AgentManifest& m, std::string_view prompt, const std::optional<std::string>& recalled) {
  if (recalled && !recalled->empty()) return *recalled + "\n[user]: " + std::string(prompt);
  if (!m.prompt.system.empty()) return "[system]: " + m.prompt.system + "\n[user]: " + std::string(prompt);
  return std::string(prompt);
}

// Exact, case-sensitive match; an empty list refuses every tool.
bool allowed(const AgentManifest& m, std::string_view tool) {
  return std::find(m.tools.allowed.begin(), m.tools.allowed.end(), tool) != m.tools.allowed.end();
}

// How a run ended. `answer` is the REST answer text; `remember` whether the
// transcript goes into the session memory.
struct Ending {
  std::string answer;
  std::uint32_t iterations = 0;
  bool remember = false;
};

// One run's loop, shared by the REST and the streaming entries; they
// differ only in the texts of their failure steps and in how a run ends.
class Loop {
 public:
  // The deadline is set once, so model and tool calls all draw on the same time. A timeout_seconds
  // of 40000000 is cut to 31536000, the 365 days of kLongestRun, before it is added to the clock.
  Loop(std::shared_ptr<const state::HubState> state, const AgentManifest& manifest,
       std::optional<std::string> credential, bool streaming, StepSink emit)
      : state_(std::move(state)),
        m_(manifest),
        credential_(std::move(credential)),
        streaming_(streaming),
        emit_(std::move(emit)),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::seconds(std::min<std::uint64_t>(manifest.limits.timeout_seconds, kLongestRun.count()))) {}

  // Every coroutine call below takes named arguments and every awaited
  // result is named before it is tested: g++ 12 destroys temporary
  // arguments of a coroutine call twice and mishandles a co_await inside a
  // condition.
  asio::awaitable<Ending> run(std::string& transcript) {
    // A recalled session plus the new prompt can be over the limit before any model call; such a
    // run reports 0 iterations.
    if (transcript.size() > kTranscriptLimit) {
      std::string limit = transcript_limit_text();
      co_return co_await fail(0, std::move(limit));
    }
    // The counter is 64 bits wide so that it can pass a limit of 4294967295; a 32-bit one would
    // wrap to 0 and never end the loop.
    for (std::uint64_t n64 = 1; n64 <= m_.limits.max_iterations; ++n64) {
      const auto n = static_cast<std::uint32_t>(n64);
      std::string request = pinned_request(m_.llm, transcript);
      // Two layers of failure: an empty optional means the deadline passed, an error inside it
      // means the pipeline refused. Either one ends the run here, unlike a refused tool call.
      std::optional<PipelineResult> model = co_await call(m_.llm.connector, std::move(request));
      if (!model) {
        std::string late = timeout_text();
        co_return co_await fail(n, std::move(late));
      }
      if (!*model) {
        std::string why = streaming_ ? std::string("LLM call failed") : "LLM call failed: " + diagnostic((*model).error());
        co_return co_await fail(n, std::move(why));
      }
      if (pipeline::is_streamed(**model)) {
        if (streaming_) {
          std::string why = "LLM call failed";
          co_return co_await fail(n, std::move(why));
        }
        // The step and the answer carry different wordings, so this ending does not go through
        // fail().
        AgentStep refused{n, "error", std::nullopt, "streaming LLM not yet supported in agent runner"};
        (void)co_await emit(std::move(refused));
        co_return Ending{std::string(kAgentError) + "streaming LLM not supported yet", n, false};
      }
      std::string reply = reply_text(m_.llm.model.has_value(), std::get<std::string>((**model).body));
      // The step gets a copy because emit may cut it; the done marker and the tool calls are read
      // from the full reply.
      AgentStep said{n, "llm", std::nullopt, reply};
      const bool kept = co_await emit(std::move(said));
      if (!kept) co_return gone(n);
      // The marker counts only at the very start of the reply: "DONE: 42\n" ends the run with the
      // answer "42".
      if (reply.starts_with(kDonePrefix)) {
        std::string answer(text::trim_unicode_space(std::string_view(reply).substr(kDonePrefix.size())));
        co_return co_await finish(n, std::move(answer));
      }
      std::vector<ToolCall> calls = parse_tool_call(reply, m_.limits.max_tool_calls_per_step);
      // A reply that asks for no tool is itself the final answer, untrimmed.
      if (calls.empty()) co_return co_await finish(n, std::move(reply));
      for (ToolCall& tool_call : calls) {
        // A tool outside the list does not end the run; the remaining calls of this reply still go
        // ahead. Only the REST run also notes the refusal in the transcript, where the next model
        // request carries it.
        if (!allowed(m_, tool_call.tool)) {
          std::string refusal = streaming_ ? "tool '" + tool_call.tool + "' not allowed"
                                           : "tool '" + tool_call.tool + "' not in agent's allowed list";
          AgentStep refused{n, "error", tool_call.tool, std::move(refusal)};
          const bool still = co_await emit(std::move(refused));
          if (!still) co_return gone(n);
          if (!streaming_) transcript += "\n[tool_error: '" + tool_call.tool + "' not allowed]\n";
        } else {
          // The tool name doubles as the connector id. Only the input is moved out, since the name
          // is still needed for the transcript and the step.
          std::optional<PipelineResult> answer = co_await call(tool_call.tool, std::move(tool_call.input));
          if (!answer) {
            std::string late = timeout_text();
            co_return co_await fail(n, std::move(late));
          }
          std::string result = tool_result(*answer);
          transcript += "\n[tool_result from '" + tool_call.tool + "']: " + result + "\n";
          AgentStep used{n, "tool", tool_call.tool, std::move(result)};
          const bool still = co_await emit(std::move(used));
          if (!still) co_return gone(n);
        }
        // Checked after each call, not once per iteration, so the transcript overshoots the limit
        // by one tool's text at most before the run ends.
        if (transcript.size() > kTranscriptLimit) {
          std::string limit = transcript_limit_text();
          co_return co_await fail(n, std::move(limit));
        }
      }
    }
    // Running out of iterations is not an error: the transcript is remembered, so a later run of
    // the session can carry on from it.
    const std::uint32_t max = m_.limits.max_iterations;
    if (streaming_) {
      AgentStep last{max, "done", std::nullopt, "max iterations reached"};
      (void)co_await emit(std::move(last));
    }
    co_return Ending{"agent reached max iterations without a final answer", max, true};
  }

 private:
  // `connector` is held by reference across the suspension, so the caller must keep the string
  // alive until the call is awaited to its end, as run() does.
  asio::awaitable<std::optional<PipelineResult>> call(const std::string& connector, std::string body) {
    pipeline::PipelineRequest request;
    request.credential = credential_;
    request.connector = connector;
    request.body = pipeline::make_bytes(std::move(body));
    request.agent_id = m_.id;
    std::shared_ptr<const state::HubState> state = state_;
    co_return co_await bounded_call(std::move(state), std::move(request), deadline_);
  }

  // Failures become text for the model rather than ending the run. The diagnostic is made before
  // the mode is tested, so an internal error is logged for streaming runs too, though their text
  // stays general.
  std::string tool_result(const PipelineResult& answer) const {
    if (!answer) {
      std::string why = diagnostic(answer.error());
      return streaming_ ? std::string("tool error") : "tool error: " + why;
    }
    if (pipeline::is_streamed(*answer)) {
      return streaming_ ? std::string("tool error") : std::string("streaming tool response not supported yet");
    }
    return text::utf8_lossy(std::get<std::string>(answer->body));
  }

  // Cuts `step` to what is left of the run's step budget.
  void bound(AgentStep& step) {
    // The budget covers the whole run, not one step; std::min keeps the unsigned subtraction from
    // wrapping.
    const std::size_t room = kTranscriptLimit - std::min(step_bytes_, kTranscriptLimit);
    if (step.content.size() <= room) {
      step_bytes_ += step.content.size();
      return;
    }
    // Steps back to the start of a UTF-8 character so that none is split. With 10 bytes of room
    // and a 12-byte text whose last character takes bytes 9 to 11, byte 10 is a continuation byte,
    // so 9 bytes are kept and 3 reported as cut.
    std::size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(step.content[keep]) & 0xC0) == 0x80) --keep;
    const std::size_t dropped = step.content.size() - keep;
    step.content.resize(keep);
    // resize() alone keeps the old capacity, and collected steps would hold the memory of the full
    // text until the run ends.
    step.content.shrink_to_fit();
    step.content += kStepCutMarker;
    step.content += std::to_string(dropped) + " bytes cut]";
    // The marker is not charged to the budget, so steps after it is spent still arrive, as little
    // more than their marker.
    step_bytes_ += keep;
  }

  // False means the receiver wants no more; gone_ makes that final, and the sink is not called
  // again.
  asio::awaitable<bool> emit(AgentStep step) {
    if (gone_) co_return false;
    bound(step);
    asio::awaitable<bool> handing = emit_(std::move(step));
    const bool taken = co_await std::move(handing);
    if (!taken) gone_ = true;
    co_return !gone_;
  }

  // An error step ends the run; nothing is remembered.
  asio::awaitable<Ending> fail(std::uint32_t n, std::string content) {
    // Built before `content` is moved into the step, so the answer keeps the full text even when
    // the step is cut.
    std::string answer = std::string(kAgentError) + content;
    AgentStep step{n, "error", std::nullopt, std::move(content)};
    (void)co_await emit(std::move(step));
    co_return Ending{std::move(answer), n, false};
  }

  // Only streaming gets a "done" step; a REST caller receives the answer itself in the
  // AgentAnswer.
  asio::awaitable<Ending> finish(std::uint32_t n, std::string answer) {
    if (streaming_) {
      AgentStep step{n, "done", std::nullopt, answer};
      (void)co_await emit(std::move(step));
    }
    co_return Ending{std::move(answer), n, true};
  }

  static Ending gone(std::uint32_t n) { return Ending{"", n, false}; }

  std::string timeout_text() const {
    return "run exceeded limits.timeout_seconds (" + std::to_string(m_.limits.timeout_seconds) + " s)";
  }
  static std::string transcript_limit_text() {
    return "transcript limit of " + std::to_string(kTranscriptLimit) + " bytes reached";
  }

  std::shared_ptr<const state::HubState> state_;
  // A reference, so the manifest must outlive the loop; both entry functions keep it in their own
  // coroutine frame.
  const AgentManifest& m_;
  std::optional<std::string> credential_;
  bool streaming_;
  StepSink emit_;
  std::chrono::steady_clock::time_point deadline_;
  bool gone_ = false;
  std::size_t step_bytes_ = 0;  // step content handed over so far
};

}  // namespace

asio::awaitable<AgentAnswer> run_agent(std::shared_ptr<const state::HubState> state, AgentManifest manifest,
                                       std::string prompt, std::optional<std::string> memory_key,
                                       std::optional<std::string> credential) {
  std::optional<std::string> recalled;
  AgentMemory* memory = state->agent_sessions.get();
  if (memory_key && memory != nullptr) recalled = memory->recall(*memory_key);
  std::string transcript = start_transcript(manifest, prompt, recalled);

  auto steps = std::make_shared<std::vector<AgentStep>>();
  // The lambda is a coroutine that reads `steps` from its closure, so the closure must live while
  // a step is being taken; the Loop stores it in emit_ for the whole run.
  StepSink collect = [steps](AgentStep step) -> asio::awaitable<bool> {
    steps->push_back(std::move(step));
    co_return true;
  };
  // `state` is copied, not moved: it keeps alive the session memory that `memory` points to and
  // that is used after the run.
  Loop loop(state, manifest, std::move(credential), /*streaming=*/false, std::move(collect));
  Ending end = co_await loop.run(transcript);
  if (end.remember && memory_key && memory != nullptr) memory->store(*memory_key, std::move(transcript));
  co_return AgentAnswer{std::move(end.answer), std::move(*steps), end.iterations};
}

// The ending is dropped because the sink has already received the outcome as a "done" or "error"
// step, unless it declined earlier.
asio::awaitable<void> run_agent_loop(std::shared_ptr<const state::HubState> state, AgentManifest manifest,
                                     std::optional<std::string> credential, std::string prompt, StepSink sink) {
  std::string transcript = start_transcript(manifest, prompt, std::nullopt);
  Loop loop(std::move(state), manifest, std::move(credential), /*streaming=*/true, std::move(sink));
  (void)co_await loop.run(transcript);
}

// Keeps first-seen order, manifests before configured proxies, and drops repeats: manifests a, b
// and proxies b, c give a, b, c. A view or config that is not set adds nothing.
std::vector<std::string> loaded_connector_ids(const state::HubState& state) {
  std::vector<std::string> ids;
  auto add = [&ids](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (state.views.connector_manifests) {
    for (const auto& manifest : state.views.connector_manifests()) add(manifest.id);
  }
  if (state.config) {
    for (const auto& proxy : state.config->proxy_connectors) add(proxy.id);
  }
  return ids;
}

}  // namespace zelm::agents

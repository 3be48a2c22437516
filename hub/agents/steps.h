// hub/agents/steps.h: the records of an agent run and the helpers the
// runner calls at each step.
//
//   pinned_request   the body of one model call: the transcript itself, or,
//                    when the agent pins a model, the compact object
//                    {"max_tokens":4096,"messages":[{"content":T,"role":"user"}],
//                     "model":M,"stream":false};
//   reply_text       the model's reply out of an answer body;
//   parse_tool_call  the tool calls a reply asks for.
//
// The tool-call reader looks for every {"tool" (brace, then the quoted word
// with nothing between); from each, braces are counted (also inside
// strings) to the one that closes it, and that text is read as a JSON object
// with a string "tool" and any "input", or else by a text scan (the quoted
// tool name after the first "tool" and its colon; the rest after the first
// "input" and its colon, trimmed, with a leading quote dropped and trailing
// braces and quotes stripped). The search resumes right after each
// occurrence, so calls nested in another call's input are found too.
// Braces are matched once for the whole reply, the reading stops after
// `max_calls` calls, and the text examined is bounded by a multiple of the
// reply's length, so a reply costs time linear in its length.
//
// Threads: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/agents/manifest.h"

namespace zelm::agents {

// One event of a run.
struct AgentStep {
  std::uint32_t step = 0;  // the iteration, from 1
  std::string action{};      // "llm", "tool", "error" or "done"
  std::optional<std::string> tool{};
  std::string content{};
  friend bool operator==(const AgentStep&, const AgentStep&) = default;
};

// The result of one run.
struct AgentAnswer {
  std::string answer{};
  std::vector<AgentStep> steps{};
  std::uint32_t iterations = 0;
};

struct ToolCall {
  std::string tool{};
  std::string input{};
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

[[nodiscard]] std::string pinned_request(const AgentLlm& llm, std::string_view transcript);

[[nodiscard]] std::string reply_text(bool model_pinned, std::string_view body);

[[nodiscard]] std::vector<ToolCall> parse_tool_call(std::string_view reply, std::size_t max_calls = SIZE_MAX);

// {"step":n,"action":a,"tool":t (left out when none),"content":c}.
void append_step(std::string& out, const AgentStep& step);
[[nodiscard]] std::string encode_step(const AgentStep& step);
// {"answer":a,"steps":[...],"iterations":n}.
[[nodiscard]] std::string encode_answer(const AgentAnswer& answer);

}  // namespace zelm::agents

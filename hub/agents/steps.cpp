/*
 * Converts between model text and the records of a run: it builds a request body, takes the reply
 * text out of the answer, finds tool calls in that text and writes steps and answers as JSON. The
 * search for calls pairs all braces once, cuts a candidate at each opening and tries a strict JSON
 * reading before a lenient text scan. Output is assembled by hand in a fixed key order, with
 * strings passing through append_quoted for escaping.
 */
#include "hub/agents/steps.h"

#include "base/json/json.h"
#include "hub/agents/record_reader.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace zelm::agents {
namespace {

constexpr std::string_view kOpening = "{\"tool\"";
// How many times the reply's length the readings of all candidates may
// examine together.
constexpr std::size_t kWorkFactor = 8;

// For each '{' of `text`, the position of the '}' that closes it (npos when
// none does); braces inside strings count like any other.
std::vector<std::size_t> match_braces(std::string_view text) {
  // One slot per byte of the text, so a brace position found later indexes it directly. A '}'
  // pairs with the innermost open brace: "{a{b}" gives closing[2] = 4 and leaves closing[0] at
  // npos.
  std::vector<std::size_t> closing(text.size(), std::string_view::npos);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      open.push_back(i);
    } else if (text[i] == '}' && !open.empty()) {
      closing[open.back()] = i;
      open.pop_back();
    }
  }
  return closing;
}

std::string input_text(const json::Value& input) {
  if (const std::string* s = input.if_string()) return *s;
  // Sorted keys make the text independent of the order the model wrote. A string input is returned
  // above without quotes, so "42" and 42 both become the text 42.
  return json::to_string(input, json::WriteOptions{.sort_keys = true});
}

std::optional<ToolCall> read_json(std::string_view candidate) {
  auto value = json::parse(candidate);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* tool = value->find("tool");
  const json::Value* input = value->find("input");
  // A null pointer means the member is absent; a JSON null is a present value and becomes the text
  // "null".
  if (tool == nullptr || !tool->is_string() || input == nullptr) return std::nullopt;
  return ToolCall{tool->as_string(), input_text(*input)};
}

std::string_view trim(std::string_view s) { return text::trim_unicode_space(s); }

// Runs when read_json gave nothing, mainly for candidates that are not valid JSON, such as an
// input with unescaped quotes inside.
std::optional<ToolCall> read_text(std::string_view candidate) {
  std::size_t tool_at = candidate.find("\"tool\"");
  if (tool_at == std::string_view::npos) return std::nullopt;
  // 6 is the length of "tool" with its quotes, as 7 is that of "input" below, so the search for
  // the colon starts after the key.
  std::size_t colon = candidate.find(':', tool_at + 6);
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t quote = colon + 1;
  while (quote < candidate.size() &&
         (candidate[quote] == ' ' || candidate[quote] == '\t' || candidate[quote] == '\n' || candidate[quote] == '\r')) {
    ++quote;
  }
  if (quote >= candidate.size() || candidate[quote] != '"') return std::nullopt;
  std::size_t end = candidate.find('"', quote + 1);
  // The name ends at the next quote, without regard to backslashes. An empty name is refused here,
  // though read_json accepts one.
  if (end == std::string_view::npos || end == quote + 1) return std::nullopt;
  std::string tool(candidate.substr(quote + 1, end - quote - 1));

  std::size_t input_at = candidate.find("\"input\"");
  if (input_at == std::string_view::npos) return std::nullopt;
  std::size_t input_colon = candidate.find(':', input_at + 7);
  if (input_colon == std::string_view::npos) return std::nullopt;
  std::string_view input = trim(candidate.substr(input_colon + 1));
  auto strip = [&input](char c) {
    while (!input.empty() && input.back() == c) input.remove_suffix(1);
  };
  if (!input.empty() && input.front() == '"') {
    input.remove_prefix(1);
    // Braces go before quotes because they stand outside the closing quote: say "hi" now"} first
    // loses the brace, then the last quote, which leaves say "hi" now.
    strip('}');
    strip('"');
    // Trailing white space goes; white space right after the quote stays.
    std::string_view trimmed = trim(input);
    // Handled apart so that the pointer arithmetic below runs only on a trimmed view that has
    // bytes.
    if (trimmed.empty()) {
      input = {};
    } else {
      // Relies on trim returning a view into the same bytes: the distance from the start of input
      // to the trimmed end is the length to keep, leading space included.
      input = input.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - input.data()));
    }
  } else {
    strip('}');
    input = trim(input);
  }
  return ToolCall{std::move(tool), std::string(input)};
}

}  // namespace

std::string pinned_request(const AgentLlm& llm, std::string_view transcript) {
  // Without a pinned model the transcript is the whole body, neither quoted nor escaped.
  if (!llm.model) return std::string(transcript);
  std::string out = "{\"max_tokens\":4096,\"messages\":[{\"content\":";
  json::append_quoted(out, transcript);
  append_text(out, ",\"role\":\"user\"}],\"model\":", *llm.model);
  out += ",\"stream\":false}";
  return out;
}

// An answer that is not a "message" object with a content array falls through to the whole body as
// UTF-8. A message without text parts gives an empty string, not the body.
std::string reply_text(bool model_pinned, std::string_view body) {
  if (model_pinned) {
    auto value = json::parse(body);
    if (value && value->is_object()) {
      const json::Value* type = value->find("type");
      const json::Value* content = value->find("content");
      if (type != nullptr && type->is_string() && type->as_string() == "message" && content != nullptr &&
          content->is_array()) {
        std::string out;
        bool first = true;
        for (const json::Value& part : content->as_array()) {
          if (!part.is_object()) continue;
          const json::Value* part_type = part.find("type");
          const json::Value* text = part.find("text");
          if (part_type == nullptr || !part_type->is_string() || part_type->as_string() != "text") continue;
          if (text == nullptr || !text->is_string()) continue;
          // The flag, rather than out.empty(), decides on the separator, so an empty first part
          // still counts: "" and "B" give "\nB".
          if (!first) out += '\n';
          out += text->as_string();
          first = false;
        }
        return out;
      }
    }
  }
  return text::utf8_lossy(body);
}

std::vector<ToolCall> parse_tool_call(std::string_view reply, std::size_t max_calls) {
  std::vector<ToolCall> calls;
  if (max_calls == 0 || reply.find(kOpening) == std::string_view::npos) return calls;
  const std::vector<std::size_t> closing = match_braces(reply);
  // A candidate is charged twice its size against eight times the reply, so four candidates as
  // long as the whole reply fit. Without this limit, deep nesting would make the total work
  // quadratic.
  std::size_t work_left = kWorkFactor * reply.size();
  for (std::size_t at = reply.find(kOpening); at != std::string_view::npos; at = reply.find(kOpening, at + 1)) {
    std::size_t end = closing[at];
    // An opening that never closes is skipped, not fatal, since a later one inside it may be
    // complete.
    if (end == std::string_view::npos) continue;
    std::string_view candidate = reply.substr(at, end - at + 1);
    // Two readings of the candidate at most.
    if (candidate.size() * 2 > work_left) break;
    work_left -= candidate.size() * 2;
    std::optional<ToolCall> call = read_json(candidate);
    if (!call) call = read_text(candidate);
    if (!call) continue;
    calls.push_back(std::move(*call));
    if (calls.size() >= max_calls) break;
  }
  return calls;
}

// Appends instead of returning a string, so encode_answer can write its whole array into one
// buffer.
void append_step(std::string& out, const AgentStep& step) {
  out += "{\"step\":";
  json::append_integer(out, std::uint64_t{step.step});
  append_text(out, ",\"action\":", step.action);
  if (step.tool) {
    append_text(out, ",\"tool\":", *step.tool);
  }
  append_text(out, ",\"content\":", step.content);
  out += '}';
}

std::string encode_step(const AgentStep& step) {
  std::string out;
  append_step(out, step);
  return out;
}

std::string encode_answer(const AgentAnswer& answer) {
  std::string out = "{\"answer\":";
  json::append_quoted(out, answer.answer);
  out += ",\"steps\":[";
  for (std::size_t i = 0; i < answer.steps.size(); ++i) {
    if (i > 0) out += ',';
    append_step(out, answer.steps[i]);
  }
  out += "],\"iterations\":";
  json::append_integer(out, std::uint64_t{answer.iterations});
  out += '}';
  return out;
}

}  // namespace zelm::agents

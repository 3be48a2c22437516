/*
 * Turns a complete chat-completions answer into one messages-dialect answer. The body is parsed
 * once into a mutable tree; identity, model, first choice and usage are picked out of it into a
 * new object, which is then written with sorted keys. After a successful parse nothing here
 * returns an error, because a lookup that finds no value or the wrong type ends in a default.
 */
#include "wire/response.h"

#include <utility>

#include "base/json/json.h"
#include "wire/internal/json_support.h"
#include "wire/internal/texts.h"

namespace zelm::wire {

namespace {

constexpr std::string_view kMaxTokens = "max_tokens";
constexpr std::string_view kToolUse = "tool_use";

}  // namespace

std::string_view map_finish_reason(std::optional<std::string_view> finish_reason,
                                   bool had_tool_calls) {
  if (finish_reason) {
    if (*finish_reason == "stop" || *finish_reason == "content_filter") return internal::kEndTurn;
    if (*finish_reason == "length") return kMaxTokens;
    if (*finish_reason == "tool_calls" || *finish_reason == "function_call") return kToolUse;
  }
  // An unlisted reason such as "STOP" falls through to here and is treated like no reason.
  return had_tool_calls ? kToolUse : internal::kEndTurn;
}

}  // namespace zelm::wire

namespace zelm::wire::response {

namespace {

using json::Array;
using json::Value;
using internal::field;
using internal::kEmptyArguments;
using internal::kMessageIdPrefix;
using internal::string_or_empty;


// The "input" of a tool-use block: the call's arguments text read as one
// JSON value, or an empty object when it does not read.
Value tool_input(const Value& function) {
  // A missing or non-string "arguments" is replaced by kEmptyArguments, while an empty string goes
  // to the parser as it is, fails there and ends in the empty object below.
  const std::string* arguments = function["arguments"].if_string();
  auto input = json::parse(arguments ? std::string_view(*arguments) : kEmptyArguments);
  // The value need not be an object: "[1,2]" gives a list as input, while "{} x" fails to parse
  // because of the trailing text.
  return input ? std::move(*input) : Value::object();
}

// Builds a block for whatever element it is given. A bare string in place of a call still gives a
// block with empty id, name and input.
Value tool_use_block(const Value& call) {
  const Value& function = call["function"];
  Value block = Value::object();
  block["type"] = Value("tool_use");
  block["id"] = Value(string_or_empty(call, "id"));
  block["name"] = Value(string_or_empty(function, "name"));
  block["input"] = tool_input(function);
  return block;
}

// The first element of "choices" when it is an object; later choices are
// never read.
Value* first_choice(Value& body) {
  // The result points into `body` and is not const, so that the caller can move the text out of
  // it.
  Value* choices = body.find("choices");
  Array* list = choices ? choices->if_array() : nullptr;
  if (!list || list->empty() || !list->front().is_object()) return nullptr;
  return &list->front();
}

Value usage_of(const Value& body) {
  const Value& usage = body["usage"];
  Value out = Value::object();
  // The two counts fall back separately: a prompt count of "3" becomes 0 while a completion count
  // of 4 beside it is kept.
  out["input_tokens"] = Value(usage["prompt_tokens"].as_u64().value_or(0));
  out["output_tokens"] = Value(usage["completion_tokens"].as_u64().value_or(0));
  return out;
}

}  // namespace

std::expected<std::string, WireError> chat_to_messages(std::string_view body_bytes,
                                                       const TranslateOptions& options) {
  auto parsed = internal::read_json_object(body_bytes, kResponseNotObject);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Value& body = *parsed;

  Value out = Value::object();
  if (const std::string* id = field(body, "id").if_string()) {
    std::string text(kMessageIdPrefix);
    text.append(*id);
    out["id"] = Value(std::move(text));
  } else {
    out["id"] = Value(kFallbackMessageId);
  }
  out["type"] = Value("message");
  out["role"] = Value("assistant");
  const std::string* model = field(body, "model").if_string();
  out["model"] = Value(model ? std::string_view(*model) : std::string_view(options.model));

  Array content;
  bool had_tool_calls = false;
  // Views a string inside `body`, which stays alive and unchanged there until the reason has been
  // mapped.
  std::optional<std::string_view> finish_reason;
  if (Value* choice = first_choice(body)) {
    if (Value* message = choice->find("message"); message && message->is_object()) {
      if (Value* text = message->find("content"); text && text->is_string() &&
                                                  !text->as_string().empty()) {
        Value block = Value::object();
        block["type"] = Value("text");
        // Moving avoids copying a long answer; nothing reads the message's content after this.
        block["text"] = std::move(*text);
        content.push_back(std::move(block));
      }
      if (const Array* calls = field(*message, "tool_calls").if_array(); calls && !calls->empty()) {
        had_tool_calls = true;
        for (const Value& call : *calls) content.push_back(tool_use_block(call));
      }
    }
    if (const std::string* reason = field(*choice, "finish_reason").if_string()) finish_reason = *reason;
  }
  out["content"] = Value(std::move(content));
  out["stop_reason"] = Value(map_finish_reason(finish_reason, had_tool_calls));
  out["stop_sequence"] = Value(nullptr);
  out["usage"] = usage_of(body);
  return internal::write_sorted(out);
}

}  // namespace zelm::wire::response

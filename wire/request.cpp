/*
 * Turns a parsed request body into a new tree and writes that tree with sorted keys.
 * messages_to_chat settles the model name and the token-limit rule first, then hands each known
 * key to a helper. chat_messages puts the system text in front and walks the messages: user blocks
 * split into tool and user messages, assistant blocks fold into one. Helpers that take a Value
 * pointer accept null for a missing key, and an empty optional from a helper means that the key or
 * part is left out.
 */
#include "wire/request.h"

#include <optional>
#include <utility>

#include "base/json/json.h"
#include "wire/internal/json_support.h"
#include "wire/internal/texts.h"

// The body is parsed into a tree this translation owns, so the values it
// passes on are moved out of that tree rather than copied; each input value
// is handed on at most once.

namespace zelm::wire::request {

namespace {

using json::Array;
using json::Value;
using internal::field;
using internal::string_or_empty;

constexpr std::string_view kDefaultImageMediaType = "image/png";

// A message {"role": role, "content": content}.
Value role_message(std::string_view role, Value content) {
  Value message = Value::object();
  message["role"] = Value(role);
  message["content"] = std::move(content);
  return message;
}

// Case-sensitive. An empty list matches nothing, while an empty prefix in the list matches every
// name.
bool starts_with_any(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The leading system message, when "system" yields any text.
std::optional<Value> system_message(Value* system) {
  if (!system) return std::nullopt;
  if (std::string* text = system->is_string() ? &system->as_string() : nullptr) {
    if (text->empty()) return std::nullopt;
    return role_message("system", Value(std::move(*text)));
  }
  if (!system->is_array()) return std::nullopt;
  std::string joined;
  for (const Value& element : system->as_array()) {
    // The entry's "type" is not checked, and a "text" that is missing or not a string adds
    // nothing. No separator is put in: "One. " and "Two." give "One. Two.".
    if (const std::string* text = element["text"].if_string()) joined.append(*text);
  }
  if (joined.empty()) return std::nullopt;
  return role_message("system", Value(std::move(joined)));
}

// The data or remote URL of an "image" block, when its source gives one.
std::optional<std::string> image_url(const Value& block) {
  const Value& source = block["source"];
  if (!source.is_object()) return std::nullopt;
  std::string_view type = string_or_empty(source, "type");
  if (type == "base64") {
    const std::string* data = source["data"].if_string();
    if (!data) return std::nullopt;
    const std::string* media_type = source["media_type"].if_string();
    std::string url = "data:";
    // The default stands in only for a media type that is missing or not a string; data "iVBOR"
    // without one gives "data:image/png;base64,iVBOR".
    url.append(media_type ? std::string_view(*media_type) : kDefaultImageMediaType);
    url.append(";base64,");
    url.append(*data);
    return url;
  }
  if (type == "url") {
    if (const std::string* url = source["url"].if_string()) return *url;
  }
  return std::nullopt;
}

// The text of a "tool_result" block's content.
std::string tool_result_text(Value* content) {
  if (!content) return {};
  // A string is moved out, so this content must not be read again. An array is copied together
  // from bare strings and "text" members; other content gives an empty text.
  if (content->is_string()) return std::move(content->as_string());
  std::string text;
  if (const Array* items = content->if_array()) {
    for (const Value& item : *items) {
      if (const std::string* s = item.if_string()) {
        text.append(*s);
      } else if (const std::string* t = item["text"].if_string()) {
        text.append(*t);
      }
    }
  }
  return text;
}

// A result without a string "tool_use_id" still becomes a message, with an empty id.
Value tool_message(Value& block) {
  Value message = Value::object();
  message["role"] = Value("tool");
  message["tool_call_id"] = Value(string_or_empty(block, "tool_use_id"));
  message["content"] = Value(tool_result_text(block.find("content")));
  return message;
}

// A user message: its tool results become tool messages, placed first; its
// text and image blocks become one user message of parts.
void append_user(Value& element, Array& out) {
  Value* content = element.find("content");
  if (!content) return;
  if (content->is_string()) {
    out.push_back(role_message("user", std::move(*content)));
    return;
  }
  Array* blocks = content->if_array();
  if (!blocks) return;
  // Parts are held back until the loop ends, while tool messages go straight to `out`; that puts
  // the results first even when a text block precedes them.
  Array parts;
  for (Value& block : *blocks) {
    const std::string* type = field(block, "type").if_string();
    if (!type) continue;
    if (*type == "text") {
      Value* text = block.find("text");
      if (!text || !text->is_string()) continue;
      Value part = Value::object();
      part["type"] = Value("text");
      part["text"] = std::move(*text);
      parts.push_back(std::move(part));
    } else if (*type == "image") {
      std::optional<std::string> url = image_url(block);
      if (!url) continue;
      Value part = Value::object();
      part["type"] = Value("image_url");
      part["image_url"]["url"] = Value(std::move(*url));
      parts.push_back(std::move(part));
    } else if (*type == "tool_result") {
      out.push_back(tool_message(block));
    }
  }
  if (!parts.empty()) out.push_back(role_message("user", Value(std::move(parts))));
}

Value tool_call(const Value& block) {
  Value call = Value::object();
  call["id"] = Value(string_or_empty(block, "id"));
  call["type"] = Value("function");
  Value& function = call["function"];
  function["name"] = Value(string_or_empty(block, "name"));
  const Value* input = block.find("input");
  // The arguments are JSON text inside a string. A missing input gives "{}", but a present null is
  // written out as "null".
  function["arguments"] =
      input ? Value(internal::write_sorted(*input)) : Value(internal::kEmptyArguments);
  return call;
}

// An assistant message: text blocks joined into "content", tool_use blocks
// into "tool_calls".
Value assistant_message(Value& element) {
  Value message = Value::object();
  message["role"] = Value("assistant");
  Value* content = element.find("content");
  if (content && content->is_string()) {
    message["content"] = std::move(*content);
    return message;
  }
  const Array* blocks = content ? content->if_array() : nullptr;
  // Unlike a user message, an assistant message without usable content is kept, with empty text.
  if (!blocks) {
    message["content"] = Value("");
    return message;
  }
  std::string text;
  Array calls;
  for (const Value& block : *blocks) {
    const std::string* type = block["type"].if_string();
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* t = block["text"].if_string()) text.append(*t);
    } else if (*type == "tool_use") {
      calls.push_back(tool_call(block));
    }
  }
  // Content is null only when tool calls stand alone; with neither text nor calls it is an empty
  // string.
  if (text.empty() && !calls.empty()) {
    message["content"] = Value(nullptr);
  } else {
    message["content"] = Value(std::move(text));
  }
  if (!calls.empty()) message["tool_calls"] = Value(std::move(calls));
  return message;
}

// Keeps the client's message order after the system text. One user element may add several
// messages or none; an assistant element adds exactly one.
Array chat_messages(Value& body) {
  Array out;
  if (std::optional<Value> system = system_message(body.find("system"))) {
    out.push_back(std::move(*system));
  }
  Array* messages = body.find("messages") ? body.find("messages")->if_array() : nullptr;
  if (!messages) return out;
  for (Value& element : *messages) {
    const std::string* role_text = field(element, "role").if_string();
    std::string_view role = role_text ? std::string_view(*role_text) : std::string_view("user");
    if (role == "user") {
      append_user(element, out);
    } else if (role == "assistant") {
      out.push_back(assistant_message(element));
    } else {
      // Other roles pass through whole, unknown keys included. `role` can point into the element,
      // so it must not be read after this move.
      out.push_back(std::move(element));
    }
  }
  return out;
}

// Each entry gives one tool, even an entry that is no object: that one gets an empty name and the
// default parameters.
Value function_tool(Value& tool) {
  Value function = Value::object();
  function["name"] = Value(string_or_empty(tool, "name"));
  if (Value* description = tool.find("description")) {
    function["description"] = std::move(*description);
  }
  // A present null schema is moved over as null; only a missing one gets the schema of an object
  // without properties.
  if (Value* schema = tool.find("input_schema")) {
    function["parameters"] = std::move(*schema);
  } else {
    Value parameters = Value::object();
    parameters["type"] = Value("object");
    parameters["properties"] = Value::object();
    function["parameters"] = std::move(parameters);
  }
  Value entry = Value::object();
  entry["type"] = Value("function");
  entry["function"] = std::move(function);
  return entry;
}

// A string passes as it is, such as "none". An object is mapped by its "type", so "any" becomes
// "required"; an unknown type gives nothing, and the caller then writes no key.
std::optional<Value> chat_tool_choice(Value* choice) {
  if (!choice) return std::nullopt;
  if (choice->is_string()) return std::move(*choice);
  if (!choice->is_object()) return std::nullopt;
  std::string_view type = string_or_empty(*choice, "type");
  if (type == "any") return Value("required");
  if (type == "auto") return Value("auto");
  if (type == "tool") {
    Value named = Value::object();
    named["type"] = Value("function");
    named["function"]["name"] = Value(string_or_empty(*choice, "name"));
    return named;
  }
  return std::nullopt;
}

// Moves the member `from` of `body`, when present, to `to` of `out`.
void carry(Value& body, std::string_view from, Value& out, std::string_view to) {
  // Presence is the only test: a null or a value of an odd type is moved as it is, and a missing
  // key leaves no key in `out`.
  if (Value* value = body.find(from)) out[to] = std::move(*value);
}

}  // namespace

std::expected<std::string, WireError> messages_to_chat(std::string_view body_bytes,
                                                       const TranslateOptions& options) {
  auto parsed = internal::read_json_object(body_bytes, kRequestNotObject);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Value& body = *parsed;

  const std::string* body_model = field(body, "model").if_string();
  std::string model = body_model && !options.pin_model ? *body_model : options.model;
  // Both names are tested, so options for "gpt-5.1" set the rule even when the body names
  // "llama-3". This has to come before `model` is moved into the output.
  bool completion_rule = starts_with_any(options.model, options.max_completion_tokens_prefixes) ||
                         starts_with_any(model, options.max_completion_tokens_prefixes);

  Value out = Value::object();
  out["model"] = Value(std::move(model));
  out["messages"] = Value(chat_messages(body));

  if (Array* tools = body.find("tools") ? body.find("tools")->if_array() : nullptr;
      tools && !tools->empty()) {
    Array entries;
    entries.reserve(tools->size());
    for (Value& tool : *tools) entries.push_back(function_tool(tool));
    out["tools"] = Value(std::move(entries));
  }
  if (std::optional<Value> choice = chat_tool_choice(body.find("tool_choice"))) {
    out["tool_choice"] = std::move(*choice);
  }
  if (completion_rule) {
    carry(body, "max_tokens", out, "max_completion_tokens");
  } else {
    carry(body, "max_tokens", out, "max_tokens");
    carry(body, "temperature", out, "temperature");
    carry(body, "top_p", out, "top_p");
  }
  carry(body, "stop_sequences", out, "stop");
  // Only a JSON true counts, not the string "true". The client's own stream_options is not read; a
  // streamed request gets include_usage whatever it held.
  if (field(body, "stream").if_bool() == true) {
    out["stream"] = Value(true);
    out["stream_options"]["include_usage"] = Value(true);
  }
  return internal::write_sorted(out);
}

}  // namespace zelm::wire::request

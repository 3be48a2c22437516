// wire/request.h: messages-dialect requests to chat-completions requests.
//
// messages_to_chat builds the chat-completions request from scratch: it reads
// the keys it knows from the client's body, translates them and drops every
// other key. Apart from a body that is not a JSON object, nothing is refused:
// values of unexpected types are skipped, copied whole or replaced by
// defaults, so any client body yields a request.
//
// Kept:    model (or the options' model), system, messages (text, image,
//          tool_use and tool_result blocks), tools, tool_choice, max_tokens,
//          temperature, top_p, stop_sequences, stream.
// Mapped:  system -> a leading "system" message; tool_result blocks -> "tool"
//          messages; tool_use blocks -> assistant "tool_calls"; images ->
//          "image_url" parts; input_schema -> "parameters"; max_tokens ->
//          "max_completion_tokens" for the models that need it, which then
//          also lose temperature and top_p; stream -> stream_options with
//          include_usage.
//
// Pure function, no state; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "wire/translate_options.h"
#include "wire/wire_error.h"

namespace zelm::wire::request {

// Text of the SchemaMismatch detail for a body that is not an object.
inline constexpr std::string_view kRequestNotObject = "request must be a JSON object";

// Translates the client's request `body` (JSON bytes). Returns compact JSON
// with sorted keys, or InvalidJson (body is not one JSON value) or
// SchemaMismatch (body is not an object). `options` is only read.
[[nodiscard]] std::expected<std::string, WireError> messages_to_chat(
    std::string_view body, const TranslateOptions& options);

}  // namespace zelm::wire::request

// wire/response.h: whole chat-completions responses to messages-dialect
// responses, and the finish-reason table shared with the stream translator.
//
// chat_to_messages reads the identity, the model, the first choice's text
// and tool calls, its finish reason and the token usage; every other key of
// the upstream body, later choices included, is dropped. Apart from a body
// that is not a JSON object, faults of the upstream body (missing choices,
// wrong types, unreadable tool arguments) fall back to defaults.
//
// Pure functions, no state; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wire/translate_options.h"
#include "wire/wire_error.h"

namespace zelm::wire {

// The messages-dialect stop reason for a chat-completions finish reason.
// Listed reasons map by the table ("stop" and "content_filter" to
// "end_turn", "length" to "max_tokens", "tool_calls" and "function_call" to
// "tool_use"), whatever `had_tool_calls` says; any other reason, or none,
// gives "tool_use" when the answer carried tool calls, else "end_turn".
// Exact, case-sensitive comparison. The result points at a constant.
[[nodiscard]] std::string_view map_finish_reason(std::optional<std::string_view> finish_reason,
                                                 bool had_tool_calls);

}  // namespace zelm::wire

namespace zelm::wire::response {

// Text of the SchemaMismatch detail for a body that is not an object.
inline constexpr std::string_view kResponseNotObject = "response must be a JSON object";
// Identity of a response whose upstream body carries no string "id".
inline constexpr std::string_view kFallbackMessageId = "msg_translated";

// Translates the upstream response `body` (JSON bytes). Returns compact JSON
// with sorted keys, or InvalidJson (body is not one JSON value) or
// SchemaMismatch (body is not an object). Only `options.model` is used.
[[nodiscard]] std::expected<std::string, WireError> chat_to_messages(
    std::string_view body, const TranslateOptions& options);

}  // namespace zelm::wire::response

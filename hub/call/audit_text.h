// hub/call/audit_text.h: body texts for audit records, cut to a
// byte budget without ever splitting a UTF-8 character.
//
// When audit body logging is on, model calls record their request body, and
// whole answers their response body, as text. A body within the budget is
// kept whole; a longer request body is replaced by a summary of at most
// about a kilobyte that keeps what an auditor needs most (the latest user
// turn and the system prompt), or by its first kilobyte, or by a note that it
// is not text. Invalid UTF-8 becomes U+FFFD wherever bytes turn into text.
//
// The cost is bounded whatever the body: at most 512 KiB of a body are
// parsed, and only when it is over the budget; summaries are built within
// 1024 bytes.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelm::pipeline {

// Appended to a text that lost its end.
inline constexpr std::string_view kTruncatedMark = "...(truncated)";

// `bytes` as text: unchanged when valid UTF-8 (ASCII, the usual case, is
// confirmed word by word), else with invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string as_text(std::string_view bytes);

// The longest prefix of the valid UTF-8 `text` of at most `limit` bytes that
// ends on a character boundary (possibly empty).
[[nodiscard]] std::string_view cut_utf8(std::string_view text, std::size_t limit);

// The first at most `limit` bytes of `bytes` as text: the cut is moved back
// to the start of a character that it would split, then invalid sequences
// become U+FFFD. Reads at most `limit` bytes plus one character.
[[nodiscard]] std::string text_head(std::string_view bytes, std::uint64_t limit);

// `bytes` as text (invalid sequences replaced) cut to `limit` bytes, followed
// by "...(truncated)" when the cut dropped anything or `bytes` is shorter
// than `total` (the length of the whole body or stream that `bytes` begins).
[[nodiscard]] std::string truncate_utf8(std::string_view bytes, std::uint64_t total, std::uint64_t limit);

// The `request_body` text of an audited model call (`limit` is the audit
// setting max_body_log_bytes):
//   - a body of at most `limit` bytes: the body as text;
//   - else, when its first 512 KiB are one JSON object that can be
//     summarised: "[large request N bytes; prompt only] " and the summary
//     (the system prompt and the latest user turn first, older turns as room
//     allows, the left-out ones named by a note such as
//     "...(48 earlier turns + system omitted)"), cut to 1024 bytes and marked
//     "...(truncated)" when cut;
//   - else, when its first 64 bytes are not UTF-8: "[binary request body, N
//     bytes, not logged]";
//   - else "[large request N bytes] ", its first 1024 bytes as text and
//     "...(truncated)".
[[nodiscard]] std::string audit_request_text(std::string_view body, std::uint64_t limit);

// The note for left-out turns: "...(" + "N earlier turns" (when N > 0) and
// "system" (when the system prompt was left out) joined by " + " + " omitted)".
[[nodiscard]] std::string omitted_note(std::size_t count, bool system_left_out);

}  // namespace zelm::pipeline

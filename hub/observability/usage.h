// hub/observability/usage.h: the usage rollup row and the pure functions
// around it.
//
// Every model call the pipeline answers, or refuses after authenticating
// the caller, is summed into one row per UTC day, principal and model.
// `UsageRecord` is that row; `UsageDelta` the counters one call adds.
//
// JSON form of a row (the value stored in the embedded table): one compact
// object with the twelve keys in field order, texts as strings, counters
// as unsigned integers. Reading back is lenient about what may be missing
// and strict about what is there: a missing day, principal or model, or a
// counter that is not a non-negative integer of at most 2^64-1, makes the
// row unreadable; a missing counter reads as 0; other keys are ignored.
//
// Threads: plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "base/json/select.h"

namespace zelm::usage {

inline constexpr std::string_view kNoModel = "(none)";

// The counters of one call, in row order.
struct UsageDelta {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;     // status >= 400 other than 403 and 429
  std::uint64_t throttles = 0;  // status 429
  std::uint64_t denials = 0;    // status 403
  std::uint64_t latency_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  friend bool operator==(const UsageDelta&, const UsageDelta&) = default;
};

struct UsageRecord {
  std::string day;        // "YYYY-MM-DD", UTC
  std::string principal;  // as the pipeline handed it; may be empty
  std::string model;      // "(none)" when the call named none
  UsageDelta counts;      // the running sums, same fields as a delta
  friend bool operator==(const UsageRecord&, const UsageRecord&) = default;
};

// The delta of one call: requests 1, and exactly one of denials (403),
// throttles (429) or errors (any other status from 400) set to 1, none
// below 400; the other counters as given.
[[nodiscard]] UsageDelta delta_for(std::uint16_t status, std::uint64_t latency_ms, std::uint64_t input_tokens,
                                   std::uint64_t output_tokens, std::uint64_t bytes_in, std::uint64_t bytes_out);

// `sum` plus `delta`, each counter saturating at 2^64-1 instead of wrapping.
[[nodiscard]] UsageDelta saturating_add(const UsageDelta& sum, const UsageDelta& delta);

// "YYYY-MM-DD", zero-padded; "0000-00-00" for a date that is not valid or
// whose year is outside 0..9999.
[[nodiscard]] std::string day_text(std::chrono::year_month_day date);
// The UTC day of `t`.
[[nodiscard]] std::string day_text(std::chrono::sys_time<std::chrono::microseconds> t);

// Each part of an embedded row key keeps at most this many Unicode scalar
// values, and at most kKeyPartMaxBytes bytes: two parts and a day then fit
// the embedded store's 511-byte keys whatever the script of the texts.
inline constexpr std::size_t kKeyPartMaxChars = 200;
inline constexpr std::size_t kKeyPartMaxBytes = 248;
inline constexpr std::size_t kRowKeyMaxBytes = 511;

// The key part of a text: "(none)" for an empty text; otherwise its first
// kKeyPartMaxChars scalar values (ending early, at a character boundary,
// so as not to pass kKeyPartMaxBytes), every "#" replaced by "_". A byte
// that does not start valid UTF-8 counts as one character and is kept.
[[nodiscard]] std::string key_part(std::string_view text);

// The stored form of a principal or model text: the prefix of `text` that
// key_part keeps (a "#" stays as it is). Rows keep this and no more, so
// nothing a caller sends makes a row larger than a few hundred bytes.
[[nodiscard]] std::string_view label_part(std::string_view text);

// The embedded row key: day "#" key_part(principal) "#" key_part(model).
// Key parts hold no "#", so a row key holds exactly two.
[[nodiscard]] std::string row_key(std::string_view day, std::string_view principal, std::string_view model);

// Texts that differ only by "#" against "_", or past the key part's
// length, share a row key. The row under it keeps the texts of the call
// that created it; a call for other texts goes to this key instead:
// `plain_key` "#" and the first 16 hex digits of BLAKE3(principal "\n"
// model), the plain key cut at a character boundary first where that is
// needed to stay within kRowKeyMaxBytes. Its third "#" keeps it apart from
// every row key.
[[nodiscard]] std::string row_alias_key(std::string_view plain_key, std::string_view principal,
                                        std::string_view model);

// The JSON form of `record` (compact, keys in field order).
[[nodiscard]] std::string to_json(const UsageRecord& record);
// The record a stored value holds, or none when it does not read (see the
// file comment).
[[nodiscard]] std::optional<UsageRecord> from_json(std::string_view bytes);

// Bodies longer than this are never read for cache token counts.
inline constexpr std::size_t kCacheTokenBodyLimit = 2097152;

// `text` read as one JSON object (JSON blanks around it allowed) of at most
// kCacheTokenBodyLimit bytes, else none. Text whose first non-blank byte is
// not "{" is turned away without being parsed, so a stream's other lines
// and non-JSON answers cost one byte test. Every reader of an upstream
// answer's members goes through this, so all apply the same bound. The
// text is checked by the strict reader's rules but not built into a
// document: the answer views `text`, which must outlive it.
[[nodiscard]] std::optional<json::RawValue> read_json_object(std::string_view text);

// A whole answer body read once as one JSON object (read_json_object), so
// that every reader of its members shares a single parse. `body` views the
// bytes that were read; `object` is none when they do not read. A reader
// handed the read of other bytes than its own ignores it and reads its own.
struct AnswerRead {
  std::string_view body;
  std::optional<json::RawValue> object;  // views the bytes of `body`
  // Whether this is the read of exactly `text` (the same bytes in memory).
  [[nodiscard]] bool reads(std::string_view text) const {
    return text.data() == body.data() && text.size() == body.size();
  }
};
[[nodiscard]] AnswerRead read_answer(std::string_view body);

// The input and output tokens of a whole answer, from the members of its
// top-level object "usage": input from "input_tokens", else "prompt_tokens";
// output from "output_tokens", else "completion_tokens", else 0. A missing
// or malformed input count gives no counts at all; a malformed output count
// counts 0. Bodies are read as by read_json_object.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> token_counts(std::string_view body);
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> token_counts(const AnswerRead& answer);

// The provider's prompt-cache token counts of a whole answer body: the
// members cache_read_input_tokens and cache_creation_input_tokens of its
// top-level object "usage", as (read, creation). Answers nothing unless the
// body is 1 to kCacheTokenBodyLimit bytes, starts (after blanks) with "{",
// reads as JSON, and at least one count is above 0. A member that is not an
// integer from 0 to 2^64-1 counts 0.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> cache_token_counts(std::string_view body);
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> cache_token_counts(const AnswerRead& answer);

}  // namespace zelm::usage

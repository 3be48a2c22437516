/*
 * Counts calls into daily usage rows, names those rows and carries them to JSON and back.
 * delta_for makes the counts of one call, saturating_add folds counts together, row_key and
 * row_alias_key derive a row's key, and to_json and from_json write and read the record. One
 * counter table drives adding, writing and reading, so the three stay in step. The token functions
 * take their figures from an answer body; read_answer parses it once, so that both can work from
 * the same result.
 */
#include "hub/observability/usage.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/crypto/blake3.h"
#include "base/crypto/hex.h"
#include "base/json/json.h"

namespace zelm::usage {
namespace {

// The counters in row order, by name and member, so that writing, reading
// and adding walk them the same way.
struct Counter {
  // Serves as the JSON member name for writing and reading alike. After a rename, rows stored
  // earlier would still load, but without this counter's value.
  std::string_view name;
  std::uint64_t UsageDelta::*member;
};
// A counter of UsageDelta that is not listed here would be dropped by saturating_add, which starts
// from a fresh value, and would be absent from the JSON.
constexpr std::array<Counter, 9> kCounters{{
    {"requests", &UsageDelta::requests},
    {"errors", &UsageDelta::errors},
    {"throttles", &UsageDelta::throttles},
    {"denials", &UsageDelta::denials},
    {"latency_ms", &UsageDelta::latency_ms},
    {"input_tokens", &UsageDelta::input_tokens},
    {"output_tokens", &UsageDelta::output_tokens},
    {"bytes_in", &UsageDelta::bytes_in},
    {"bytes_out", &UsageDelta::bytes_out},
}};

// Length of the UTF-8 sequence that starts at `s[i]`, or 1 when it does
// not start a well-formed one (the byte then counts as one character).
std::size_t scalar_length(std::string_view s, std::size_t i) {
  // char may be signed, and bytes from 0x80 up would then compare as negative.
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  unsigned char lead = byte(i);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
  // 0xE, so three. A stray continuation byte gives 0 and counts as a single character.
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

UsageDelta delta_for(std::uint16_t status, std::uint64_t latency_ms, std::uint64_t input_tokens,
                     std::uint64_t output_tokens, std::uint64_t bytes_in, std::uint64_t bytes_out) {
  UsageDelta d{.requests = 1,
               .latency_ms = latency_ms,
               .input_tokens = input_tokens,
               .output_tokens = output_tokens,
               .bytes_in = bytes_in,
               .bytes_out = bytes_out};
  // 403 and 429 have to be tested before the general >= 400, or they would count as errors. At
  // most one of the three counters is set, while requests is 1 for any status.
  if (status == 403) {
    d.denials = 1;
  } else if (status == 429) {
    d.throttles = 1;
  } else if (status >= 400) {
    d.errors = 1;
  }
  return d;
}

UsageDelta saturating_add(const UsageDelta& sum, const UsageDelta& delta) {
  UsageDelta out;
  for (const Counter& c : kCounters) {
    std::uint64_t a = sum.*c.member, b = delta.*c.member;
    // Compares before adding, since a + b itself would wrap. With a at the maximum and b = 1, a is
    // greater than max - 1 and the sum stays at the maximum.
    out.*c.member = a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a + b;
  }
  return out;
}

std::string day_text(std::chrono::year_month_day date) {
  int year = static_cast<int>(date.year());
  // Years outside 0 to 9999 would break the ten-character form. The fallback has month 0, so it
  // cannot collide with a real day.
  if (!date.ok() || year < 0 || year > 9999) return "0000-00-00";
  return fmt::format("{:04}-{:02}-{:02}", year, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string day_text(std::chrono::sys_time<std::chrono::microseconds> t) {
  // floor rounds towards the past, so an instant one microsecond before 1970 belongs to 1969-12-31
  // and not to the day after.
  return day_text(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)));
}

std::string_view label_part(std::string_view text) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < kKeyPartMaxChars; ++chars) {
    std::size_t n = scalar_length(text, i);
    // Checked before stepping, so a character that would cross the byte limit is left out whole.
    // Whichever limit is reached first, characters or bytes, ends the label.
    if (i + n > kKeyPartMaxBytes) break;
    i += n;
  }
  return text.substr(0, i);
}

std::string key_part(std::string_view text) {
  // An empty principal gets this text as well as an empty model, so no part of a row key is blank.
  if (text.empty()) return std::string(kNoModel);
  std::string out(label_part(text));
  // '#' separates the parts of a row key. After the replacement "a#b" and "a_b" read the same;
  // row_alias_key tells such rows apart by hashing the full texts.
  std::replace(out.begin(), out.end(), '#', '_');
  return out;
}

std::string row_alias_key(std::string_view plain_key, std::string_view principal, std::string_view model) {
  constexpr std::size_t kSuffix = 17;  // "#" and 16 hex digits
  std::string_view kept = plain_key;
  // Leaves room for the suffix, so the finished key fits in kRowKeyMaxBytes.
  if (kept.size() > kRowKeyMaxBytes - kSuffix) {
    kept = kept.substr(0, kRowKeyMaxBytes - kSuffix);
    // Back off continuation bytes so that no character is split.
    while (!kept.empty() && (static_cast<unsigned char>(kept.back()) & 0xC0) == 0x80) kept.remove_suffix(1);
    // The lead byte whose continuation bytes were just removed must go too. A cut after E2 82
    // drops 82, then E2; a complete multi-byte character at the cut is dropped the same way.
    if (!kept.empty() && static_cast<unsigned char>(kept.back()) >= 0xC0) kept.remove_suffix(1);
  }
  std::string joined;
  joined.reserve(principal.size() + 1 + model.size());
  // The line feed keeps the pairs "ab", "c" and "a", "bc" from hashing alike.
  joined.append(principal).append(1, '\n').append(model);
  crypto::Blake3Digest digest = crypto::blake3(joined);
  // Eight digest bytes make the 16 hex digits that kSuffix counts; the two must change together.
  std::string hex = crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
  return fmt::format("{}#{}", kept, hex);
}

// Gives keys such as "2026-01-02#bob#m1". The day goes in unchanged, so the caller must pass it
// without a '#'.
std::string row_key(std::string_view day, std::string_view principal, std::string_view model) {
  std::string key(day);
  key += '#';
  key += key_part(principal);
  key += '#';
  key += key_part(model);
  return key;
}

std::string to_json(const UsageRecord& record) {
  std::string out;
  out.reserve(160 + record.principal.size() + record.model.size());
  out += "{\"day\":";
  json::append_quoted(out, record.day);
  out += ",\"principal\":";
  json::append_quoted(out, record.principal);
  out += ",\"model\":";
  json::append_quoted(out, record.model);
  for (const Counter& c : kCounters) {
    out += ",\"";
    out += c.name;
    out += "\":";
    json::append_integer(out, record.counts.*c.member);
  }
  out += '}';
  return out;
}

std::optional<UsageRecord> from_json(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  UsageRecord record;
  // The three texts are required: one that is missing or not a string refuses the whole record.
  for (auto [name, field] : {std::pair{"day", &record.day}, std::pair{"principal", &record.principal},
                             std::pair{"model", &record.model}}) {
    const json::Value* v = parsed->find(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    *field = v->as_string();
  }
  for (const Counter& c : kCounters) {
    const json::Value* v = parsed->find(c.name);
    // A missing counter keeps its initial value, so rows written without it still load; one that
    // is present with a wrong type refuses the record.
    if (v == nullptr) continue;
    if (!v->is_u64()) return std::nullopt;
    record.counts.*c.member = *v->as_u64();
  }
  return record;
}

std::optional<json::RawValue> read_json_object(std::string_view text) {
  if (text.size() > kCacheTokenBodyLimit) return std::nullopt;
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  // Turns away arrays, plain text and blank bodies by their first character, before the parser
  // runs.
  if (i == text.size() || text[i] != '{') return std::nullopt;
  auto raw = json::read_raw(text);
  if (!raw || !raw->is_object()) return std::nullopt;
  return *raw;
}

AnswerRead read_answer(std::string_view body) { return AnswerRead{.body = body, .object = read_json_object(body)}; }

namespace {

using Counts = std::pair<std::uint64_t, std::uint64_t>;

// The top-level "usage" object of a read answer, or null.
std::optional<json::RawValue> usage_object(const AnswerRead& answer) {
  if (!answer.object) return std::nullopt;
  auto usage = answer.object->find("usage");
  return usage && usage->is_object() ? usage : std::nullopt;
}

}  // namespace

std::optional<Counts> token_counts(std::string_view body) { return token_counts(read_answer(body)); }

std::optional<Counts> token_counts(const AnswerRead& answer) {
  const auto usage = usage_object(answer);
  if (!usage) return std::nullopt;
  // The outer optional is empty for a malformed count, the inner one for an absent count. The
  // second name is tried only when the first is absent, so a malformed first value does not fall
  // back to it.
  auto count = [&](std::string_view a, std::string_view b) -> std::optional<std::optional<std::uint64_t>> {
    auto v = usage->find(a);
    if (!v) v = usage->find(b);
    if (!v) return std::optional<std::uint64_t>();
    auto n = v->as_u64();
    if (!n || !v->is_integer()) return std::nullopt;  // present but not a whole non-negative number
    return std::optional<std::uint64_t>(*n);
  };
  auto input = count("input_tokens", "prompt_tokens");
  if (!input || !*input) return std::nullopt;
  auto output = count("output_tokens", "completion_tokens");
  // Input is required, but an absent or malformed output counts as 0: a usage of
  // {"prompt_tokens":12} gives 12 and 0.
  return std::pair{**input, output && *output ? **output : 0};
}

std::optional<Counts> cache_token_counts(std::string_view body) { return cache_token_counts(read_answer(body)); }

std::optional<Counts> cache_token_counts(const AnswerRead& answer) {
  const auto usage = usage_object(answer);
  if (!usage) return std::nullopt;
  // Unlike in token_counts, a malformed value here reads as 0, just like a missing one.
  auto count = [&](std::string_view name) -> std::uint64_t {
    auto v = usage->find(name);
    return v && v->is_u64() ? *v->as_u64() : 0;
  };
  std::uint64_t read = count("cache_read_input_tokens");
  std::uint64_t creation = count("cache_creation_input_tokens");
  // Two zeros give no result, so a caller cannot tell them from a body without cache figures.
  if (read == 0 && creation == 0) return std::nullopt;
  return std::pair{read, creation};
}

}  // namespace zelm::usage

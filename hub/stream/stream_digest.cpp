/*
 * Reduces a streamed model answer to a small JSON summary while the bytes go by. feed() collects
 * them in `pending_`, and consume() cuts that into units, settles the format from the first
 * telling line or event, and passes each payload to the digester of that format. The digesters
 * collect text, tool calls, stop reason and error, with text and tool arguments drawing on one
 * shared budget. Until the format is recognised the raw start of the body is kept too, and
 * render() falls back on it; otherwise it serialises the collected parts and shrinks them until
 * they fit.
 */
#include "hub/stream/stream_digest.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text/utf8.h"
#include "hub/call/audit_text.h"

namespace zelm::pipeline {
namespace {

// Used only to classify a stream, so it also holds types that digest_anthropic() ignores, such as
// ping.
constexpr std::array<std::string_view, 8> kAnthropicTypes = {
    "ping",          "error",         "message_start",       "message_delta",
    "message_stop",  "content_block_start", "content_block_delta", "content_block_stop"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }


bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

const std::string* text_at(const json::Value& v, std::string_view a, std::string_view b = {}) {
  const json::Value& first = v[a];
  return b.empty() ? first.if_string() : first[b].if_string();
}

// glibc's memmem steps over most bytes of a payload with its vector search,
// where a plain find stops at every occurrence of a marker's first letter
// (and "e" is everywhere in text).
struct Marker {
  std::string_view text;
  // Answers an offset or npos, as string_view::find would. The lengths are passed explicitly, so
  // the payload needs no terminating null.
  [[nodiscard]] std::size_t find(std::string_view s) const {
    const void* at = ::memmem(s.data(), s.size(), text.data(), text.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - s.data());
  }
};

// Three scans find every marker: "error", "\"done\"" (then ":true" or
// ": true" after it) and "_reason" (preceded by "stop", "done" or "finish").
const Marker& error_marker() {
  static constexpr Marker marker{"error"};
  return marker;
}
const Marker& done_marker() {
  static constexpr Marker marker{"\"done\""};
  return marker;
}
const Marker& reason_marker() {
  static constexpr Marker marker{"_reason"};
  return marker;
}

// After truncation only payloads that may carry an end or an error are
// parsed: these tests are plain scans, much cheaper than a parse. The
// finish reason counts only at its first occurrence, and only when what
// follows (past spaces, quotes and colons) is empty or not "null".
bool may_end_or_fail(std::string_view payload) {
  if (error_marker().find(payload) != std::string_view::npos) return true;
  for (std::string_view rest = payload;;) {
    std::size_t at = done_marker().find(rest);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + done_marker().text.size());
    if (starts_with(rest, ":true") || starts_with(rest, ": true")) return true;
  }
  bool finish_seen = false;
  for (std::string_view rest = payload;;) {
    std::size_t at = reason_marker().find(rest);
    if (at == std::string_view::npos) return false;
    std::string_view before = rest.substr(0, at);
    rest.remove_prefix(at + reason_marker().text.size());
    // A true answer costs at most a needless parse, so the test is generous: even a null
    // stop_reason passes.
    if (before.ends_with("stop") || before.ends_with("done")) return true;
    if (before.ends_with("finish") && !finish_seen) {
      finish_seen = true;
      // For "finish_reason":null the remainder starts with ":null, which strips to null and does
      // not count. For "finish_reason":"stop" it strips to text starting with stop, which does.
      std::string_view after = rest;
      while (!after.empty() && (after.front() == ' ' || after.front() == '"' || after.front() == ':')) {
        after.remove_prefix(1);
      }
      if (after.empty() || !starts_with(after, "null")) return true;
    }
  }
}

// The data of one server-sent event: the payload of each "data:" line (one
// space after the colon dropped) joined by line feeds; nullopt without any.
std::optional<std::string> event_data(std::string_view event) {
  // Stays unset until a data line is seen, so an event made only of comments differs from one
  // whose data is empty. The lines "data: a" and "data: b" give a, a line feed and b.
  std::optional<std::string> data;
  while (!event.empty()) {
    std::size_t nl = event.find('\n');
    std::string_view line = event.substr(0, nl);
    event = nl == std::string_view::npos ? std::string_view() : event.substr(nl + 1);
    if (line.size() < 5 || !starts_with(line, "data:")) continue;
    std::string_view payload = line.substr(5);
    if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    if (data) {
      data->push_back('\n');
      data->append(payload);
    } else {
      data.emplace(payload);
    }
  }
  if (data) *data = as_text(*data);
  return data;
}

bool is_anthropic_type(const json::Value& v) {
  const std::string* type = v["type"].if_string();
  return type && std::find(kAnthropicTypes.begin(), kAnthropicTypes.end(), *type) != kAnthropicTypes.end();
}

bool is_openai_object(const json::Value& v) {
  if (v.find("choices") != nullptr || v.find("error") != nullptr) return true;
  const std::string* object = v["object"].if_string();
  return object && *object == "chat.completion.chunk";
}

}  // namespace

std::string_view to_string(StreamFormat format) {
  switch (format) {
    case StreamFormat::Undetected:
      return "undetected";
    case StreamFormat::SseUnclassified:
      return "sse_unclassified";
    case StreamFormat::AnthropicSse:
      return "anthropic_sse";
    case StreamFormat::OpenaiSse:
      return "openai_sse";
    case StreamFormat::OllamaNdjson:
      return "ollama_ndjson";
    case StreamFormat::Opaque:
      break;
  }
  return "opaque";
}

bool StreamDigest::recognised() const {
  return format_ == StreamFormat::AnthropicSse || format_ == StreamFormat::OpenaiSse ||
         format_ == StreamFormat::OllamaNdjson;
}

std::size_t StreamDigest::budget_left() const {
  // `used_` covers text and tool arguments only; names, the stop reason and the error have fixed
  // limits of their own.
  return used_ >= budget_ ? 0 : static_cast<std::size_t>(budget_ - used_);
}

void StreamDigest::become_opaque() {
  format_ = StreamFormat::Opaque;
  pending_.clear();
  searched_ = 0;
}

void StreamDigest::feed(std::string_view chunk) {
  // Runs before consume(), so the chunk in which the format is recognised is still stored.
  // Carriage returns are kept here, unlike in `pending_`.
  if (!recognised() && raw_head_.size() < budget_) {
    std::size_t room = static_cast<std::size_t>(budget_ - raw_head_.size());
    raw_head_.append(chunk.substr(0, room));
  }
  if (overflowed_ || format_ == StreamFormat::Opaque) return;
  while (!chunk.empty()) {
    // Dropping carriage returns turns CRLF CRLF into two line feeds, so one terminator serves both
    // line-ending styles, even when a pair is split between chunks. Escaped ones inside JSON are a
    // backslash and a letter, and stay.
    std::size_t cr = chunk.find('\r');
    pending_.append(chunk.substr(0, cr));
    if (cr == std::string_view::npos) break;
    chunk.remove_prefix(cr + 1);
  }
  consume();
  // Checked after consume(), so only an unfinished unit counts; a large chunk full of complete
  // units passes. A recognised stream keeps what it has and reads no further, while any other
  // turns opaque.
  if (pending_.size() > kDigestPendingBytes) {
    pending_.clear();
    searched_ = 0;
    if (recognised()) {
      overflowed_ = true;
      truncated_ = true;
    } else {
      format_ = StreamFormat::Opaque;
    }
  }
}

std::optional<std::string_view> StreamDigest::next_unit(std::size_t start, std::string_view terminator) {
  // A search resumes where the last one gave up (less the terminator's
  // length, so a terminator split across chunks is found): a long unit is
  // scanned once, not once per chunk.
  std::size_t back = std::min(searched_, terminator.size() - 1);
  // Say "data: x" and one line feed are pending, 8 bytes, all searched. When the second line feed
  // arrives, back is 1 and the search resumes at 7, where it finds the pair and yields the 7-byte
  // unit.
  std::size_t end = pending_.find(terminator, start + searched_ - back);
  if (end == std::string::npos) {
    searched_ = pending_.size() - start;
    return std::nullopt;
  }
  searched_ = 0;
  // A view into `pending_`, valid only until that is erased or cleared; consume() therefore erases
  // after its loop.
  return std::string_view(pending_.data() + start, end - start);
}

bool StreamDigest::consume_detection_line(std::size_t& start) {
  std::optional<std::string_view> unit = next_unit(start, "\n");
  if (!unit) return false;
  std::string_view line = *unit;
  if (line.empty() || line.front() == ':') {
    // A leading keepalive comment is passed over this way: 11 characters and a line feed, then the
    // empty line, 13 bytes in all.
    start += line.size() + 1;
    return true;
  }
  if (starts_with(line, "event:") || starts_with(line, "data:")) {
    // `start` stays put: this line belongs to the first event and is read again as part of it, now
    // up to a blank line.
    format_ = StreamFormat::SseUnclassified;
    return true;
  }
  if (line.front() == '{') {
    auto parsed = json::parse(line);
    if (parsed && parsed->is_object() &&
        (parsed->find("message") || parsed->find("response") || parsed->find("done"))) {
      // Here too the line is not consumed, so consume() reads it again and digests it as the first
      // payload.
      format_ = StreamFormat::OllamaNdjson;
      return true;
    }
  }
  // JSON spread over several lines ends up here, since an opening brace alone on its line does not
  // parse.
  become_opaque();
  return false;
}

void StreamDigest::consume() {
  std::size_t start = 0;
  while (start < pending_.size() && !overflowed_) {
    if (format_ == StreamFormat::Undetected) {
      if (!consume_detection_line(start)) break;
      continue;
    }
    if (format_ == StreamFormat::Opaque) return;  // pending_ already emptied
    if (format_ == StreamFormat::OllamaNdjson) {
      std::optional<std::string_view> line = next_unit(start, "\n");
      if (!line) break;
      start += line->size() + 1;
      if (!is_blank(*line)) digest_stream_event(as_text(*line));
      continue;
    }
    // Server-sent events: a unit ends at the first pair of line feeds.
    std::optional<std::string_view> event = next_unit(start, "\n\n");
    if (!event) break;
    start += event->size() + 2;
    std::optional<std::string> data = event_data(*event);
    if (!data) continue;
    if (format_ == StreamFormat::SseUnclassified) {
      if (*data == "[DONE]") {
        format_ = StreamFormat::OpenaiSse;
      } else {
        auto parsed = json::parse(*data);
        // The Anthropic test goes first because its error events also carry an "error" key, which
        // alone would satisfy the OpenAI test.
        if (parsed && parsed->is_object() && is_anthropic_type(*parsed)) {
          format_ = StreamFormat::AnthropicSse;
        } else if (parsed && parsed->is_object() && is_openai_object(*parsed)) {
          format_ = StreamFormat::OpenaiSse;
        } else {
          become_opaque();
          return;
        }
      }
    }
    digest_stream_event(*data);
  }
  // One erase covers all units handled. The unfinished one moves to offset 0, and `searched_`
  // still fits because it is counted from `start`. After become_opaque() the string is already
  // empty and this does nothing.
  pending_.erase(0, start);
}

void StreamDigest::digest_stream_event(std::string_view payload) {
  // Counts every payload, including [DONE] and those that are skipped or fail to parse below.
  ++frames_;
  if (payload == "[DONE]") return;
  if (truncated_ && !may_end_or_fail(payload)) return;
  auto parsed = json::parse(payload);
  if (!parsed) return;
  switch (format_) {
    case StreamFormat::AnthropicSse:
      digest_anthropic(*parsed);
      return;
    case StreamFormat::OpenaiSse:
      digest_openai(*parsed);
      return;
    case StreamFormat::OllamaNdjson:
      digest_ollama(*parsed);
      return;
    default:
      return;
  }
}

void StreamDigest::digest_anthropic(const json::Value& event) {
  const std::string* type = event["type"].if_string();
  if (!type) return;
  if (*type == "message_delta") {
    if (const std::string* reason = text_at(event, "delta", "stop_reason")) set_stop_reason(*reason);
  } else if (*type == "content_block_start") {
    const std::string* block_type = text_at(event, "content_block", "type");
    if (block_type && *block_type == "tool_use") {
      const std::string* name = text_at(event, "content_block", "name");
      // A missing name still opens a call, because the argument fragments that follow go to the
      // last entry.
      push_tool_call(name ? std::string_view(*name) : std::string_view());
    }
  } else if (*type == "content_block_delta") {
    const std::string* delta_type = text_at(event, "delta", "type");
    if (!delta_type) return;
    if (*delta_type == "text_delta") {
      if (const std::string* text = text_at(event, "delta", "text")) append_text(*text);
    } else if (*delta_type == "input_json_delta") {
      if (const std::string* json = text_at(event, "delta", "partial_json")) append_tool_arguments(*json);
    }
  } else if (*type == "error") {
    const std::string* error_type = text_at(event, "error", "type");
    const std::string* message = text_at(event, "error", "message");
    // Gives "type: message". Without a type the note starts with "error", and without a message it
    // ends after the colon and space.
    std::string note = error_type ? *error_type : std::string("error");
    note += ": ";
    if (message) note += *message;
    note_error(note);
  }
}

void StreamDigest::digest_openai(const json::Value& chunk) {
  if (const json::Value* error = chunk.find("error"); error && !error->is_null()) note_error(error_text(*error));
  const json::Array* choices = chunk["choices"].if_array();
  if (!choices || choices->empty()) return;
  // Only the first choice is digested; others in the same chunk are ignored.
  const json::Value& choice = choices->front();
  if (const std::string* content = text_at(choice, "delta", "content")) append_text(*content);
  if (const json::Array* calls = choice["delta"]["tool_calls"].if_array()) {
    for (const json::Value& fragment : *calls) openai_tool_fragment(fragment);
  }
  if (const std::string* reason = choice["finish_reason"].if_string()) set_stop_reason(*reason);
}

void StreamDigest::openai_tool_fragment(const json::Value& fragment) {
  // A fragment without an index continues the newest call, or opens slot 0 when there is none.
  std::size_t slot = tool_calls_.empty() ? 0 : tool_calls_.size() - 1;
  if (auto index = fragment["index"].as_u64()) {
    // This cap also bounds the filling loop below. With no calls held, an index of 2 creates slots
    // 0, 1 and 2, the first two left empty.
    if (*index >= kDigestMaxToolCalls) {
      truncated_ = true;
      return;
    }
    slot = static_cast<std::size_t>(*index);
  }
  while (tool_calls_.size() <= slot) tool_calls_.push_back({});
  if (const std::string* name = text_at(fragment, "function", "name")) {
    std::string& held = tool_calls_[slot].name;
    // Name fragments are joined, so the limit applies to their sum. A cut here does not set
    // `truncated_`.
    std::size_t room = held.size() < kDigestNameBytes ? kDigestNameBytes - held.size() : 0;
    held.append(cut_utf8(*name, room));
  }
  if (const std::string* arguments = text_at(fragment, "function", "arguments")) append_arguments_to(slot, *arguments);
}

void StreamDigest::digest_ollama(const json::Value& line) {
  if (const json::Value* error = line.find("error")) {
    if (const std::string* s = error->if_string()) {
      note_error(*s);
    } else if (error->is_object()) {
      note_error(error_text(*error));
    }
  }
  if (const std::string* content = text_at(line, "message", "content")) {
    append_text(*content);
  } else if (const std::string* response = line["response"].if_string()) {
    append_text(*response);
  }
  if (const json::Array* calls = line["message"]["tool_calls"].if_array()) {
    for (const json::Value& call : *calls) {
      const std::string* name = text_at(call, "function", "name");
      push_tool_call(name ? std::string_view(*name) : std::string_view());
      // Saves serialising arguments that append_tool_arguments() would drop anyway.
      if (last_call_refused_) continue;
      const json::Value& arguments = call["function"]["arguments"];
      if (const std::string* s = arguments.if_string()) {
        append_tool_arguments(*s);
      } else if (!arguments.is_null()) {
        // Arguments that are not a string, such as an object, are stored as their JSON text, so
        // every format ends up with a string.
        append_tool_arguments(json::to_string(arguments));
      }
    }
  }
  if (auto done = line["done"].if_bool(); done && *done) {
    const std::string* reason = line["done_reason"].if_string();
    set_stop_reason(reason ? std::string_view(*reason) : std::string_view("stop"));
  }
}

void StreamDigest::append_text(std::string_view s) {
  // With a budget of 10 and 8 used, a string of 5 bytes keeps at most 2. The part lost sets
  // `truncated_`, after which most payloads are no longer parsed.
  std::string_view kept = cut_utf8(s, budget_left());
  text_.append(kept);
  used_ += kept.size();
  if (kept.size() < s.size()) truncated_ = true;
}

void StreamDigest::append_tool_arguments(std::string_view s) {
  // After a refusal the last entry held belongs to another call, and these arguments would be
  // added to it.
  if (tool_calls_.empty() || last_call_refused_) return;
  append_arguments_to(tool_calls_.size() - 1, s);
}

void StreamDigest::append_arguments_to(std::size_t index, std::string_view s) {
  std::string_view kept = cut_utf8(s, budget_left());
  tool_calls_[index].arguments.append(kept);
  used_ += kept.size();
  if (kept.size() < s.size()) truncated_ = true;
}

void StreamDigest::push_tool_call(std::string_view name) {
  if (tool_calls_.size() >= kDigestMaxToolCalls) {
    truncated_ = true;
    last_call_refused_ = true;
    return;
  }
  last_call_refused_ = false;
  tool_calls_.push_back({std::string(cut_utf8(name, kDigestNameBytes)), {}});
}

// The last reason wins, whereas note_error() keeps the first error.
void StreamDigest::set_stop_reason(std::string_view s) { stop_reason_ = std::string(cut_utf8(s, kDigestNoteBytes)); }

void StreamDigest::note_error(std::string_view s) {
  // Cut after the conversion, so the limit holds for the text as stored.
  if (!error_) error_ = std::string(cut_utf8(text::utf8_lossy(s), kDigestNoteBytes));
}

std::string StreamDigest::error_text(const json::Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  if (value.is_object()) {
    const std::string* type = value["type"].if_string();
    const std::string* message = value["message"].if_string();
    if (type && message) return *type + ": " + *message;
    if (message) return *message;
    if (type) return *type + ": ";
    return {};
  }
  return json::to_string(value);
}

std::string StreamDigest::render(std::uint64_t total_bytes) const {
  if (!recognised()) return truncate_utf8(raw_head_, total_bytes, budget_);

  // Only copies are shortened, so the digest stays unchanged and can be rendered again.
  std::string text = text_;
  std::vector<DigestToolCall> calls = tool_calls_;
  bool truncated = truncated_ || overflowed_;
  int level = 0;
  auto serialise = [&] {
    json::Object o;
    // Each level drops more: 1 the tool calls, 2 also the error, the counts and the text, 3 the
    // stream name, and 4 leaves nothing but the truncated flag.
    if (level >= 4) {
      o.emplace_back("truncated", true);
      return json::to_string(json::Value(std::move(o)));
    }
    if (level <= 1 && error_) o.emplace_back("error", *error_);
    if (level <= 1) o.emplace_back("frames", frames_);
    if (level <= 1) o.emplace_back("response_bytes", total_bytes);
    o.emplace_back("stop_reason", stop_reason_ ? json::Value(*stop_reason_) : json::Value());
    if (level <= 2) o.emplace_back("stream", to_string(format_));
    if (level <= 1) o.emplace_back("text", text);
    if (level == 0 && !calls.empty()) {
      json::Array list;
      for (const DigestToolCall& call : calls) {
        json::Object c;
        c.emplace_back("arguments", call.arguments);
        c.emplace_back("name", call.name);
        list.push_back(std::move(c));
      }
      o.emplace_back("tool_calls", std::move(list));
    }
    o.emplace_back("truncated", truncated);
    return json::to_string(json::Value(std::move(o)));
  };
  auto shorten = [](std::string& s, std::size_t excess) {
    s.resize(excess >= s.size() ? 0 : cut_utf8(s, s.size() - excess).size());
  };

  std::string out = serialise();
  while (out.size() > budget_) {
    // A raw byte takes at least one byte in the JSON, so removing `excess` of them is enough if
    // the string is that long. With 1100 bytes out, a budget of 1000 and 300 bytes of text, at
    // most 200 stay.
    std::size_t excess = out.size() - static_cast<std::size_t>(budget_);
    auto last_with_arguments = std::find_if(calls.rbegin(), calls.rend(),
                                            [](const DigestToolCall& c) { return !c.arguments.empty(); });
    // Text gives way first, then arguments from the last call backwards, then whole members. Each
    // round shortens a string or raises the level, so the loop ends.
    if (!text.empty()) {
      shorten(text, excess);
    } else if (last_with_arguments != calls.rend()) {
      shorten(last_with_arguments->arguments, excess);
    } else if (level < 4) {
      ++level;
    } else {
      // Reached when even the 18 bytes of {"truncated":true} exceed the budget; the result is then
      // a plain prefix and not complete JSON.
      out.resize(static_cast<std::size_t>(budget_));
      return out;
    }
    truncated = true;
    out = serialise();
  }
  return out;
}

}  // namespace zelm::pipeline

// hub/stream/stream_digest.h: a bounded summary of a streamed model
// answer, for the audit record's response body.
//
// The stream tee feeds every relayed chunk, in order, to one StreamDigest
// (only when audit body logging is on). The digest recognises the stream's
// dialect from its first lines and follows its events:
//   anthropic_sse  server-sent events of the messages dialect;
//   openai_sse     server-sent events of the chat-completions dialect;
//   ollama_ndjson  newline-delimited JSON objects of a local Ollama server;
//   opaque         anything else: only the first bytes are kept.
// It keeps the generated text, up to 32 tool calls with their arguments, the
// latest finish reason, the first error, the number of events and whether
// anything was dropped; render() turns that into compact JSON (or, for an
// unrecognised stream, its head as text) that fits the byte budget.
//
// The digest never changes, delays or refuses the bytes the client gets:
// bytes that are not UTF-8, lines that are not JSON or a dialect it does not
// know only make the summary poorer. Memory is bounded by the budget and
// fixed caps: at most 32768 unconsumed bytes plus the latest chunk, `budget`
// bytes of head, `budget` bytes of text and arguments together, 32 names of
// 256 bytes, 256 bytes each of finish reason and error. Work per byte is
// constant: each byte is scanned a bounded number of times, each event is
// parsed at most twice, and once the budget is spent an event is only
// scanned for the texts that mark an end or an error.
//
// Threads: one digest belongs to one stream and is used by one thread at a
// time; no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zelm::pipeline {

// Detection moves only forward: Undetected to SseUnclassified,
// OllamaNdjson or Opaque; SseUnclassified to a dialect or Opaque.
enum class StreamFormat : std::uint8_t {
  Undetected,       // nothing seen yet
  SseUnclassified,  // server-sent-event framing seen, dialect not yet known
  AnthropicSse,
  OpenaiSse,
  OllamaNdjson,
  Opaque,           // not a recognised dialect; rendered from the head
};

struct DigestToolCall {
  std::string name;       // at most 256 bytes; not counted against the budget
  std::string arguments;  // counted against the budget
  friend bool operator==(const DigestToolCall&, const DigestToolCall&) = default;
};

inline constexpr std::size_t kDigestMaxToolCalls = 32;
inline constexpr std::size_t kDigestNameBytes = 256;
inline constexpr std::size_t kDigestNoteBytes = 256;
inline constexpr std::size_t kDigestPendingBytes = 32768;

class StreamDigest {
 public:
  // `budget`: the audit setting max_body_log_bytes.
  explicit StreamDigest(std::uint64_t budget) : budget_(budget) {}

  // One relayed chunk, in stream order.
  void feed(std::string_view chunk);

  // Records `text` (cut to 256 bytes) as the error unless one is already
  // noted; the tee calls it with the text of a transport error.
  void note_error(std::string_view text);

  // The audit text for a stream of `total_bytes`: for a recognised dialect a
  // compact JSON object, keys in lexicographic order, of "error" (when
  // noted), "frames", "response_bytes", "stop_reason" (null when none),
  // "stream", "text", "tool_calls" (when any) and "truncated", reduced to fit
  // the budget (text first, then tool arguments from the last call back,
  // then whole groups of keys, down to {"truncated":true}, whose first
  // `budget` bytes are the last resort); otherwise the stream's head as text,
  // marked "...(truncated)" when the stream was longer.
  [[nodiscard]] std::string render(std::uint64_t total_bytes) const;

  // The readable text of an error value: a text itself; an object's "type"
  // and "message" as "type: message" (either alone as "message" or
  // "type: "; neither: empty); any other value its compact JSON.
  [[nodiscard]] static std::string error_text(const json::Value& value);

  // What the digest holds, for tests and diagnostics.
  [[nodiscard]] StreamFormat format() const { return format_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::vector<DigestToolCall>& tool_calls() const { return tool_calls_; }
  [[nodiscard]] const std::optional<std::string>& stop_reason() const { return stop_reason_; }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] std::uint64_t frames() const { return frames_; }
  [[nodiscard]] std::uint64_t used() const { return used_; }
  [[nodiscard]] bool truncated() const { return truncated_; }
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  [[nodiscard]] std::size_t pending_bytes() const { return pending_.size(); }
  [[nodiscard]] const std::string& raw_head() const { return raw_head_; }

 private:
  // Consumes complete units from the front of pending_; false when the
  // stream turned opaque (pending_ is then empty).
  void consume();
  bool consume_detection_line(std::size_t& start);
  // The unit at `start` up to `terminator` (excluded), or nullopt when the
  // terminator has not arrived yet.
  std::optional<std::string_view> next_unit(std::size_t start, std::string_view terminator);
  void digest_stream_event(std::string_view payload);
  void digest_anthropic(const json::Value& event);
  void digest_openai(const json::Value& chunk);
  void digest_ollama(const json::Value& line);
  void openai_tool_fragment(const json::Value& fragment);
  void append_text(std::string_view s);
  void append_tool_arguments(std::string_view s);
  void append_arguments_to(std::size_t index, std::string_view s);
  void push_tool_call(std::string_view name);
  void set_stop_reason(std::string_view s);
  void become_opaque();
  [[nodiscard]] bool recognised() const;
  [[nodiscard]] std::size_t budget_left() const;

  std::uint64_t budget_;
  std::string pending_;
  // Bytes at the front of pending_ already searched for the unit's
  // terminator without finding it, so a long unit is scanned once.
  std::size_t searched_ = 0;
  std::string text_;
  std::vector<DigestToolCall> tool_calls_;
  bool last_call_refused_ = false;  // the latest tool-use block met the cap
  std::string raw_head_;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> error_;
  std::uint64_t used_ = 0;
  std::uint64_t frames_ = 0;
  bool overflowed_ = false;
  bool truncated_ = false;
  StreamFormat format_ = StreamFormat::Undetected;
};

// "anthropic_sse", "openai_sse", "ollama_ndjson"; the detection states by
// their names ("undetected", "sse_unclassified", "opaque").
[[nodiscard]] std::string_view to_string(StreamFormat format);

}  // namespace zelm::pipeline

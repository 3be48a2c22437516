// wire/stream.h: chat-completions event streams to messages-dialect events.
//
// A chat-completions backend streams server-sent events whose payloads are
// JSON chunks, each with a delta of the first choice, and ends with the
// payload "[DONE]". A ChatStreamTranslator turns those bytes, cut into pieces
// of any size, into the messages dialect's named events:
//
//   message_start, then per content block content_block_start,
//   content_block_delta..., content_block_stop, then message_delta (stop
//   reason and output tokens) and message_stop.
//
// Each event is written as "event: NAME\ndata: JSON\n\n", the JSON compact
// with sorted keys; nothing else (no comments, ids or retry lines) is sent.
//
// Framing guarantees:
//   - The output does not depend on how the upstream bytes are cut: a chunk
//     that ends inside a line or a UTF-8 sequence is held until the bytes
//     that complete its event arrive. "\r\n" framing reads as "\n".
//   - A final event that the upstream never closed with a blank line is
//     translated by finish(); a "[DONE]" in it closes the message as usual.
//   - At most one content block is open at a time, every delta belongs to
//     the open block, and every started block is stopped once. A tool call
//     whose arguments continue after another block was opened is re-opened
//     as a new tool_use block (next index, the call's first id and name),
//     which then receives that call's further arguments.
//   - Upstream faults do not fail the stream: invalid UTF-8 is replaced,
//     payloads that are not JSON and chunks of unexpected shape are skipped.
//     The one exception is an event longer than the options'
//     `max_stream_event_bytes`: the translator then drops what it holds,
//     reports overflowed() and writes nothing more, not even at finish().
//     What it holds is thus bounded by that size plus the latest chunk.
//
// Cost: the search for event ends resumes where it stopped, and consumed
// bytes are released once per feed_chunk call, not per event.
//
// A translator belongs to one stream and is used by one thread at a time; it
// may move between threads between calls and takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "wire/internal/sse_framer.h"
#include "wire/translate_options.h"

namespace zelm::wire {

// Identity named in message_start until the upstream names its own.
inline constexpr std::string_view kDefaultStreamMessageId = "msg_stream";

class ChatStreamTranslator {
 public:
  enum class BlockKind { Text, Tool };
  struct OpenBlock {
    BlockKind kind;
    std::uint64_t index;
  };

  // Keeps only `options.model` and `options.max_stream_event_bytes`.
  explicit ChatStreamTranslator(TranslateOptions options);

  // Read-only view of the state, for tests and logs.
  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] const std::string& message_id() const { return message_id_; }
  [[nodiscard]] std::optional<OpenBlock> open_block() const { return open_block_; }
  [[nodiscard]] std::uint64_t next_index() const { return next_index_; }
  [[nodiscard]] const std::optional<std::string>& stop_reason() const { return stop_reason_; }
  [[nodiscard]] std::uint64_t input_tokens() const { return input_tokens_; }
  [[nodiscard]] std::uint64_t output_tokens() const { return output_tokens_; }
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] bool finished() const { return finished_; }
  // Upstream bytes held back because no blank line has ended them yet.
  [[nodiscard]] std::size_t pending_bytes() const { return framer_.pending(); }
  // True once an upstream event went over the bound; the stream has failed.
  [[nodiscard]] bool overflowed() const { return framer_.overflowed(); }
  [[nodiscard]] std::size_t max_event_bytes() const { return framer_.max_event(); }

  // See the functions of the same names in wire::stream.
  void feed(std::string_view chunk, std::string& out);
  void finish(std::string& out);
  void write_message_start(std::string& out);
  void write_content_block_stop(std::string& out);

 private:
  struct ToolBlock {
    std::uint64_t index;  // content-block index the call's arguments go to
    std::string id;       // the call's id and name, kept for a re-opened block
    std::string name;
  };

  // Translates one event block; returns false once "[DONE]" closed the
  // message.
  bool translate_block(std::string_view block, std::string& out);
  void translate_chunk(const json::Value& chunk, std::string& out);
  void translate_text(std::string_view text, std::string& out);
  void translate_tool_call(const json::Value& call, std::string& out);
  void open_tool_block(ToolBlock& tool, std::string& out);
  void close_message(std::string& out);

  internal::SseFramer framer_;
  std::string scratch_;  // joins the data lines of a multi-line payload
  std::string model_;
  std::string message_id_{kDefaultStreamMessageId};
  std::optional<OpenBlock> open_block_;
  std::uint64_t next_index_ = 0;
  std::map<std::uint64_t, ToolBlock> tool_blocks_;  // upstream tool-call index -> block
  std::optional<std::string> stop_reason_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace zelm::wire

namespace zelm::wire::stream {

// A translator in its initial state for one stream; keeps `options.model`
// and the event bound.
[[nodiscard]] ChatStreamTranslator new_translator(TranslateOptions options);

// Takes the next upstream bytes and appends the events they complete to
// `out`. After message_stop (from "[DONE]" or finish) input is discarded and
// nothing is written.
void feed_chunk(ChatStreamTranslator& translator, std::string_view chunk, std::string& out);
// The same, returning the bytes to send now (possibly none).
[[nodiscard]] std::string feed_chunk(ChatStreamTranslator& translator, std::string_view chunk);

// Called once after the upstream has ended: translates a final event that no
// blank line closed, then appends content_block_stop for the open block (if
// any), message_delta and message_stop, and message_start first when none
// was written. Writes nothing once message_stop has been written.
void finish(ChatStreamTranslator& translator, std::string& out);

// Appends one event: "event: " name "\n" "data: " the compact JSON of `data`
// with sorted keys "\n\n".
void write_event(std::string& out, std::string_view name, const json::Value& data);

// Appends message_start from the translator's message id, model and input
// tokens. Does not mark the message as started.
void message_start_event(ChatStreamTranslator& translator, std::string& out);
// Appends content_block_stop for the open block and marks no block open;
// writes nothing when no block is open.
void content_block_stop_event(ChatStreamTranslator& translator, std::string& out);

}  // namespace zelm::wire::stream

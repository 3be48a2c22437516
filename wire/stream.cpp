/*
 * Translates a chat-completions event stream into messages-dialect events while the bytes arrive.
 * Incoming bytes go to the framer, which hands back complete blocks; a block's payload is parsed,
 * and the text and tool calls of its first choice are appended to the caller's buffer as events.
 * At most one content block is open at a time: the open one is stopped before another starts, and
 * a stopped index is not used again. "[DONE]" or finish closes the message, after which further
 * input gives no output. The functions in the stream namespace forward to the translator object.
 */
#include "wire/stream.h"

#include <utility>

#include "base/text/utf8.h"
#include "wire/internal/json_support.h"
#include "base/text/unicode.h"
#include "wire/internal/sse_framer.h"
#include "wire/internal/texts.h"
#include "wire/response.h"

namespace zelm::wire {

namespace {

// Not JSON, so it has to be recognised before the payload is parsed, or it would be skipped as
// unreadable.
constexpr std::string_view kDonePayload = "[DONE]";

constexpr std::string_view kMessageStart = "message_start";
constexpr std::string_view kContentBlockStart = "content_block_start";
constexpr std::string_view kContentBlockDelta = "content_block_delta";
constexpr std::string_view kContentBlockStop = "content_block_stop";
constexpr std::string_view kMessageDelta = "message_delta";
constexpr std::string_view kMessageStop = "message_stop";

// The translator's own events are written straight into the output, with
// their keys already in ascending order; the bytes equal write_event() of the
// same value (the tests hold the two against each other).
void begin_event(std::string& out, std::string_view name) {
  out.append("event: ");
  out.append(name);
  out.append("\ndata: ");
}

// The empty line is what ends a server-sent event; without it a client would take the next event's
// lines as part of this one.
void end_event(std::string& out) { out.append("\n\n"); }

void append_number(std::string& out, std::uint64_t n) { json::append_integer(out, n); }

void write_text_block_start(std::string& out, std::uint64_t index) {
  begin_event(out, kContentBlockStart);
  out.append(R"({"content_block":{"text":"","type":"text"},"index":)");
  append_number(out, index);
  out.append(R"(,"type":"content_block_start"})");
  end_event(out);
}

// The input starts as an empty object, and the real arguments follow as deltas. Id and name come
// from upstream, so they are quoted and escaped.
void write_tool_block_start(std::string& out, std::uint64_t index, std::string_view id,
                            std::string_view name) {
  begin_event(out, kContentBlockStart);
  out.append(R"({"content_block":{"id":)");
  json::append_quoted(out, id);
  out.append(R"(,"input":{},"name":)");
  json::append_quoted(out, name);
  out.append(R"(,"type":"tool_use"},"index":)");
  append_number(out, index);
  out.append(R"(,"type":"content_block_start"})");
  end_event(out);
}

// `field` and `delta_type` are written without escaping and must be plain constants. `field` must
// also sort before "type", as "text" and "partial_json" do, or the keys would no longer be in
// ascending order.
void write_delta(std::string& out, std::uint64_t index, std::string_view field,
                 std::string_view text, std::string_view delta_type) {
  begin_event(out, kContentBlockDelta);
  out.append(R"({"delta":{")");
  out.append(field);
  out.append(R"(":)");
  json::append_quoted(out, text);
  out.append(R"(,"type":")");
  out.append(delta_type);
  out.append(R"("},"index":)");
  append_number(out, index);
  out.append(R"(,"type":"content_block_delta"})");
  end_event(out);
}

void write_text_delta(std::string& out, std::uint64_t index, std::string_view text) {
  write_delta(out, index, "text", text, "text_delta");
}

// The fragment is sent as a JSON string, so it may be cut anywhere in the arguments, even in the
// middle of a key.
void write_tool_delta(std::string& out, std::uint64_t index, std::string_view partial_json) {
  write_delta(out, index, "partial_json", partial_json, "input_json_delta");
}

}  // namespace

// The configured model serves as the default until the first readable chunk names another.
ChatStreamTranslator::ChatStreamTranslator(TranslateOptions options)
    : framer_(options.max_stream_event_bytes), model_(std::move(options.model)) {}

void ChatStreamTranslator::feed(std::string_view chunk, std::string& out) {
  if (finished_) return;
  framer_.append(chunk);
  while (std::optional<std::string_view> block = framer_.next_block()) {
    // False means that the message has been closed, so blocks behind "[DONE]" in the same chunk
    // are not read.
    if (!translate_block(*block, out)) return;
  }
  // Checked after the loop, so the complete blocks before the oversized one are still translated.
  // No closing events are written, and since finished_ is set, later calls to feed and finish
  // return at once.
  if (framer_.overflowed()) {
    finished_ = true;
    return;
  }
  // Runs when no block view from the loop is in use any more.
  framer_.compact();
}

void ChatStreamTranslator::finish(std::string& out) {
  if (finished_) return;
  std::string_view tail = framer_.take_tail();
  // The stream may end without the empty line after its last block, so the rest is translated as a
  // block. If it was "[DONE]", the message is already closed, and closing it again would repeat
  // the final events.
  if (!tail.empty() && !translate_block(tail, out)) return;
  close_message(out);
}

// Returns false only after "[DONE]" has closed the message. A block without a payload and one that
// cannot be read both return true, so one bad block does not end the stream.
bool ChatStreamTranslator::translate_block(std::string_view block, std::string& out) {
  std::optional<std::string_view> payload = internal::block_payload(block, scratch_);
  if (!payload) return true;
  // Invalid UTF-8 is replaced before the payload is read. Replacement never
  // creates white space or "[DONE]", and a payload that reads as JSON is
  // well-formed UTF-8 already, so the replacing pass runs only for payloads
  // that fail to read as they are.
  if (text::trim_unicode_space(*payload) == kDonePayload) {
    close_message(out);
    return false;
  }
  auto chunk = json::parse(*payload);
  if (!chunk && !text::is_valid_utf8(*payload)) chunk = json::parse(text::utf8_lossy(*payload));
  if (!chunk) return true;  // an unreadable payload is skipped silently
  translate_chunk(*chunk, out);
  return true;
}

void ChatStreamTranslator::translate_chunk(const json::Value& chunk, std::string& out) {
  // The first chunk that parses opens the message. Its id and model must be taken before the start
  // event is written, since that event carries them; those of later chunks are ignored.
  if (!started_) {
    if (const std::string* id = chunk["id"].if_string()) {
      message_id_.assign(internal::kMessageIdPrefix);
      message_id_.append(*id);
    }
    if (const std::string* model = chunk["model"].if_string()) model_ = *model;
    write_message_start(out);
    started_ = true;
  }
  // Tested after the start event, so a payload such as 7 opens the message and adds nothing more.
  if (!chunk.is_object()) return;

  // Read before the choices, because a usage chunk may come with an empty list. A count that is
  // missing or not an unsigned integer leaves the earlier one in place, and a later valid count
  // replaces it.
  if (const json::Value& usage = chunk["usage"]; usage.is_object()) {
    if (auto n = usage["completion_tokens"].as_u64()) output_tokens_ = *n;
    if (auto n = usage["prompt_tokens"].as_u64()) input_tokens_ = *n;
  }

  const json::Array* choices = chunk["choices"].if_array();
  if (!choices || choices->empty() || !choices->front().is_object()) return;
  const json::Value& choice = choices->front();

  if (const json::Value& delta = choice["delta"]; delta.is_object()) {
    if (const std::string* text = delta["content"].if_string(); text && !text->empty()) {
      translate_text(*text, out);
    }
    if (const json::Array* calls = delta["tool_calls"].if_array()) {
      for (const json::Value& call : *calls) translate_tool_call(call, out);
    }
  }
  // Stored and not written at once, because usage can still follow; close_message sends it. A null
  // reason leaves the stored one alone.
  if (const std::string* reason = choice["finish_reason"].if_string()) {
    stop_reason_ = std::string(map_finish_reason(*reason, false));
  }
}

void ChatStreamTranslator::translate_text(std::string_view text, std::string& out) {
  // Text after a tool call needs a new block with a new index, while text after text goes on in
  // the open one.
  if (!open_block_ || open_block_->kind != BlockKind::Text) {
    write_content_block_stop(out);
    std::uint64_t index = next_index_++;
    write_text_block_start(out, index);
    open_block_ = OpenBlock{BlockKind::Text, index};
  }
  write_text_delta(out, open_block_->index, text);
}

void ChatStreamTranslator::translate_tool_call(const json::Value& call, std::string& out) {
  // The index identifies a call across chunks. A piece without a usable index is counted under 0.
  std::uint64_t key = call["index"].as_u64().value_or(0);
  const json::Value& function = call["function"];
  std::string_view arguments = internal::string_or_empty(function, "arguments");
  auto found = tool_blocks_.find(key);
  if (found == tool_blocks_.end()) {
    // Id and name are kept from the first piece, because later ones may carry arguments only and a
    // reopened block needs both again. The 0 is replaced in open_tool_block.
    ToolBlock tool{0, std::string(internal::string_or_empty(call, "id")),
                   std::string(internal::string_or_empty(function, "name"))};
    found = tool_blocks_.emplace(key, std::move(tool)).first;
    open_tool_block(found->second, out);
  } else if (!arguments.empty() &&
             !(open_block_ && open_block_->kind == BlockKind::Tool &&
               open_block_->index == found->second.index)) {
    // The call's block was stopped when another block opened; its arguments
    // go to a new block so that no delta targets a stopped block.
    open_tool_block(found->second, out);
  }
  // Uses the index that may just have been changed by reopening. An empty piece gives no delta and
  // does not reopen a stopped block.
  if (!arguments.empty()) write_tool_delta(out, found->second.index, arguments);
}

void ChatStreamTranslator::open_tool_block(ToolBlock& tool, std::string& out) {
  // Stops the block recorded in open_block_, which may belong to another call or to text. `tool`
  // is the stored entry, so the caller sees its new index.
  write_content_block_stop(out);
  tool.index = next_index_++;
  write_tool_block_start(out, tool.index, tool.id, tool.name);
  open_block_ = OpenBlock{BlockKind::Tool, tool.index};
}

void ChatStreamTranslator::close_message(std::string& out) {
  // A stream with no readable chunk still gives a whole message: start, delta and stop, with no
  // content blocks.
  if (!started_) {
    write_message_start(out);
    started_ = true;
  }
  // An open block has to be stopped before message_delta, or the client would never see it end.
  write_content_block_stop(out);

  begin_event(out, kMessageDelta);
  out.append(R"({"delta":{"stop_reason":)");
  json::append_quoted(out, stop_reason_ ? std::string_view(*stop_reason_) : internal::kEndTurn);
  out.append(R"(,"stop_sequence":null},"type":"message_delta","usage":{"output_tokens":)");
  append_number(out, output_tokens_);
  out.append("}}");
  end_event(out);

  begin_event(out, kMessageStop);
  out.append(R"({"type":"message_stop"})");
  end_event(out);

  // Bytes left in the framer are dropped, and feed and finish do nothing from now on.
  finished_ = true;
  framer_.clear();
}

// Stop reason and output tokens are not known yet, so null and 0 stand here until message_delta.
// Setting started_ is left to the callers inside the translator.
void ChatStreamTranslator::write_message_start(std::string& out) {
  begin_event(out, kMessageStart);
  out.append(R"({"message":{"content":[],"id":)");
  json::append_quoted(out, message_id_);
  out.append(R"(,"model":)");
  json::append_quoted(out, model_);
  out.append(
      R"(,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)"
      R"("usage":{"input_tokens":)");
  append_number(out, input_tokens_);
  out.append(R"(,"output_tokens":0}},"type":"message_start"})");
  end_event(out);
}

// Does nothing when no block is open, so callers need not check. The reset at the end keeps a
// second call from stopping the same block twice.
void ChatStreamTranslator::write_content_block_stop(std::string& out) {
  if (!open_block_) return;
  begin_event(out, kContentBlockStop);
  out.append(R"({"index":)");
  append_number(out, open_block_->index);
  out.append(R"(,"type":"content_block_stop"})");
  end_event(out);
  open_block_.reset();
}

}  // namespace zelm::wire

namespace zelm::wire::stream {

ChatStreamTranslator new_translator(TranslateOptions options) {
  return ChatStreamTranslator(std::move(options));
}

void feed_chunk(ChatStreamTranslator& translator, std::string_view chunk, std::string& out) {
  translator.feed(chunk, out);
}

// Returns just the events produced by this chunk, which may be an empty string when no block was
// completed.
std::string feed_chunk(ChatStreamTranslator& translator, std::string_view chunk) {
  std::string out;
  translator.feed(chunk, out);
  return out;
}

void finish(ChatStreamTranslator& translator, std::string& out) { translator.finish(out); }

void write_event(std::string& out, std::string_view name, const json::Value& data) {
  begin_event(out, name);
  // Sorted keys and compact form are needed for the bytes to match those of the events written by
  // hand above.
  json::write(out, data, json::WriteOptions{.pretty = false, .sort_keys = true});
  end_event(out);
}

void message_start_event(ChatStreamTranslator& translator, std::string& out) {
  translator.write_message_start(out);
}

// Also clears the record of the open block, so the next delta opens a new one.
void content_block_stop_event(ChatStreamTranslator& translator, std::string& out) {
  translator.write_content_block_stop(out);
}

}  // namespace zelm::wire::stream

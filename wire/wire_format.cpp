/*
 * Implements the two backend dialects and the lookup that selects one by id. The chat dialect
 * hands its work to the request, response and stream translations, building fresh options from the
 * model name on each call. Those translations produce JSON text, which is read back into a value
 * so that both dialects answer in the same form. The passthrough dialect ignores the model and
 * leaves content as it is.
 */
#include "wire/wire_format.h"

#include <array>

#include "wire/internal/json_support.h"
#include "wire/request.h"
#include "wire/response.h"
#include "wire/stream.h"

namespace zelm::wire {

namespace {

constexpr std::string_view kModelsPath = "/v1/models";
constexpr std::string_view kChatInvokePath = "/v1/chat/completions";
constexpr std::string_view kMessagesInvokePath = "/v1/messages";
// Static storage is required here, since connector defaults carry only a span over this array.
constexpr std::array<HeaderPair, 1> kAnthropicHeaders{{{"anthropic-version", "2023-06-01"}}};

// A ChatStreamTranslator behind the StreamTranslator interface.
class ChatStreamAdapter final : public StreamTranslator {
 public:
  explicit ChatStreamAdapter(TranslateOptions options)
      : translator_(stream::new_translator(std::move(options))) {}

  [[nodiscard]] std::string feed(std::string_view chunk) override {
    return stream::feed_chunk(translator_, chunk);
  }
  // The underlying call appends to a buffer, so an empty one is supplied and just the closing
  // bytes are returned.
  [[nodiscard]] std::string finish() override {
    std::string out;
    stream::finish(translator_, out);
    return out;
  }

 private:
  ChatStreamTranslator translator_;
};

}  // namespace

std::string_view OpenAiChat::debug_text() const { return "OpenAiChat"; }
std::string_view OpenAiChat::id() const { return kOpenAiChatId; }

std::expected<json::Value, WireError> OpenAiChat::translate_request(const json::Value& body,
                                                                    std::string_view model) const {
  // The translation takes text, so the value is written out first. A body that is not an object is
  // therefore refused by the translation itself, as a schema mismatch.
  auto translated =
      request::messages_to_chat(json::to_string(body), TranslateOptions::for_model(model));
  if (!translated) return std::unexpected(std::move(translated.error()));
  return internal::read_json(*translated);
}

std::expected<json::Value, WireError> OpenAiChat::translate_response(
    std::string_view body, std::string_view model) const {
  auto translated = response::chat_to_messages(body, TranslateOptions::for_model(model));
  if (!translated) return std::unexpected(std::move(translated.error()));
  return internal::read_json(*translated);
}

std::unique_ptr<StreamTranslator> OpenAiChat::stream_translator(std::string_view model) const {
  return std::make_unique<ChatStreamAdapter>(TranslateOptions::for_model(model));
}

std::optional<ConnectorDefaults> OpenAiChat::connector_defaults() const {
  // The empty braces give an empty header span, so connectors get no extra headers from this
  // dialect.
  return ConnectorDefaults{kOpenAiChatId, kModelsPath, kChatInvokePath, {}};
}

std::string_view AnthropicPassthrough::debug_text() const { return "AnthropicPassthrough"; }
std::string_view AnthropicPassthrough::id() const { return kAnthropicId; }

std::expected<json::Value, WireError> AnthropicPassthrough::translate_request(
    const json::Value& body, std::string_view /*model*/) const {
  return body;
}

std::expected<json::Value, WireError> AnthropicPassthrough::translate_response(
    std::string_view body, std::string_view /*model*/) const {
  return internal::read_json(body);
}

std::unique_ptr<StreamTranslator> AnthropicPassthrough::stream_translator(
    std::string_view /*model*/) const {
  return std::make_unique<IdentityStreamTranslator>();
}

std::optional<ConnectorDefaults> AnthropicPassthrough::connector_defaults() const {
  return ConnectorDefaults{kAnthropicId, kModelsPath, kMessagesInvokePath, kAnthropicHeaders};
}

// The local static is built once on first use, even with several threads calling, and its address
// stays the same, so callers may compare dialects by pointer.
const OpenAiChat& openai_chat() {
  static const OpenAiChat dialect;
  return dialect;
}

const AnthropicPassthrough& anthropic_passthrough() {
  static const AnthropicPassthrough dialect;
  return dialect;
}

// The pointer refers to a process-wide object, so the caller must not delete it.
const WireFormat* wire_format_for(std::string_view wire_id) {
  if (wire_id == kOpenAiChatId) return &openai_chat();
  if (wire_id == kAnthropicId) return &anthropic_passthrough();
  return nullptr;
}

}  // namespace zelm::wire

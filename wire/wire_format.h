// wire/wire_format.h: the backend API dialects and what callers share.
//
// A dialect (`WireFormat`) knows how to turn a messages-dialect request into
// its own request, how to turn its whole responses and streams back into the
// messages dialect, and which paths and headers a connector for such a
// backend uses. Two dialects exist:
//
//   OpenAiChat            "openai-chat": chat-completions backends; the
//                         translations of wire/request.h, wire/response.h
//                         and wire/stream.h.
//   AnthropicPassthrough  "anthropic": backends that already speak the
//                         messages dialect; requests are copied, responses
//                         read as they are, streams passed through.
//
// The dialect objects are immutable singletons that live for the whole
// process and may be used from any thread at once. A StreamTranslator serves
// one stream, is owned by its caller and used by one thread at a time (it may
// move between threads between calls).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "wire/wire_error.h"

namespace zelm::wire {

inline constexpr std::string_view kOpenAiChatId = "openai-chat";
inline constexpr std::string_view kAnthropicId = "anthropic";

using HeaderPair = std::pair<std::string_view, std::string_view>;

// Static texts a dialect offers to connector set-up. The views point at
// constants that live for the whole process.
struct ConnectorDefaults {
  std::string_view wire;         // the dialect id
  std::string_view models_path;  // path of the model listing
  std::string_view invoke_path;  // path of a model call, appended to a base URL
  std::span<const HeaderPair> headers;  // sent with every request, in order
};

// Translates one streamed answer. feed() takes the upstream bytes in arrival
// order, in pieces of any size, and returns what to send to the client now
// (possibly nothing); finish() is called once after the upstream has ended
// and returns the closing bytes (possibly nothing).
class StreamTranslator {
 public:
  virtual ~StreamTranslator() = default;
  [[nodiscard]] virtual std::string feed(std::string_view chunk) = 0;
  [[nodiscard]] virtual std::string finish() = 0;
};

// The stream translator of a backend that already speaks the messages
// dialect: every chunk goes out unchanged, and finishing adds nothing.
class IdentityStreamTranslator final : public StreamTranslator {
 public:
  [[nodiscard]] std::string feed(std::string_view chunk) override { return std::string(chunk); }
  [[nodiscard]] std::string finish() override { return {}; }
};

class WireFormat {
 public:
  virtual ~WireFormat() = default;

  // The dialect's type name, for logs: "OpenAiChat" or "AnthropicPassthrough".
  [[nodiscard]] virtual std::string_view debug_text() const = 0;
  // The dialect id: "openai-chat" or "anthropic".
  [[nodiscard]] virtual std::string_view id() const = 0;
  // Turns a messages-dialect request into this dialect's request. `model`
  // stands in where the body names no model.
  [[nodiscard]] virtual std::expected<json::Value, WireError> translate_request(
      const json::Value& body, std::string_view model) const = 0;
  // Turns this dialect's whole-response body into a messages-dialect
  // response. `model` stands in where the body names no model.
  [[nodiscard]] virtual std::expected<json::Value, WireError> translate_response(
      std::string_view body, std::string_view model) const = 0;
  // A new translator for one streamed answer of this dialect.
  [[nodiscard]] virtual std::unique_ptr<StreamTranslator> stream_translator(
      std::string_view model) const = 0;
  // Paths and headers for connectors of this dialect; none means the caller
  // skips the dialect.
  [[nodiscard]] virtual std::optional<ConnectorDefaults> connector_defaults() const = 0;
};

class OpenAiChat final : public WireFormat {
 public:
  [[nodiscard]] std::string_view debug_text() const override;
  [[nodiscard]] std::string_view id() const override;
  // Writes `body` as compact JSON, translates it with wire/request.h and
  // reads the result back.
  [[nodiscard]] std::expected<json::Value, WireError> translate_request(
      const json::Value& body, std::string_view model) const override;
  // wire/response.h, read back into a value.
  [[nodiscard]] std::expected<json::Value, WireError> translate_response(
      std::string_view body, std::string_view model) const override;
  // A ChatStreamTranslator (wire/stream.h).
  [[nodiscard]] std::unique_ptr<StreamTranslator> stream_translator(
      std::string_view model) const override;
  [[nodiscard]] std::optional<ConnectorDefaults> connector_defaults() const override;
};

class AnthropicPassthrough final : public WireFormat {
 public:
  [[nodiscard]] std::string_view debug_text() const override;
  [[nodiscard]] std::string_view id() const override;
  // A deep copy of `body`, whatever its shape; never fails.
  [[nodiscard]] std::expected<json::Value, WireError> translate_request(
      const json::Value& body, std::string_view model) const override;
  // `body` read as one JSON value; InvalidJson when it is not one.
  [[nodiscard]] std::expected<json::Value, WireError> translate_response(
      std::string_view body, std::string_view model) const override;
  // An IdentityStreamTranslator.
  [[nodiscard]] std::unique_ptr<StreamTranslator> stream_translator(
      std::string_view model) const override;
  [[nodiscard]] std::optional<ConnectorDefaults> connector_defaults() const override;
};

// The process-wide dialect objects.
[[nodiscard]] const OpenAiChat& openai_chat();
[[nodiscard]] const AnthropicPassthrough& anthropic_passthrough();

// The dialect whose id equals `wire_id` byte for byte (case-sensitive), or
// nullptr for any other text; what no dialect means is the caller's choice.
[[nodiscard]] const WireFormat* wire_format_for(std::string_view wire_id);

}  // namespace zelm::wire

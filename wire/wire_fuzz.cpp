// Fuzz entry for the wire translations: the same bytes go to the request and
// response translators, and, as an upstream event stream, to the chat stream
// translator whole and cut into pieces. Beyond "does not crash", it checks
// what must hold for any input: translated bodies are compact sorted JSON,
// the stream output is a valid event sequence, and it does not depend on
// how the upstream bytes were cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "wire/request.h"
#include "wire/response.h"
#include "wire/stream.h"
#include "wire/testing/event_sequence.h"
#include "wire/wire_format.h"

namespace {

using zelm::wire::TranslateOptions;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_sorted_json(const std::string& text) {
  auto value = zelm::json::parse(text);
  if (!value) fail("translation is not JSON", text);
  if (zelm::json::to_string(*value, {.pretty = false, .sort_keys = true}) != text) {
    fail("translation is not compact sorted JSON", text);
  }
}

std::string translate_stream(std::string_view bytes, std::size_t piece) {
  zelm::wire::ChatStreamTranslator t = zelm::wire::stream::new_translator(TranslateOptions::defaults());
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    zelm::wire::stream::feed_chunk(t, bytes.substr(i, piece), out);
  }
  zelm::wire::stream::finish(t, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  TranslateOptions options = TranslateOptions::defaults();
  options.pin_model = size % 2 == 1;
  if (auto request = zelm::wire::request::messages_to_chat(bytes, options)) check_sorted_json(*request);
  if (auto response = zelm::wire::response::chat_to_messages(bytes, options)) check_sorted_json(*response);

  std::string whole = translate_stream(bytes, bytes.empty() ? 1 : bytes.size());
  std::string why = zelm::wire::testing::check_event_stream(whole);
  if (!why.empty()) fail("invalid event stream", why);
  std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  if (translate_stream(bytes, piece) != whole) fail("output depends on the cut", whole);

  auto identity = zelm::wire::anthropic_passthrough().stream_translator("m");
  if (identity->feed(bytes) != bytes) fail("identity changed bytes", bytes);
  return 0;
}

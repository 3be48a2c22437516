// wire/translate_options.h: the settings of one translation call.
//
// Owned by the caller; the request and response translations only read
// them, a stream translator takes its copy at construction.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::wire {

inline constexpr std::string_view kDefaultModel = "unknown";

struct TranslateOptions {
  // The model the caller stands for: used when a body names none, forced
  // when pin_model is set, tested against the prefixes below, and named by
  // a stream until the upstream names its own.
  std::string model{kDefaultModel};
  // Name prefixes of the models that take "max_completion_tokens" instead
  // of "max_tokens" and accept no "temperature" or "top_p". Compared
  // bytewise, at the start of the name only.
  std::vector<std::string> max_completion_tokens_prefixes{"gpt-5", "o1", "o3", "o4"};
  // When set, a translated request names `model` whatever the body says.
  bool pin_model = false;
  // Longest upstream stream event a stream translator holds, in bytes
  // (1 MiB); a longer one fails the stream.
  std::size_t max_stream_event_bytes = std::size_t{1} << 20;

  // A fresh record holding the defaults above. (The name "default" is taken
  // by the language.)
  [[nodiscard]] static TranslateOptions defaults() { return {}; }

  // The defaults with `model` replaced: what every dialect slot uses.
  [[nodiscard]] static TranslateOptions for_model(std::string_view model_name) {
    TranslateOptions options;
    options.model = std::string(model_name);
    return options;
  }
};

}  // namespace zelm::wire

// Feeds arbitrary bytes to the configuration loader: UTF-8 check, TOML
// parse and the section readers. Every input must give a Config or one
// error, never a crash; a loaded Config must load again to an equal value
// from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = zelm::config::load_config_text(text, "fuzz.toml");
  if (first) {
    auto second = zelm::config::load_config_text(text, "fuzz.toml");
    if (!second || !(*first == *second)) std::abort();
  } else if (first.error().message().empty()) {
    std::abort();
  }
  return 0;
}

// Fuzz entry for the log filter: any directive text either fails with a
// message, or gives a filter whose answers agree with its max_level.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelm::log::Level;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto filter = zelm::log::Filter::parse(text);
  if (!filter) {
    if (filter.error().message.empty()) std::abort();
    return 0;
  }
  // No target may be enabled above the filter's most verbose level.
  for (std::string_view target : {"zelm_hub", "zelm_hub::auth", "a", ""}) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      if (filter->enabled(level, target) && level > filter->max_level()) std::abort();
    }
  }
  return 0;
}

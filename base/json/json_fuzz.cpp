// Fuzz entry for the JSON reader: any bytes either fail to parse or parse to
// a value whose compact and pretty texts read back to an equal value, and
// whose compact text is stable under a second round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelm::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse(text);
  if (!value) {
    // Every fault carries a position inside the text.
    if (value.error().line() == 0) std::abort();
    return 0;
  }
  std::string compact = to_string(*value);
  auto again = parse(compact);
  if (!again || !(*again == *value)) std::abort();
  if (to_string(*again) != compact) std::abort();
  auto pretty = parse(to_pretty_string(*value));
  if (!pretty || !(*pretty == *value)) std::abort();
  return 0;
}

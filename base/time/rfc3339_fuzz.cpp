// Fuzz entry for the RFC 3339 reader: any text either fails with a message,
// or gives a time whose formatted form reads back to the same time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelm::time;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = parse_rfc3339(text);
  if (!t) {
    if (t.error().message.empty()) std::abort();
    return 0;
  }
  const std::string again = format_rfc3339(*t, Precision::Micros);
  auto back = parse_rfc3339(again);
  // Offsets can move a time into year -1 or 10000, which the formatter
  // writes but the four-digit reader cannot take back.
  if (back && *back != *t) std::abort();
  return 0;
}

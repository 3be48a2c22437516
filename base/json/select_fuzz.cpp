// Fuzz entry for the selective reader: on any bytes it accepts and refuses
// exactly what the strict reader does, with the same fault, and what it
// answers about an accepted text agrees with the parsed value at every level.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/internal/select_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!zelm::json::internal::compare_readers(text).empty()) std::abort();
  return 0;
}

// Feeds arbitrary bytes to the JSON readers of the cache and compression
// documents (the bodies of the admin reload routes). Every input must give
// settings or one error; accepted compression settings always validate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/config/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cache = zelm::config::parse_cache_document(text);
  if (!cache && cache.error().message.empty()) std::abort();
  auto compression = zelm::config::parse_compression_document(text);
  if (compression && zelm::config::validate_compression(*compression)) std::abort();
  if (!compression && compression.error().message.empty()) std::abort();
  return 0;
}

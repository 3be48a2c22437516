// Fuzz entry for hex decoding: any text either fails with InvalidHex, or
// decodes to bytes whose lowercase encoding equals the lowercased text.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = zelm::crypto::hex_decode(text);
  if (!bytes) {
    if (bytes.error().code != zelm::crypto::CryptoErrorCode::InvalidHex) std::abort();
    return 0;
  }
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (zelm::crypto::hex_encode(*bytes) != lower) std::abort();
  return 0;
}

// Fuzz entry: the parsers of outside input in the durable state, that is
// short-lived key files and the secret given on standard input. Neither may
// crash, and an accepted record must be what it claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/store/keystore.h"
#include "hub/store/short_lived_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = zelm::store::parse_key_record(text)) {
    if (record->principal.empty()) std::abort();
  }
  if (auto secret = zelm::store::read_secret_stdin(text)) {
    if (secret->size() < zelm::store::kMinSecretBytes) std::abort();
    for (unsigned char c : *secret) {
      if (c < 0x21 || c > 0x7E) std::abort();
    }
  }
  return 0;
}

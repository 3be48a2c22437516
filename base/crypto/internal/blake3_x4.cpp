// Four lanes: baseline SSE2 on x86-64, or whatever the target offers.
#include "base/crypto/internal/blake3_simd.h"

namespace zelm::crypto::internal {

void blake3_chunks_x4(const std::uint8_t* input, std::size_t count, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint32_t flags, std::uint32_t (*out)[8]) {
  hash_chunks<4>(input, count, key, counter, flags, out);
}

void blake3_parents_x4(const std::uint32_t (*children)[8], std::size_t count,
                       const std::uint32_t key[8], std::uint32_t flags, std::uint32_t (*out)[8]) {
  parents<4>(children, count, key, flags, out);
}

}  // namespace zelm::crypto::internal

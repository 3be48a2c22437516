// Eight lanes; this file is compiled with -mavx2 and called only on CPUs
// that report AVX2.
#include "base/crypto/internal/blake3_simd.h"

namespace zelm::crypto::internal {

void blake3_chunks_x8_avx2(const std::uint8_t* input, std::size_t count,
                           const std::uint32_t key[8], std::uint64_t counter, std::uint32_t flags,
                           std::uint32_t (*out)[8]) {
  hash_chunks<8>(input, count, key, counter, flags, out);
}

void blake3_parents_x8_avx2(const std::uint32_t (*children)[8], std::size_t count,
                            const std::uint32_t key[8], std::uint32_t flags,
                            std::uint32_t (*out)[8]) {
  parents<8>(children, count, key, flags, out);
}

}  // namespace zelm::crypto::internal

// Sixteen lanes; this file is compiled with -mavx512f -mavx512bw and called
// only on CPUs that report both.
#include "base/crypto/internal/blake3_simd.h"

namespace zelm::crypto::internal {

void blake3_chunks_x16_avx512(const std::uint8_t* input, std::size_t count,
                              const std::uint32_t key[8], std::uint64_t counter,
                              std::uint32_t flags, std::uint32_t (*out)[8]) {
  hash_chunks<16>(input, count, key, counter, flags, out);
}

}  // namespace zelm::crypto::internal

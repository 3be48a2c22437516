// base/crypto/internal/blake3_simd.h: BLAKE3 chunk hashing across SIMD
// lanes, for blake3.cpp only.
//
// Each lane hashes one whole 1024-byte chunk, so N consecutive chunks cost
// about as much as one. The lane code is written once with GCC vector
// extensions and compiled in one translation unit per instruction set
// (baseline SSE2, AVX2, AVX-512); everything in this header has internal
// linkage so those copies never mix at link time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelm::crypto::internal {

// Hashes `count` whole chunks starting at `input` (chunk i has counter
// `counter + i`) and writes chunk i's chaining value to out[i].
// REQUIRES: count is a multiple of the function's lane count; the CPU has
// the instruction set the function is named for.
using Blake3ChunksFn = void (*)(const std::uint8_t* input, std::size_t count,
                                const std::uint32_t key[8], std::uint64_t counter,
                                std::uint32_t flags, std::uint32_t (*out)[8]);

void blake3_chunks_x4(const std::uint8_t* input, std::size_t count, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint32_t flags, std::uint32_t (*out)[8]);
void blake3_chunks_x8_avx2(const std::uint8_t* input, std::size_t count,
                           const std::uint32_t key[8], std::uint64_t counter, std::uint32_t flags,
                           std::uint32_t (*out)[8]);
void blake3_chunks_x16_avx512(const std::uint8_t* input, std::size_t count,
                              const std::uint32_t key[8], std::uint64_t counter,
                              std::uint32_t flags, std::uint32_t (*out)[8]);

// Computes `count` parent chaining values, parent i from children[2i] and
// children[2i + 1], into out[i]. `flags` must include the parent flag.
// REQUIRES: as for the chunk functions.
using Blake3ParentsFn = void (*)(const std::uint32_t (*children)[8], std::size_t count,
                                 const std::uint32_t key[8], std::uint32_t flags,
                                 std::uint32_t (*out)[8]);

void blake3_parents_x4(const std::uint32_t (*children)[8], std::size_t count,
                       const std::uint32_t key[8], std::uint32_t flags, std::uint32_t (*out)[8]);
void blake3_parents_x8_avx2(const std::uint32_t (*children)[8], std::size_t count,
                            const std::uint32_t key[8], std::uint32_t flags,
                            std::uint32_t (*out)[8]);

// For tests: makes every hasher use the `lanes`-wide function (1 = scalar
// only), or the best available again when `lanes` is 0. Returns false, and
// changes nothing, when this CPU or build cannot run that width.
bool blake3_force_lanes_for_testing(std::size_t lanes);

namespace {

constexpr std::uint32_t kSimdIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint32_t kSimdChunkStart = 1u << 0;
constexpr std::uint32_t kSimdChunkEnd = 1u << 1;
constexpr std::size_t kSimdChunkLen = 1024;

// Message word order per round (round r reads round r-1's words through the
// fixed permutation), spelled out so every index is a constant.
constexpr std::uint8_t kSimdSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

template <std::size_t N>
struct Lanes {
  typedef std::uint32_t V __attribute__((vector_size(4 * N)));
  typedef std::uint8_t Bytes __attribute__((vector_size(4 * N)));
};

template <class V>
inline V splat(std::uint32_t x) {
  return V{} + x;
}

template <std::size_t N, int Bits>
inline typename Lanes<N>::V rotr(typename Lanes<N>::V x) {
#if defined(__SSSE3__) && !defined(__AVX512F__)
  constexpr bool kByteShuffle = Bits == 16 || Bits == 8;
#else
  // Without SSSE3 a byte shuffle is emulated slowly; AVX-512 rotates
  // natively.
  constexpr bool kByteShuffle = false;
#endif
  if constexpr (kByteShuffle) {
    // Whole-byte rotations as one byte shuffle.
    using Bytes = typename Lanes<N>::Bytes;
    Bytes mask;
    for (std::size_t i = 0; i < 4 * N; ++i) {
      mask[i] = static_cast<std::uint8_t>((i & ~std::size_t{3}) + ((i + Bits / 8) & 3));
    }
    return reinterpret_cast<typename Lanes<N>::V>(
        __builtin_shuffle(reinterpret_cast<Bytes>(x), mask));
  } else {
    return (x >> Bits) | (x << (32 - Bits));
  }
}

template <std::size_t N>
inline void g(typename Lanes<N>::V& a, typename Lanes<N>::V& b, typename Lanes<N>::V& c,
              typename Lanes<N>::V& d, typename Lanes<N>::V x, typename Lanes<N>::V y) {
  a = a + b + x;
  d = rotr<N, 16>(d ^ a);
  c = c + d;
  b = rotr<N, 12>(b ^ c);
  a = a + b + y;
  d = rotr<N, 8>(d ^ a);
  c = c + d;
  b = rotr<N, 7>(b ^ c);
}

template <std::size_t N, std::size_t R>
inline void simd_round(typename Lanes<N>::V v[16], const typename Lanes<N>::V m[16]) {
  constexpr const std::uint8_t* s = kSimdSchedule[R];
  g<N>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g<N>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g<N>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g<N>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g<N>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g<N>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g<N>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g<N>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

inline std::uint32_t simd_load32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) w = __builtin_bswap32(w);
  return w;
}

// One compression in every lane: `h` is the chaining value (updated in
// place to the truncated output), `m` the message words.
template <std::size_t N>
inline void compress_lanes(typename Lanes<N>::V h[8], const typename Lanes<N>::V m[16],
                           typename Lanes<N>::V counter_lo, typename Lanes<N>::V counter_hi,
                           std::uint32_t block_len, std::uint32_t flags) {
  using V = typename Lanes<N>::V;
  V v[16] = {h[0],
             h[1],
             h[2],
             h[3],
             h[4],
             h[5],
             h[6],
             h[7],
             splat<V>(kSimdIv[0]),
             splat<V>(kSimdIv[1]),
             splat<V>(kSimdIv[2]),
             splat<V>(kSimdIv[3]),
             counter_lo,
             counter_hi,
             splat<V>(block_len),
             splat<V>(flags)};
  simd_round<N, 0>(v, m);
  simd_round<N, 1>(v, m);
  simd_round<N, 2>(v, m);
  simd_round<N, 3>(v, m);
  simd_round<N, 4>(v, m);
  simd_round<N, 5>(v, m);
  simd_round<N, 6>(v, m);
  for (std::size_t i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
}

// Hashes N chunks at once, one per lane.
template <std::size_t N>
inline void hash_lanes(const std::uint8_t* input, const std::uint32_t key[8],
                       std::uint64_t counter, std::uint32_t flags, std::uint32_t (*out)[8]) {
  using V = typename Lanes<N>::V;
  V h[8];
  for (std::size_t i = 0; i < 8; ++i) h[i] = splat<V>(key[i]);
  V counter_lo, counter_hi;
  for (std::size_t j = 0; j < N; ++j) {
    counter_lo[j] = static_cast<std::uint32_t>(counter + j);
    counter_hi[j] = static_cast<std::uint32_t>((counter + j) >> 32);
  }
  for (std::size_t b = 0; b < 16; ++b) {
    // Gathering words one by one measured as fast as loading rows and
    // transposing them with shuffles, and is simpler.
    V m[16];
    for (std::size_t i = 0; i < 16; ++i) {
      for (std::size_t j = 0; j < N; ++j) {
        m[i][j] = simd_load32(input + j * kSimdChunkLen + b * 64 + 4 * i);
      }
    }
    std::uint32_t block_flags = flags;
    if (b == 0) block_flags |= kSimdChunkStart;
    if (b == 15) block_flags |= kSimdChunkEnd;
    compress_lanes<N>(h, m, counter_lo, counter_hi, 64, block_flags);
  }
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t i = 0; i < 8; ++i) out[j][i] = h[i][j];
  }
}

// Computes N parent nodes at once: parent j of children[2j] and
// children[2j + 1]. `flags` must include the parent flag.
template <std::size_t N>
inline void parent_lanes(const std::uint32_t (*children)[8], const std::uint32_t key[8],
                         std::uint32_t flags, std::uint32_t (*out)[8]) {
  using V = typename Lanes<N>::V;
  V h[8];
  for (std::size_t i = 0; i < 8; ++i) h[i] = splat<V>(key[i]);
  V m[16];
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      m[i][j] = children[2 * j][i];
      m[i + 8][j] = children[2 * j + 1][i];
    }
  }
  compress_lanes<N>(h, m, V{}, V{}, 64, flags);
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t i = 0; i < 8; ++i) out[j][i] = h[i][j];
  }
}

template <std::size_t N>
inline void parents(const std::uint32_t (*children)[8], std::size_t count,
                    const std::uint32_t key[8], std::uint32_t flags, std::uint32_t (*out)[8]) {
  for (std::size_t done = 0; done < count; done += N) {
    parent_lanes<N>(children + 2 * done, key, flags, out + done);
  }
}

template <std::size_t N>
inline void hash_chunks(const std::uint8_t* input, std::size_t count, const std::uint32_t key[8],
                        std::uint64_t counter, std::uint32_t flags, std::uint32_t (*out)[8]) {
  for (std::size_t done = 0; done < count; done += N) {
    hash_lanes<N>(input + done * kSimdChunkLen, key, counter + done, flags, out + done);
  }
}

}  // namespace
}  // namespace zelm::crypto::internal

// BLAKE3: the tree logic and a scalar compression function here; long
// inputs go through the SIMD lane functions of internal/blake3_simd.h.
//
// The input is split into 1024-byte chunks, each hashed by 16 chained calls
// of the compression function; chunk chaining values are merged pairwise
// into a binary tree whose root is compressed with the ROOT flag to produce
// output. A chunk (or parent) is only finalised once more input is known to
// follow, because the last node must be left open for the root flag.
#include "base/crypto/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "base/crypto/hex.h"
#include "base/crypto/internal/blake3_simd.h"

namespace zelm::crypto {
namespace {

using internal::kSimdChunkEnd;
using internal::kSimdChunkStart;
using internal::kSimdIv;
using internal::kSimdSchedule;

using Words8 = std::array<std::uint32_t, 8>;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

constexpr Words8 kIv = {kSimdIv[0], kSimdIv[1], kSimdIv[2], kSimdIv[3],
                        kSimdIv[4], kSimdIv[5], kSimdIv[6], kSimdIv[7]};

// Domain flags of the compression function.
constexpr std::uint32_t kChunkStart = kSimdChunkStart;
constexpr std::uint32_t kChunkEnd = kSimdChunkEnd;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

inline std::uint32_t load32(const std::uint8_t* p) { return internal::simd_load32(p); }

inline void store32(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, 4);
}

inline void load_block(const std::uint8_t* p, std::uint32_t m[16]) {
  for (std::size_t i = 0; i < 16; ++i) m[i] = load32(p + 4 * i);
}

inline void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
              std::uint32_t x, std::uint32_t y) {
  a = a + b + x;
  d = std::rotr(d ^ a, 16);
  c = c + d;
  b = std::rotr(b ^ c, 12);
  a = a + b + y;
  d = std::rotr(d ^ a, 8);
  c = c + d;
  b = std::rotr(b ^ c, 7);
}

template <std::size_t R>
inline void round(std::uint32_t v[16], const std::uint32_t m[16]) {
  constexpr const std::uint8_t* s = kSimdSchedule[R];
  g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// The seven rounds over state `v`, initialised from `cv` and the block
// parameters. Callers fold the state into a chaining value or output.
inline void compress_rounds(std::uint32_t v[16], const Words8& cv, const std::uint32_t m[16],
                            std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  for (std::size_t i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  round<0>(v, m);
  round<1>(v, m);
  round<2>(v, m);
  round<3>(v, m);
  round<4>(v, m);
  round<5>(v, m);
  round<6>(v, m);
}

// Compresses one block into `cv` (the truncated, chaining form).
inline void compress_in_place(Words8& cv, const std::uint32_t m[16], std::uint64_t counter,
                              std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t v[16];
  compress_rounds(v, cv, m, counter, block_len, flags);
  for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The inputs of a node's last compression, kept so the root can be
// compressed with any output block counter.
struct Output {
  Words8 cv;
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  [[nodiscard]] Words8 chaining_value() const {
    Words8 out = cv;
    compress_in_place(out, block, counter, block_len, flags);
    return out;
  }

  void root_bytes(std::span<std::uint8_t> out, std::uint64_t seek) const {
    std::uint64_t block_counter = seek / kBlockLen;
    std::size_t skip = static_cast<std::size_t>(seek % kBlockLen);
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t v[16];
      compress_rounds(v, cv, block, block_counter, block_len, flags | kRoot);
      std::uint8_t bytes[kBlockLen];
      for (std::size_t i = 0; i < 8; ++i) {
        store32(bytes + 4 * i, v[i] ^ v[i + 8]);
        store32(bytes + 32 + 4 * i, v[i + 8] ^ cv[i]);
      }
      std::size_t take = std::min(out.size() - pos, kBlockLen - skip);
      std::memcpy(out.data() + pos, bytes + skip, take);
      pos += take;
      skip = 0;
      ++block_counter;
    }
  }
};

Output parent_output(const Words8& left, const Words8& right, const Words8& key,
                     std::uint32_t flags) {
  Output out{key, {}, 0, kBlockLen, flags | kParent};
  for (std::size_t i = 0; i < 8; ++i) {
    out.block[i] = left[i];
    out.block[i + 8] = right[i];
  }
  return out;
}

Words8 key_words(std::span<const std::uint8_t, kBlake3KeyLen> key) {
  Words8 w;
  for (std::size_t i = 0; i < 8; ++i) w[i] = load32(key.data() + 4 * i);
  return w;
}

// The widest lane function this CPU runs; lanes == 1 means none (scalar).
struct ChunkBackend {
  internal::Blake3ChunksFn fn;
  std::size_t lanes;
};

ChunkBackend backend_for(std::size_t lanes) {
  switch (lanes) {
#ifdef ZELM_BLAKE3_X86
    case 16:
      return {internal::blake3_chunks_x16_avx512, 16};
    case 8:
      return {internal::blake3_chunks_x8_avx2, 8};
#endif
    case 4:
      return {internal::blake3_chunks_x4, 4};
    default:
      return {nullptr, 1};
  }
}

bool cpu_runs(std::size_t lanes) {
#ifdef ZELM_BLAKE3_X86
  if (lanes == 16) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  if (lanes == 8) return __builtin_cpu_supports("avx2");
#endif
  return lanes == 4 || lanes == 1;
}

std::atomic<ChunkBackend*> g_backend{nullptr};

ChunkBackend& best_backend() {
  static ChunkBackend best = [] {
    for (std::size_t lanes : {16u, 8u, 4u}) {
      if (cpu_runs(lanes) && backend_for(lanes).lanes == lanes) return backend_for(lanes);
    }
    return backend_for(1);
  }();
  return best;
}

const ChunkBackend& backend() {
  ChunkBackend* forced = g_backend.load(std::memory_order_acquire);
  return forced != nullptr ? *forced : best_backend();
}

}  // namespace

namespace internal {

bool blake3_force_lanes_for_testing(std::size_t lanes) {
  static ChunkBackend forced[17];
  if (lanes == 0) {
    g_backend.store(nullptr, std::memory_order_release);
    return true;
  }
  if (lanes > 16 || !cpu_runs(lanes) || backend_for(lanes).lanes != lanes) return false;
  forced[lanes] = backend_for(lanes);
  g_backend.store(&forced[lanes], std::memory_order_release);
  return true;
}

}  // namespace internal

Blake3Hasher::Blake3Hasher() : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags)
    : key_(key), flags_(flags) {
  start_chunk(0);
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, kBlake3KeyLen> key) {
  return Blake3Hasher(key_words(key), kKeyedHash);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Blake3Digest context_key = context_hasher.finalize();
  return Blake3Hasher(key_words(context_key), kDeriveKeyMaterial);
}

void Blake3Hasher::reset() {
  cv_stack_len_ = 0;
  start_chunk(0);
}

void Blake3Hasher::start_chunk(std::uint64_t counter) {
  chunk_.cv = key_;
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

std::size_t Blake3Hasher::chunk_len() const {
  return kBlockLen * chunk_.blocks_compressed + chunk_.block_len;
}

// Absorbs bytes into the current chunk. REQUIRES: chunk_len() + len <=
// kChunkLen. A full block is compressed only once a further byte arrives,
// so the chunk's last block stays buffered for CHUNK_END.
void Blake3Hasher::chunk_update(const std::uint8_t* data, std::size_t len) {
  std::uint32_t m[16];
  while (len > 0) {
    std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0u;
    if (chunk_.block_len == kBlockLen) {
      load_block(chunk_.block.data(), m);
      compress_in_place(chunk_.cv, m, chunk_.counter, kBlockLen, flags_ | start);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      continue;
    }
    if (chunk_.block_len == 0 && len > kBlockLen) {
      // Whole blocks straight from the caller's buffer.
      load_block(data, m);
      compress_in_place(chunk_.cv, m, chunk_.counter, kBlockLen, flags_ | start);
      ++chunk_.blocks_compressed;
      data += kBlockLen;
      len -= kBlockLen;
      continue;
    }
    std::size_t take = std::min(len, kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    len -= take;
  }
}

// Adds the chaining value of a completed subtree of 2^log2_chunks chunks,
// merging completed subtrees: after `total_chunks` chunks, the stack holds
// one subtree per set bit. REQUIRES: total_chunks is a multiple of the
// subtree size.
void Blake3Hasher::push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks,
                           unsigned log2_chunks) {
  total_chunks >>= log2_chunks;
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    cv = parent_output(cv_stack_[cv_stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

// Reduces 16 sibling chunk chaining values to the chaining value of their
// subtree: 8 + 4 parents in SIMD lanes, the last 2 + 1 scalar.
Words8 Blake3Hasher::subtree_of_16(std::uint32_t (*cvs)[8], std::size_t lanes) const {
  const std::uint32_t parent_flags = flags_ | kParent;
  std::uint32_t level8[8][8];
  std::uint32_t level4[4][8];
#ifdef ZELM_BLAKE3_X86
  if (lanes >= 8 && __builtin_cpu_supports("avx2")) {
    internal::blake3_parents_x8_avx2(cvs, 8, key_.data(), parent_flags, level8);
  } else
#endif
  {
    internal::blake3_parents_x4(cvs, 8, key_.data(), parent_flags, level8);
  }
  internal::blake3_parents_x4(level8, 4, key_.data(), parent_flags, level4);
  auto words = [](const std::uint32_t (&cv)[8]) {
    Words8 w;
    std::copy(std::begin(cv), std::end(cv), w.begin());
    return w;
  };
  const Words8 left = parent_output(words(level4[0]), words(level4[1]), key_, flags_).chaining_value();
  const Words8 right =
      parent_output(words(level4[2]), words(level4[3]), key_, flags_).chaining_value();
  return parent_output(left, right, key_, flags_).chaining_value();
}

// Hashes `chunks` complete chunks from `data` with no buffering. REQUIRES:
// the current chunk is empty and more input follows the last of them.
void Blake3Hasher::hash_whole_chunks(const std::uint8_t* data, std::size_t chunks) {
  constexpr std::size_t kBatch = 16;
  std::uint32_t cvs[kBatch][8];
  const ChunkBackend& simd = backend();
  while (simd.lanes > 1 && chunks >= 2) {
    std::size_t n = std::min(chunks, kBatch) / simd.lanes * simd.lanes;
    if (n == 0) {
      // Fewer chunks than lanes: hashing a zero-padded copy in all lanes
      // still beats the scalar path from two chunks on.
      alignas(64) std::uint8_t padded[kBatch * kChunkLen];
      n = chunks;
      std::memcpy(padded, data, n * kChunkLen);
      std::memset(padded + n * kChunkLen, 0, (simd.lanes - n) * kChunkLen);
      simd.fn(padded, simd.lanes, key_.data(), chunk_.counter, flags_, cvs);
    } else {
      simd.fn(data, n, key_.data(), chunk_.counter, flags_, cvs);
    }
    if (n == kBatch && chunk_.counter % kBatch == 0) {
      // A whole aligned subtree, and more input follows it, so it can be
      // merged here in lanes rather than one parent at a time.
      push_cv(subtree_of_16(cvs, simd.lanes), chunk_.counter + kBatch, 4);
      start_chunk(chunk_.counter + kBatch);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        Words8 cv;
        std::copy(std::begin(cvs[i]), std::end(cvs[i]), cv.begin());
        push_cv(cv, chunk_.counter + 1, 0);
        start_chunk(chunk_.counter + 1);
      }
    }
    data += n * kChunkLen;
    chunks -= n;
  }
  std::uint32_t m[16];
  for (std::size_t c = 0; c < chunks; ++c) {
    Words8 cv = key_;
    const std::uint64_t counter = chunk_.counter;
    for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
      std::uint32_t flags = flags_;
      if (b == 0) flags |= kChunkStart;
      if (b == kBlocksPerChunk - 1) flags |= kChunkEnd;
      load_block(data + b * kBlockLen, m);
      compress_in_place(cv, m, counter, kBlockLen, flags);
    }
    push_cv(cv, counter + 1, 0);
    start_chunk(counter + 1);
    data += kChunkLen;
  }
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* data = input.data();
  std::size_t len = input.size();
  while (len > 0) {
    if (chunk_len() == kChunkLen) {
      // More input follows, so the full chunk is not the last one.
      std::uint32_t m[16];
      load_block(chunk_.block.data(), m);
      std::uint32_t flags = flags_ | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
      compress_in_place(chunk_.cv, m, chunk_.counter, kBlockLen, flags);
      push_cv(chunk_.cv, chunk_.counter + 1, 0);
      start_chunk(chunk_.counter + 1);
    }
    if (chunk_len() == 0 && len > kChunkLen) {
      std::size_t whole = (len - 1) / kChunkLen;
      hash_whole_chunks(data, whole);
      data += whole * kChunkLen;
      len -= whole * kChunkLen;
      continue;
    }
    std::size_t take = std::min(len, kChunkLen - chunk_len());
    chunk_update(data, take);
    data += take;
    len -= take;
  }
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out, std::uint64_t seek) const {
  Output node{chunk_.cv, {}, chunk_.counter, chunk_.block_len,
              flags_ | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
  std::uint8_t last[kBlockLen] = {};
  std::memcpy(last, chunk_.block.data(), chunk_.block_len);
  load_block(last, node.block);
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    node = parent_output(cv_stack_[i - 1], node.chaining_value(), key_, flags_);
  }
  node.root_bytes(out, seek);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  finalize(out);
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

Blake3Digest blake3(std::string_view input) {
  Blake3Hasher h;
  h.update(input);
  return h.finalize();
}

void blake3(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  Blake3Hasher h;
  h.update(input);
  h.finalize(out);
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, kBlake3KeyLen> key,
                          std::span<const std::uint8_t> input) {
  Blake3Hasher h = Blake3Hasher::keyed(key);
  h.update(input);
  return h.finalize();
}

Blake3Key blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  Blake3Hasher h = Blake3Hasher::derive_key(context);
  h.update(material);
  return h.finalize();
}

std::string blake3_hex(std::span<const std::uint8_t> input) { return hex_encode(blake3(input)); }

std::string blake3_hex(std::string_view input) { return hex_encode(blake3(input)); }

}  // namespace zelm::crypto

// base/crypto/blake3.h: the BLAKE3 hash function (hash, keyed hash, key
// derivation, extendable output).
//
// Used wherever a fast, collision-resistant digest is needed: API-key
// digests, content addresses, cache keys. The keyed mode is a MAC; the
// derive-key mode turns key material into independent subkeys bound to a
// context string (which should be a hard-coded, globally unique,
// application-specific constant, never derived from input).
//
// `Blake3Hasher` is a plain value (about 2 KB, no heap allocation); update()
// uses up to about 17 KB of stack for lane batches. One instance must not be
// used by two threads at once; separate instances are independent. The free
// functions are pure and thread-safe.
//
// Long inputs are hashed 4, 8 or 16 chunks at a time in SIMD lanes, the
// widest the CPU offers (checked once at run time); the result never
// depends on the path taken.
//
// Output of any length is available (XOF): the first 32 bytes of a longer
// output equal the default-length output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelm::crypto {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;

using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<std::uint8_t, kBlake3KeyLen>;

class Blake3Hasher {
 public:
  // A hasher in the default (unkeyed) mode.
  Blake3Hasher();

  // A hasher in keyed mode (a MAC under `key`).
  [[nodiscard]] static Blake3Hasher keyed(std::span<const std::uint8_t, kBlake3KeyLen> key);

  // A hasher in derive-key mode: feed it the key material, then finalize to
  // obtain the derived key.
  [[nodiscard]] static Blake3Hasher derive_key(std::string_view context);

  // Absorbs more input. Any split of the input gives the same result.
  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);

  // The default 32-byte output. The hasher is not changed: more input may
  // follow and finalize may be called again.
  [[nodiscard]] Blake3Digest finalize() const;

  // Fills `out` (any length) with output bytes starting at byte `seek` of
  // the output stream.
  void finalize(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Forgets all input, keeping the mode and key.
  void reset();

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
  };

  explicit Blake3Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);

  void chunk_update(const std::uint8_t* data, std::size_t len);
  void push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks,
               unsigned log2_chunks);
  [[nodiscard]] std::array<std::uint32_t, 8> subtree_of_16(std::uint32_t (*cvs)[8],
                                                           std::size_t lanes) const;
  void start_chunk(std::uint64_t counter);
  void hash_whole_chunks(const std::uint8_t* data, std::size_t chunks);
  [[nodiscard]] std::size_t chunk_len() const;

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  ChunkState chunk_;
  // Chaining values of completed subtrees, one per set bit of the number of
  // completed chunks; 54 levels cover the whole 2^64-byte input space.
  // Entries at and above cv_stack_len_ are never read, so not initialised.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
};

// One-shot forms of the three modes, default 32-byte output.
[[nodiscard]] Blake3Digest blake3(std::span<const std::uint8_t> input);
[[nodiscard]] Blake3Digest blake3(std::string_view input);
[[nodiscard]] Blake3Digest blake3_keyed(std::span<const std::uint8_t, kBlake3KeyLen> key,
                                        std::span<const std::uint8_t> input);
[[nodiscard]] Blake3Key blake3_derive_key(std::string_view context,
                                          std::span<const std::uint8_t> material);

// One-shot hash with output of any length (`out.size()` bytes).
void blake3(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);

// The default hash as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string blake3_hex(std::span<const std::uint8_t> input);
[[nodiscard]] std::string blake3_hex(std::string_view input);

}  // namespace zelm::crypto

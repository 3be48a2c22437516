/*
 * Checks the BLAKE3 hasher against known answers read from a data file at run time. Most tests
 * follow one path: a table row gives an input length, the input is rebuilt from that length, a
 * hasher is made for mode 0 (plain), 1 (keyed) or 2 (derive key), and its hex output is compared
 * with the matching column. The others compare results with each other across splits, lane widths,
 * seeks and the one-shot forms. Two tests pick rows by index, so they rely on the order of the
 * file.
 */
#include "base/crypto/blake3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/crypto/hex.h"
#include "base/crypto/internal/blake3_simd.h"

namespace zelm::crypto {
namespace {

// Exactly 32 characters before the terminating NUL, so copying kBlake3KeyLen bytes takes the whole
// text and leaves the NUL out.
constexpr char kVectorKey[] = "whats the Elvish word for friend";
constexpr char kVectorContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// One row of the table, with fields in file order. The digests are hex of an extended output,
// longer than the default 32 bytes, so tests of the default length compare only the first 64
// digits.
struct Vector {
  std::size_t input_len;
  std::string hash;
  std::string keyed_hash;
  std::string derive_key;
};

// The official vectors, kept as data in testdata/blake3_vectors.txt.
std::vector<Vector> load_vectors() {
  // If the file can't be opened, getline fails at once and the list is empty. Loops over it would
  // then pass without checking anything, which the test of the row count catches.
  std::ifstream in(std::string(ZELM_CRYPTO_TESTDATA) + "/blake3_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    fields >> v.input_len >> v.hash >> v.keyed_hash >> v.derive_key;
    out.push_back(v);
  }
  return out;
}

std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  // The pattern repeats every 251 bytes, which doesn't line up with 64-byte blocks or 1024-byte
  // chunks: chunk 0 starts with 0 and chunk 1 with 1024 % 251 = 20, so mixed-up chunks change the
  // digest.
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

Blake3Hasher vector_hasher(int mode) {
  if (mode == 1) {
    std::array<std::uint8_t, kBlake3KeyLen> key;
    std::memcpy(key.data(), kVectorKey, kBlake3KeyLen);
    return Blake3Hasher::keyed(key);
  }
  if (mode == 2) return Blake3Hasher::derive_key(kVectorContext);
  return Blake3Hasher();
}

const std::string& expected_for(const Vector& v, int mode) {
  return mode == 0 ? v.hash : mode == 1 ? v.keyed_hash : v.derive_key;
}

std::string extended_hex(const Blake3Hasher& h, std::size_t len, std::uint64_t seek = 0) {
  std::vector<std::uint8_t> out(len);
  h.finalize(out, seek);
  return hex_encode(out);
}

TEST(Blake3, AllOfficialVectorsAreLoaded) { EXPECT_EQ(load_vectors().size(), 22u); }

TEST(Blake3, OfficialVectorsOneShot) {
  for (const Vector& v : load_vectors()) {
    const auto input = vector_input(v.input_len);
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(testing::Message() << "len " << v.input_len << " mode " << mode);
      Blake3Hasher h = vector_hasher(mode);
      h.update(input);
      const std::string& want = expected_for(v, mode);
      // Two hex digits stand for one byte, so half the text length is the number of output bytes
      // to ask for.
      EXPECT_EQ(extended_hex(h, want.size() / 2), want);
      EXPECT_EQ(hex_encode(h.finalize()), want.substr(0, 64));
    }
  }
}

TEST(Blake3, OfficialVectorsAnySplit) {
  // Feed sizes around the block and chunk boundaries.
  for (std::size_t step : {1u, 7u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 3000u}) {
    for (const Vector& v : load_vectors()) {
      const auto input = vector_input(v.input_len);
      for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(testing::Message() << "step " << step << " len " << v.input_len << " mode "
                                        << mode);
        Blake3Hasher h = vector_hasher(mode);
        for (std::size_t pos = 0; pos < input.size(); pos += step) {
          // The last piece may be shorter: 1024 bytes at step 1023 go in as 1023 and then 1. An
          // empty input makes no update call at all.
          h.update(std::span(input).subspan(pos, std::min(step, input.size() - pos)));
        }
        EXPECT_EQ(hex_encode(h.finalize()), expected_for(v, mode).substr(0, 64));
      }
    }
  }
}

// Every lane width this CPU runs gives the official results.
TEST(Blake3, EveryLaneWidthMatchesTheVectors) {
  int widths_run = 0;
  for (std::size_t lanes : {1u, 4u, 8u, 16u}) {
    if (!internal::blake3_force_lanes_for_testing(lanes)) continue;
    ++widths_run;
    for (const Vector& v : load_vectors()) {
      const auto input = vector_input(v.input_len);
      for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(testing::Message() << "lanes " << lanes << " len " << v.input_len
                                        << " mode " << mode);
        Blake3Hasher h = vector_hasher(mode);
        h.update(input);
        const std::string& want = expected_for(v, mode);
        EXPECT_EQ(extended_hex(h, want.size() / 2), want);
      }
    }
    // A long input crosses many lane batches and tree levels; every width
    // must agree with the scalar path.
    // Fed in uneven pieces too, so batches start at unaligned chunk
    // counters and short tails take the padded path.
    const auto big = vector_input(1000 * 1024 + 17);
    const std::string got = blake3_hex(big);
    Blake3Hasher pieces;
    // 5000 bytes are four chunks and 904 bytes over, so successive pieces start at different
    // offsets within a chunk.
    for (std::size_t pos = 0; pos < big.size(); pos += 5000) {
      pieces.update(std::span(big).subspan(pos, std::min<std::size_t>(5000, big.size() - pos)));
    }
    // The one-shot digest and all updates of `pieces` must come before this switch, or they would
    // not exercise the width under test.
    internal::blake3_force_lanes_for_testing(1);
    const std::string scalar = blake3_hex(big);
    EXPECT_EQ(got, scalar) << "lanes " << lanes;
    EXPECT_EQ(hex_encode(pieces.finalize()), scalar) << "lanes " << lanes;
  }
  // Each tested width ends with one lane forced, which would otherwise carry over into later
  // tests.
  internal::blake3_force_lanes_for_testing(0);
  EXPECT_GE(widths_run, 2);  // scalar and the portable four lanes at least
}

TEST(Blake3, SeekReadsTheSameOutputStream) {
  const Vector v = load_vectors().back();
  Blake3Hasher h;
  h.update(vector_input(v.input_len));
  for (std::uint64_t seek : {0u, 1u, 31u, 63u, 64u, 65u, 100u}) {
    // The expected output must be longer than the largest seek, or this subtraction wraps. Seek 64
    // skips 128 hex digits.
    std::size_t len = v.hash.size() / 2 - seek;
    EXPECT_EQ(extended_hex(h, len, seek), v.hash.substr(2 * seek)) << "seek " << seek;
  }
}

TEST(Blake3, FinalizeDoesNotConsumeTheHasher) {
  Blake3Hasher h;
  h.update(std::string_view("ab"));
  (void)h.finalize();
  h.update(std::string_view("c"));
  EXPECT_EQ(hex_encode(h.finalize()), blake3_hex(std::string_view("abc")));
}

TEST(Blake3, ResetKeepsTheMode) {
  const auto input = vector_input(2049);
  Blake3Hasher h = vector_hasher(1);
  // Leftover input or a fall back to the unkeyed mode after reset would both change the digest
  // below.
  h.update(std::string_view("something else entirely"));
  h.reset();
  h.update(input);
  EXPECT_EQ(hex_encode(h.finalize()), load_vectors()[6].keyed_hash.substr(0, 64));
}

TEST(Blake3, WidelyPublishedDigests) {
  EXPECT_EQ(blake3_hex(std::string_view("")),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex(std::string_view("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, OneShotFormsAgreeWithTheHasher) {
  const auto input = vector_input(5121);
  const Vector v = load_vectors()[12];
  // Stops the test if the row at index 12 is for another length, since the comparisons below would
  // then mean nothing.
  ASSERT_EQ(v.input_len, 5121u);
  std::array<std::uint8_t, kBlake3KeyLen> key;
  std::memcpy(key.data(), kVectorKey, kBlake3KeyLen);
  EXPECT_EQ(hex_encode(blake3(input)), v.hash.substr(0, 64));
  EXPECT_EQ(blake3_hex(input), v.hash.substr(0, 64));
  EXPECT_EQ(hex_encode(blake3_keyed(key, input)), v.keyed_hash.substr(0, 64));
  EXPECT_EQ(hex_encode(blake3_derive_key(kVectorContext, input)), v.derive_key.substr(0, 64));
  // 131 bytes are two full 64-byte output blocks and 3 bytes of a third.
  std::vector<std::uint8_t> longer(131);
  blake3(input, longer);
  EXPECT_EQ(hex_encode(longer), v.hash);
}

}  // namespace
}  // namespace zelm::crypto

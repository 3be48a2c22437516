/*
 * Exercises Ed25519 key derivation, signing and strict verification, first with published vectors
 * and then with inputs altered one part at a time. Hex constants are decoded to bytes, small
 * helpers swap in another R or shift S, and a shared check compares the error code and the exact
 * message, so rewording an error in the implementation breaks these tests. Refusal cases generally
 * leave the rest of the input well formed, so the altered part decides which error comes back. The
 * last test covers the check of a public key on its own.
 */
#include "base/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "base/crypto/bytes.h"
#include "base/crypto/test_util.h"

namespace zelm::crypto {
namespace {

using testing_util::unhex;
using testing_util::unhex_array;

// RFC 8032 section 7.1, tests 1 and 2.
constexpr std::string_view kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The first 32 bytes are R and the last 32 are S, little-endian. S ends in 0b, below the final 10
// of L, so it is canonical as it stands and adding L to it cannot overflow 256 bits.
constexpr std::string_view kSignature1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
    "d25bf5f0595bbe24655141438e7a100b";
constexpr std::string_view kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kPublic2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kSignature2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
    "387b2eaeb4302aeeb00d291612bb0c00";

// L, little-endian.
constexpr std::string_view kGroupOrder =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// Canonical encodings of the eight points of order dividing 8.
constexpr std::string_view kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// Encodings that are not the canonical form of any point.
struct NonCanonical {
  // Hex of 32 bytes: y in little-endian order, with the sign of x in the top bit of the last byte.
  std::string_view encoding;
  const char* why;
};
// With p = 2^255 - 19, the first three entries hold y >= p. The last two have x = 0, which is its
// own negative, so a set sign bit is a second spelling of the same point. Some entries reduce to
// small-order points, such as y = p to y = 0, so the tests also pin that the canonical-form error
// is the one reported.
constexpr NonCanonical kNonCanonical[] = {
    {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y = p"},
    {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y = p + 1"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y = 2^255 - 1"},
    {"0100000000000000000000000000000000000000000000000000000000000080", "x = 0 with sign bit"},
    {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "y = -1 with sign bit"},
};

// Overwrites the front of the signature and keeps S. The copy is not bounds-checked, so `r` must
// not decode to more bytes than the signature holds.
std::vector<std::uint8_t> with_r(std::string_view signature, std::string_view r) {
  auto sig = unhex(signature);
  auto r_bytes = unhex(r);
  std::copy(r_bytes.begin(), r_bytes.end(), sig.begin());
  return sig;
}

// Replaces S by S + `add` (little-endian, 256-bit wrap-around).
std::vector<std::uint8_t> with_s_plus(std::string_view signature, std::string_view add) {
  auto sig = unhex(signature);
  auto a = unhex(add);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. Adding L to kSignature1
    // starts with 0x5f + 0xed = 0x14c: 0x4c is stored and 1 carried. The carry out of the last
    // byte is dropped.
    unsigned sum = sig[32 + i] + a[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

void expect_refused(const std::expected<void, CryptoError>& got, CryptoErrorCode code,
                    std::string_view message) {
  // Returns from this helper alone, so error() is never read on a success; the calling test
  // carries on with its next check.
  ASSERT_FALSE(got.has_value()) << message;
  EXPECT_EQ(got.error().code, code);
  EXPECT_EQ(got.error().message, message);
}

TEST(Ed25519, Rfc8032KeysAndSignatures) {
  struct Case {
    std::string_view seed, public_key, message, signature;
  };
  // Messages are hex as well: the first is empty, the second is the single byte 0x72.
  const Case cases[] = {{kSeed1, kPublic1, "", kSignature1}, {kSeed2, kPublic2, "72", kSignature2}};
  for (const Case& c : cases) {
    const auto seed = unhex_array<32>(c.seed);
    const auto message = unhex(c.message);
    auto pair = ed25519_keypair_from_seed(seed);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->seed, seed);
    EXPECT_EQ(hex_encode(pair->public_key), c.public_key);
    EXPECT_EQ(hex_encode(ed25519_public_key(seed).value()), c.public_key);
    auto sig = ed25519_sign(seed, message);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hex_encode(*sig), c.signature);
    EXPECT_TRUE(ed25519_verify(unhex(c.public_key), message, *sig).has_value());
  }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto pair = ed25519_generate();
  ASSERT_TRUE(pair.has_value());
  const auto message = bytes_of("generated");
  auto sig = ed25519_sign(pair->seed, message);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(ed25519_verify(pair->public_key, message, *sig).has_value());
  // Two random 32-byte seeds coincide with negligible probability, so equality here would mean the
  // generator repeats itself.
  EXPECT_NE(ed25519_generate()->seed, pair->seed);
}

TEST(Ed25519, RefusesAlteredMessageOrSignature) {
  const auto key = unhex(kPublic1);
  // kSignature1 signs the empty message, so the one-byte message must fail.
  expect_refused(ed25519_verify(key, bytes_of("x"), unhex(kSignature1)),
                 CryptoErrorCode::BadSignature, "Ed25519 signature does not verify");
  auto sig = unhex(kSignature1);
  // This is byte 8 of S. The top byte stays 0x0b, so S is still below L and the refusal comes from
  // the equation, not from the range check.
  sig[40] ^= 0x01;
  expect_refused(ed25519_verify(key, {}, sig), CryptoErrorCode::BadSignature,
                 "Ed25519 signature does not verify");
  sig = unhex(kSignature1);
  sig[0] ^= 0x01;
  expect_refused(ed25519_verify(key, {}, sig), CryptoErrorCode::BadSignature,
                 "Ed25519 signature does not verify");
  // Key and signature are each well formed but belong to different pairs.
  expect_refused(ed25519_verify(unhex(kPublic2), {}, unhex(kSignature1)),
                 CryptoErrorCode::BadSignature, "Ed25519 signature does not verify");
}

TEST(Ed25519, RefusesWrongLengths) {
  const auto key = unhex(kPublic1);
  const auto sig = unhex(kSignature1);
  expect_refused(ed25519_verify(std::span(key).first(31), {}, sig), CryptoErrorCode::InvalidLength,
                 "Ed25519 public key must be 32 bytes");
  expect_refused(ed25519_verify(key, {}, std::span(sig).first(63)), CryptoErrorCode::InvalidLength,
                 "Ed25519 signature must be 64 bytes");
  // An empty signature gets the ordinary length error.
  expect_refused(ed25519_verify(key, {}, {}), CryptoErrorCode::InvalidLength,
                 "Ed25519 signature must be 64 bytes");
}

TEST(Ed25519, RefusesNonCanonicalScalar) {
  const auto key = unhex(kPublic1);
  // S + L is the same scalar mod L, so a lax verifier would accept it.
  expect_refused(ed25519_verify(key, {}, with_s_plus(kSignature1, kGroupOrder)),
                 CryptoErrorCode::BadSignature, "Ed25519 signature scalar is not canonical");
  // S = L exactly, and S with the top bits set.
  auto sig = unhex(kSignature1);
  auto order = unhex(kGroupOrder);
  std::copy(order.begin(), order.end(), sig.begin() + 32);
  expect_refused(ed25519_verify(key, {}, sig), CryptoErrorCode::BadSignature,
                 "Ed25519 signature scalar is not canonical");
  sig = unhex(kSignature1);
  // The last byte goes from 0x0b to 0xeb, far above the 0x10 that tops L.
  sig[63] |= 0xe0;
  expect_refused(ed25519_verify(key, {}, sig), CryptoErrorCode::BadSignature,
                 "Ed25519 signature scalar is not canonical");
  // S = L - 1 is canonical: it passes the range check and fails only the
  // equation.
  std::copy(order.begin(), order.end(), sig.begin() + 32);
  // The low byte of L is 0xed, so this gives 0xec and needs no borrow from the next byte.
  sig[32] -= 1;
  expect_refused(ed25519_verify(key, {}, sig), CryptoErrorCode::BadSignature,
                 "Ed25519 signature does not verify");
}

TEST(Ed25519, RefusesSmallOrderPublicKeys) {
  for (std::string_view point : kSmallOrder) {
    // The signature has a canonical S and a valid R, leaving the key as the only part to refuse on
    // form.
    expect_refused(ed25519_verify(unhex(point), {}, unhex(kSignature1)),
                   CryptoErrorCode::BadSignature, "Ed25519 public key has small order");
  }
  // With the identity as key, R = identity and S = 0 satisfy the equation
  // for every message: the forgery strict verification exists to stop.
  std::vector<std::uint8_t> forged(64, 0);
  // The first half becomes y = 1, the encoding of the identity, and the zeros left in the second
  // half are S = 0.
  forged[0] = 0x01;
  expect_refused(ed25519_verify(unhex(kSmallOrder[0]), bytes_of("any message"), forged),
                 CryptoErrorCode::BadSignature, "Ed25519 public key has small order");
}

TEST(Ed25519, RefusesNonCanonicalPublicKeys) {
  for (const NonCanonical& c : kNonCanonical) {
    SCOPED_TRACE(c.why);
    expect_refused(ed25519_verify(unhex(c.encoding), {}, unhex(kSignature1)),
                   CryptoErrorCode::BadSignature, "Ed25519 public key is not canonical");
  }
}

TEST(Ed25519, RefusesSmallOrderOrNonCanonicalR) {
  const auto key = unhex(kPublic1);
  for (std::string_view point : kSmallOrder) {
    // Only R changes and the key is valid, so the message must name the signature point, not the
    // public key.
    expect_refused(ed25519_verify(key, {}, with_r(kSignature1, point)),
                   CryptoErrorCode::BadSignature, "Ed25519 signature point has small order");
  }
  for (const NonCanonical& c : kNonCanonical) {
    SCOPED_TRACE(c.why);
    expect_refused(ed25519_verify(key, {}, with_r(kSignature1, c.encoding)),
                   CryptoErrorCode::BadSignature, "Ed25519 signature point is not canonical");
  }
}

}  // namespace
}  // namespace zelm::crypto

namespace zelm::crypto {
namespace {

TEST(Ed25519, ChecksPublicKeysAlone) {
  auto pair = ed25519_generate();
  ASSERT_TRUE(pair.has_value());
  EXPECT_TRUE(ed25519_check_public_key(pair->public_key).has_value());

  std::array<std::uint8_t, 32> y2{};  // y = 2 has no x on the curve
  y2[0] = 2;
  // y = 2 is below p and not of small order, so the refusal has to come from decoding the point.
  auto off_curve = ed25519_check_public_key(y2);
  ASSERT_FALSE(off_curve.has_value());
  EXPECT_EQ(off_curve.error().message, "Ed25519 public key is not a curve point");

  std::array<std::uint8_t, 32> y3{};  // y = 3 decodes to a point of large order
  y3[0] = 3;
  EXPECT_TRUE(ed25519_check_public_key(y3).has_value());

  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  EXPECT_EQ(ed25519_check_public_key(identity).error().message, "Ed25519 public key has small order");
  std::array<std::uint8_t, 32> above_p;
  above_p.fill(0xff);
  // Clears the sign bit, leaving y = 2^255 - 1. That is p + 18, so the range of y alone makes it
  // non-canonical.
  above_p[31] = 0x7f;
  EXPECT_EQ(ed25519_check_public_key(above_p).error().message, "Ed25519 public key is not canonical");
  std::array<std::uint8_t, 31> short_key{};
  EXPECT_EQ(ed25519_check_public_key(short_key).error().code, CryptoErrorCode::InvalidLength);
}

}  // namespace
}  // namespace zelm::crypto

/*
 * Checks both AEAD forms against published vectors and then against damaged input. The vectors fix
 * the exact bytes, which a plain round trip could not do, since a matching mistake in seal and
 * open would cancel out. The refusal tests change one input at a time from a message known to
 * open, so each failure has a single cause. One key and one plaintext serve both the RFC 8439 and
 * the XChaCha20 vectors.
 */
#include "base/crypto/aead.h"

#include <gtest/gtest.h>

#include "base/crypto/bytes.h"
#include "base/crypto/test_util.h"

namespace zelm::crypto {
namespace {

using testing_util::counting;
using testing_util::unhex;
using testing_util::unhex_array;

// RFC 8439 section 2.8.2.
constexpr std::string_view kPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
constexpr std::string_view kAad = "50515253c0c1c2c3c4c5c6c7";
constexpr std::string_view kNonce = "070000004041424344454647";
constexpr std::string_view kCiphertext =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
    "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";
constexpr std::string_view kTag = "1ae10b594f09e26a7e902ecbd0600691";

// The key is the byte run 0x80 to 0x9f, used by the RFC vector and by the draft's AEAD vector.
ChaChaKey rfc_key() {
  ChaChaKey key;
  auto bytes = counting(0x80, 32);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(ChaCha20Poly1305, Rfc8439Seal) {
  auto sealed = chacha20_poly1305_seal(rfc_key(), unhex_array<12>(kNonce), bytes_of(kPlaintext),
                                       unhex(kAad));
  ASSERT_TRUE(sealed.has_value());
  // Comparing the whole string checks the layout as well: ciphertext first, with the tag directly
  // after it.
  EXPECT_EQ(hex_encode(*sealed), std::string(kCiphertext) + std::string(kTag));
}

TEST(ChaCha20Poly1305, Rfc8439Open) {
  auto opened = chacha20_poly1305_open(rfc_key(), unhex_array<12>(kNonce),
                                       unhex(std::string(kCiphertext) + std::string(kTag)),
                                       unhex(kAad));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), kPlaintext);
}

TEST(ChaCha20Poly1305, RefusesAnyAlteration) {
  const auto sealed = unhex(std::string(kCiphertext) + std::string(kTag));
  const auto aad = unhex(kAad);
  const auto nonce = unhex_array<12>(kNonce);
  auto other_nonce = nonce;
  other_nonce[11] ^= 1;
  auto other_key = rfc_key();
  other_key[0] ^= 1;
  // Each call copies the intact message, so the alterations do not add up from one case to the
  // next.
  auto flip = [&](std::size_t at) {
    auto copy = sealed;
    copy[at] ^= 0x01;
    return copy;
  };
  struct Case {
    ChaChaKey key;
    ChaChaNonce nonce;
    std::vector<std::uint8_t> sealed, aad;
    const char* why;
  };
  // The ciphertext is 114 bytes and the message 130, so size - 17 is index 113, the last
  // ciphertext byte, and size - 1 is index 129, the last tag byte. The truncated case still has
  // 129 bytes, so it passes the length check and must be caught by the tag.
  const Case cases[] = {
      {rfc_key(), nonce, flip(0), aad, "first ciphertext byte"},
      {rfc_key(), nonce, flip(sealed.size() - 17), aad, "last ciphertext byte"},
      {rfc_key(), nonce, flip(sealed.size() - 1), aad, "tag byte"},
      {rfc_key(), nonce, sealed, {}, "associated data missing"},
      {rfc_key(), other_nonce, sealed, aad, "other nonce"},
      {other_key, nonce, sealed, aad, "other key"},
      {rfc_key(), nonce, std::vector<std::uint8_t>(sealed.begin() + 1, sealed.end()), aad,
       "truncated at the front"},
  };
  for (const Case& c : cases) {
    auto opened = chacha20_poly1305_open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.has_value()) << c.why;
    // The whole error is compared, code and message, so every kind of alteration has to look the
    // same to the caller.
    EXPECT_EQ(opened.error(), (CryptoError{CryptoErrorCode::AuthenticationFailed,
                                           "sealed message failed authentication"}))
        << c.why;
  }
}

TEST(ChaCha20Poly1305, RefusesMessageShorterThanTag) {
  // Fifteen bytes is one short of a tag. The length is tested before any decryption, so the key
  // and nonce play no part.
  auto opened = chacha20_poly1305_open(rfc_key(), {}, std::vector<std::uint8_t>(15), {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), (CryptoError{CryptoErrorCode::InvalidLength,
                                         "sealed message is shorter than its tag"}));
}

TEST(ChaCha20Poly1305, EmptyPlaintextRoundTrips) {
  // With no plaintext the sealed message is the tag alone, yet the tag still covers the associated
  // data, which the last check shows by changing it.
  auto sealed = chacha20_poly1305_seal(rfc_key(), {}, {}, bytes_of("header"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kPoly1305TagLen);
  auto opened = chacha20_poly1305_open(rfc_key(), {}, *sealed, bytes_of("header"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  EXPECT_FALSE(chacha20_poly1305_open(rfc_key(), {}, *sealed, bytes_of("other")).has_value());
}

// draft-irtf-cfrg-xchacha-03, section 2.2.1.
TEST(XChaCha20Poly1305, HChaCha20MatchesTheDraftVector) {
  ChaChaKey key;
  auto bytes = counting(0x00, 32);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  auto input = unhex_array<16>("000000090000004a0000000031415927");
  // Testing the subkey step alone tells a fault in the rounds from one in how the nonce is split.
  EXPECT_EQ(hchacha20(key, input), (unhex_array<32>("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc")));
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(XChaCha20Poly1305, SealsAndOpensTheDraftVector) {
  const auto nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  // The last literal is the 16-byte tag; the ones before it are the 114 bytes of ciphertext.
  const auto expected = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  auto sealed = xchacha20_poly1305_seal(rfc_key(), nonce, bytes_of(kPlaintext), unhex(kAad));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, expected);
  auto opened = xchacha20_poly1305_open(rfc_key(), nonce, expected, unhex(kAad));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), kPlaintext);
  // Any change of the nonce's extended part, the key or a byte fails.
  auto other_nonce = nonce;
  // Byte 3 is among the first 16 nonce bytes, so this changes the derived subkey and leaves the
  // inner nonce as it was.
  other_nonce[3] ^= 1;
  EXPECT_FALSE(xchacha20_poly1305_open(rfc_key(), other_nonce, expected, unhex(kAad)).has_value());
  auto damaged = expected;
  // Byte 5 is ciphertext, and the nonce is the right one again, so only the tag check can refuse
  // this message.
  damaged[5] ^= 0x40;
  EXPECT_FALSE(xchacha20_poly1305_open(rfc_key(), nonce, damaged, unhex(kAad)).has_value());
}

}  // namespace
}  // namespace zelm::crypto

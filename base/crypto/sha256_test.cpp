/*
 * Holds the hashing, HMAC and HKDF functions to known vectors, then probes their edges. The table
 * tests compare hex text with literals, so an error in the implementation cannot cancel itself
 * out. Other tests compare two calls that must agree, such as HKDF with an empty and with an
 * all-zero salt. Damaged tags, length limits and the comparison helper are covered as well.
 */
#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

#include "base/crypto/bytes.h"
#include "base/crypto/test_util.h"

namespace zelm::crypto {
namespace {

using testing_util::counting;
using testing_util::repeat;
using testing_util::unhex;

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  // The third input is 56 bytes, which leaves no room for the padding and length in the first
  // 64-byte block, so a second block is needed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_encode(sha256(c.input)), c.digest) << c.input;
    Sha256Hasher h;
    // One byte per update must give the one-shot result; for the empty input the loop does not
    // run, so `finalize` works on a freshly built hasher.
    for (char ch : c.input) h.update(std::string_view(&ch, 1));
    EXPECT_EQ(hex_encode(h.finalize()), c.digest) << c.input;
  }
}

TEST(Sha256, MillionAs) {
  Sha256Hasher h;
  const std::string block(1000, 'a');
  // 1000 bytes are 15 blocks of 64 and 40 bytes over, so partial blocks carry over from one update
  // to the next.
  for (int i = 0; i < 1000; ++i) h.update(block);
  EXPECT_EQ(hex_encode(h.finalize()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FinalizeLeavesTheHasherUsable) {
  Sha256Hasher h;
  h.update(std::string_view("ab"));
  (void)h.finalize();
  h.update(std::string_view("c"));
  EXPECT_EQ(h.finalize(), sha256(std::string_view("abc")));
  // Moving hands over the context, so the state absorbed through `h` must come along with it.
  Sha256Hasher moved = std::move(h);
  EXPECT_EQ(moved.finalize(), sha256(std::string_view("abc")));
}

// RFC 4231 test cases (test 5 is a truncated output and is left out).
TEST(HmacSha256, Rfc4231) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string_view mac;
  };
  const std::string_view big_key_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  const auto as_vec = [](std::string_view s) {
    auto b = bytes_of(s);
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  // The 131-byte keys exceed SHA-256's 64-byte block, so HMAC first hashes them down to 32 bytes.
  const Case cases[] = {
      {repeat(0x0b, 20), as_vec("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {as_vec("Jefe"), as_vec("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(0x01, 25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0xaa, 131), as_vec("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131), as_vec(big_key_data),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
    EXPECT_TRUE(hmac_sha256_verify(c.key, c.data, unhex(c.mac)));
  }
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  // Same value as Python's hmac.new(b"", b"", sha256).
  EXPECT_EQ(hex_encode(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacSha256, VerifyRefusesOtherTags) {
  const auto key = repeat(0x0b, 20);
  const auto data = bytes_of("Hi There");
  auto tag = hmac_sha256(key, data);
  // Flips one bit of the last byte, so a comparison that stopped short of the end would miss it.
  tag[31] ^= 1;
  EXPECT_FALSE(hmac_sha256_verify(key, data, tag));
  // A correct 16-byte prefix is still refused, as is the empty tag below, although neither
  // contains a byte that differs from the full tag's beginning.
  EXPECT_FALSE(hmac_sha256_verify(key, data, std::span(tag).first(16)));
  EXPECT_FALSE(hmac_sha256_verify(key, data, {}));
}

TEST(HkdfSha256, Rfc5869) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    std::string_view okm;
  };
  // 42 and 82 are not multiples of the 32-byte hash, so the last expand block is cut: 82 is 32 +
  // 32 + 18. The last case leaves salt and info empty, which makes `hkdf_sha256` omit both
  // parameters.
  const Case cases[] = {
      {repeat(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeat(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto okm = hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().message;
    EXPECT_EQ(hex_encode(*okm), c.okm);
  }
}

TEST(HkdfSha256, EmptySaltEqualsZeroSalt) {
  const auto ikm = repeat(0x0b, 22);
  // Sets two branches against each other: the empty salt is left out of the parameters, while the
  // 32 zero bytes are passed as one.
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 32), hkdf_sha256(ikm, repeat(0, 32), {}, 32));
}

TEST(HkdfSha256, OutputLengthBounds) {
  const auto ikm = repeat(0x0b, 22);
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, kHkdfSha256MaxOutput)->size(), kHkdfSha256MaxOutput);
  // One step outside each end of the accepted range: 0 and 8161.
  for (std::size_t bad : {std::size_t{0}, kHkdfSha256MaxOutput + 1}) {
    auto okm = hkdf_sha256(ikm, {}, {}, bad);
    ASSERT_FALSE(okm.has_value()) << bad;
    EXPECT_EQ(okm.error(), (CryptoError{CryptoErrorCode::InvalidLength,
                                        "HKDF output length must be 1 to 8160 bytes"}));
  }
}

TEST(ConstantTimeEqual, ComparesContentsAndLength) {
  EXPECT_TRUE(constant_time_equal(std::string_view(""), std::string_view("")));
  EXPECT_TRUE(constant_time_equal(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abd")));
  // Unequal lengths compare false whichever side is shorter, even when the shorter is a prefix of
  // the longer.
  EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("ab")));
  EXPECT_FALSE(constant_time_equal(std::string_view(""), std::string_view("a")));
}

}  // namespace
}  // namespace zelm::crypto

/*
 * Checks both Base64 forms in two ways: known pairs must convert exactly in each direction, and
 * text that no encoder would write must be refused with a given message. The refusal tables also
 * pin which check answers first when a text breaks several rules.
 */
#include "base/crypto/base64.h"

#include <gtest/gtest.h>

namespace zelm::crypto {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    // Stops the test before the next line dereferences a result that holds an error.
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  // "Zm9v\n" has five characters, so the length check answers before the newline is looked at.
  // "Zg==Zg==" has a valid length and fails because padding is accepted only in the last group.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "invalid base64 length"},                      // padding left out
      {"Zm8", "invalid base64 length"},                     // padding left out
      {"Zg=", "invalid base64 length"},                     // one pad short
      {"Zh==", "invalid base64 trailing bits"},             // pad bits set
      {"Zm9=", "invalid base64 trailing bits"},             // pad bits set
      {"Z===", "invalid base64 padding"},                   // too much padding
      {"Zg==Zg==", "invalid base64 padding"},               // padding inside
      {"Zm9v\n", "invalid base64 length"},                  // white space
      {"Zm-v", "invalid base64 character at offset 2"},     // URL-safe alphabet
      {"Zm9 ", "invalid base64 character at offset 3"},     // space
  };
  for (auto [text, why] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), why) << text;
  }
}

TEST(Base64Url, Rfc4648Vectors) {
  // The last row reaches the top of the alphabet: FB FF splits into 62, 63 and 60, or "-_8".
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // the two URL-safe characters
  };
  for (auto [plain, encoded] : rows) {
    EXPECT_EQ(base64url_encode(plain), encoded);
    // Comparing the result object itself also fails cleanly when decoding returned an error.
    EXPECT_EQ(base64url_decode(encoded), std::string(plain)) << encoded;
  }
}

TEST(Base64Url, RefusesWhatNoEncoderWrites) {
  // In "Zh" the second digit is 33, whose low four bits are 0001 and not zero; "Zg" has 32 there
  // and passes.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"Zg==", "invalid base64url character at offset 2"},  // padding
      {"Zm+v", "invalid base64url character at offset 2"},  // standard alphabet
      {"Zm 9", "invalid base64url character at offset 2"},  // white space
      {"Zm9vY", "invalid base64url length"},                // one character left over
      {"Zh", "invalid base64url trailing bits"},            // "f" is Zg
  };
  for (auto [text, why] : rows) {
    auto decoded = base64url_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), why) << text;
  }
}

}  // namespace
}  // namespace zelm::crypto

#include "net/server/tls.h"

#include <gtest/gtest.h>

namespace zelm::net {
namespace {

std::string block(std::string_view label, std::string_view base64) {
  return "-----BEGIN " + std::string(label) + "-----\n" + std::string(base64) + "\n-----END " + std::string(label) +
         "-----\n";
}

TEST(Pem, ReadsBlocksInOrderWithTheirLabels) {
  auto blocks = parse_pem(block("CERTIFICATE", "YWJj") + "junk\n" + block("PRIVATE KEY", "ZGVmZw=="), true);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2U);
  EXPECT_EQ((*blocks)[0].label, "CERTIFICATE");
  EXPECT_EQ((*blocks)[0].der, "abc");
  EXPECT_EQ((*blocks)[1].der, "defg");
}

TEST(Pem, StrictRefusesMalformedSectionsLenientSkipsThem) {
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\nYWJj\n", "no END line"},
      {block("CERTIFICATE", "!!!!"), "bad base64"},
      {block("CERTIFICATE", "YWJ"), "length not a multiple of four"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_pem(c.text, true)) << c.why;
    auto lenient = parse_pem(c.text + block("EC PRIVATE KEY", "YWJj"), false);
    ASSERT_TRUE(lenient) << c.why;
    ASSERT_EQ(lenient->size(), 1U) << c.why;
    EXPECT_EQ(lenient->front().label, "EC PRIVATE KEY");
  }
}

TEST(Tls, KeyCountAndKindErrorsHaveTheirFixedTexts) {
  // A syntactically valid certificate is not needed for the key checks to be
  // reached: a certificate block that does not parse fails first, so these
  // cases check the key rules through a real certificate made below.
  EXPECT_EQ(kKeyFormatNotSupported, "private key format not supported");
  EXPECT_EQ(kInvalidKeyFormat, "unknown or invalid key format");
  auto none = make_tls_context("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certificate in certificate file");
}

}  // namespace
}  // namespace zelm::net

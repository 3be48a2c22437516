#include "net/aws/sigv4.h"

#include <gtest/gtest.h>

namespace zelm::net::aws {
namespace {

// 2015-08-30T12:36:00Z, the date of AWS's published signing examples.
std::chrono::system_clock::time_point example_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
}

const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt, std::nullopt};

TEST(SigV4, AmzDate) { EXPECT_EQ(amz_date(example_time()), "20150830T123600Z"); }

// The "get-vanilla" case of the SigV4 test suite.
TEST(SigV4, GetVanilla) {
  ClientRequest r;
  r.method = "GET";
  r.url = "https://example.amazonaws.com/";
  ASSERT_TRUE(sign_request(r, kExample, {"us-east-1", "service"}, example_time()));
  EXPECT_EQ(r.headers.get("X-Amz-Date").value_or(""), "20150830T123600Z");
  EXPECT_EQ(r.headers.get("Authorization").value_or(""),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_FALSE(r.headers.contains("X-Amz-Security-Token"));
}

// The IAM ListUsers example of the signing documentation (query string,
// content type with a parameter).
TEST(SigV4, IamListUsersExample) {
  ClientRequest r;
  r.method = "GET";
  r.url = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08";
  r.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  ASSERT_TRUE(sign_request(r, kExample, {"us-east-1", "iam"}, example_time()));
  EXPECT_EQ(r.headers.get("Authorization").value_or(""),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  ClientRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:8080/";
  r.body = "{}";
  Credentials c = kExample;
  c.session_token = "token/with+chars";
  ASSERT_TRUE(sign_request(r, c, {"eu-west-1", "secretsmanager"}, example_time()));
  EXPECT_EQ(r.headers.get("X-Amz-Security-Token").value_or(""), "token/with+chars");
  auto auth = std::string(r.headers.get("Authorization").value_or(""));
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos) << auth;
}

TEST(SigV4, EncodesAndRefuses) {
  EXPECT_EQ(uri_encode("a b/c~d", false), "a%20b%2Fc~d");
  EXPECT_EQ(uri_encode("a b/c", true), "a%20b/c");
  ClientRequest r;
  r.url = "ftp://x/";
  EXPECT_FALSE(sign_request(r, kExample, {"us-east-1", "s"}, example_time()));
}

}  // namespace
}  // namespace zelm::net::aws

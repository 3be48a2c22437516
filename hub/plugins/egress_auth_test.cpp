/*
 * Tests the credentials table from build to application: replaced fields, untouched requests,
 * build errors and a known SigV4 signature. Entries come from entry(), are compiled by
 * build_egress_auth_table and applied to a request, whose fields values() then reads back. The
 * environment variables set here belong to the whole process and are not restored, so the names
 * are particular to these tests.
 */
#include "hub/plugins/egress_auth.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zelm::plugins {
namespace {

namespace http = wasm::wasi::http;

// Leaves all other settings at their defaults, so a test fills in only what its provider reads.
config::ConnectorAuthCfg entry(std::string connector, config::ConnectorAuthProvider p) {
  config::ConnectorAuthCfg e;
  e.connector = std::move(connector);
  e.provider = p;
  return e;
}

http::Request request() {
  http::Request r;
  r.method = "POST";
  r.scheme = "https";
  r.authority = "api.example.com";
  r.path_with_query = "/v1/x";
  // The request brings its own authorization, so a test can tell whether that field was replaced,
  // doubled or left alone.
  r.fields = {{"authorization", "guest's own"}, {"x-keep", "1"}, {"host", "api.example.com"}};
  return r;
}

std::vector<std::string> values(const http::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.fields) {
    // Matches case exactly, unlike set_field, so callers must use the spelling that was written:
    // "authorization" for a bearer token, "Authorization" for the signer. All matches are
    // returned, so expecting one element also rules out duplicates.
    if (n == name) out.push_back(v);
  }
  return out;
}

TEST(EgressAuth, BuildAndApply) {
  ::setenv("ZELM_TEST_TOKEN", "s3cret", 1);
  ::setenv("ZELM_TEST_EMPTY", "", 1);
  auto bearer = entry("b", config::ConnectorAuthProvider::Bearer);
  bearer.token = "$ZELM_TEST_TOKEN";
  // Has no token, yet must not fail the build; the second "b2" entry below then replaces it.
  auto later = entry("b2", config::ConnectorAuthProvider::Bearer);
  auto statics = entry("s", config::ConnectorAuthProvider::StaticHeaders);
  // The build takes all four. On application the empty value is still set, while the name with a
  // space and the value with a line break are dropped.
  statics.headers = {{"x-api-key", "k"}, {"x-empty", "$ZELM_TEST_EMPTY"}, {"bad name", "v"}, {"x-bad", "a\nb"}};
  auto none = entry("n", config::ConnectorAuthProvider::None);
  auto twice = entry("b2", config::ConnectorAuthProvider::Bearer);
  twice.token = "second";
  auto table = build_egress_auth_table({bearer, later, statics, none, twice});
  ASSERT_TRUE(table) << table.error().one_line();
  const auto now = std::chrono::system_clock::now();

  auto r = request();
  apply_egress_auth(*table, "b", r, now);
  // Exactly one value: the component's own authorization is gone, not sent alongside.
  EXPECT_EQ(values(r, "authorization"), std::vector<std::string>{"Bearer s3cret"});
  EXPECT_EQ(values(r, "x-keep"), std::vector<std::string>{"1"});

  r = request();
  apply_egress_auth(*table, "b2", r, now);
  EXPECT_EQ(values(r, "authorization"), std::vector<std::string>{"Bearer second"});

  r = request();
  apply_egress_auth(*table, "s", r, now);
  EXPECT_EQ(values(r, "x-api-key"), std::vector<std::string>{"k"});
  EXPECT_EQ(values(r, "x-empty"), std::vector<std::string>{""});
  EXPECT_TRUE(values(r, "x-bad").empty());
  // Fixed headers replace only fields of their own names, so the component's authorization stays.
  EXPECT_EQ(values(r, "authorization"), std::vector<std::string>{"guest's own"});

  // An entry without credentials, an id that differs from "b" only in case, and an id with no
  // entry must each leave the fields and their order as they were.
  for (std::string_view id : {"n", "B", "unknown"}) {
    r = request();
    apply_egress_auth(*table, id, r, now);
    EXPECT_EQ(r.fields, request().fields) << id;
  }
}

TEST(EgressAuth, BuildRefusals) {
  ::unsetenv("ZELM_TEST_UNSET");
  auto bearer = entry("b", config::ConnectorAuthProvider::Bearer);
  bearer.token = "$ZELM_TEST_UNSET";
  auto t = build_egress_auth_table({bearer});
  ASSERT_FALSE(t);
  // For a bearer token the error from resolve() comes through unchanged, naming the connector, the
  // field and the variable.
  EXPECT_EQ(t.error().one_line(), "connector_auth b: token references $ZELM_TEST_UNSET but it's not set");

  auto aws = entry("a", config::ConnectorAuthProvider::AwsSigv4);
  aws.access_key_id = "$ZELM_TEST_UNSET";
  aws.secret_access_key = "x";
  auto a = build_egress_auth_table({aws});
  ASSERT_FALSE(a);
  // Here the unset variable is reported as missing credentials, because the SigV4 branch replaces
  // the error from resolve().
  EXPECT_TRUE(a.error().one_line().starts_with(
      "connector_auth a: aws-sigv4 requires credentials (set access_key_id/secret_access_key)"));
}

// The published SigV4 example (GET with an unsigned payload is not in the
// suite, so the payload hash is handed over as a component would).
TEST(EgressAuth, SigV4SignsWithTheGivenPayloadHash) {
  auto aws = entry("a", config::ConnectorAuthProvider::AwsSigv4);
  aws.access_key_id = "AKIDEXAMPLE";
  aws.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  aws.region = "us-east-1";
  aws.service = "service";
  auto table = build_egress_auth_table({aws});
  ASSERT_TRUE(table);
  http::Request r;
  r.method = "GET";
  r.scheme = "https";
  r.authority = "example.amazonaws.com";
  r.path_with_query = "/";
  // The given hash has to take the place of UNSIGNED-PAYLOAD for the expected signature to match,
  // and the third field's non-ASCII value has to keep it out of the signed headers.
  r.fields = {{"host", "example.amazonaws.com"},
              {std::string(kContentSha256Header),
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
              {"x-unsigned", "caf\xc3\xa9"}};
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so month 7 is August. timegm reads the fields as
  // UTC, which keeps the signature the same in any time zone.
  tm.tm_year = 2015 - 1900;
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  const auto now = std::chrono::system_clock::from_time_t(timegm(&tm));
  apply_egress_auth(*table, "a", r, now);
  // Looked up in the very spelling it was added with, so an empty result means the field was
  // removed.
  EXPECT_TRUE(values(r, std::string(kContentSha256Header)).empty());
  EXPECT_EQ(values(r, "X-Amz-Date"), std::vector<std::string>{"20150830T123600Z"});
  // The suite's get-vanilla signature: host and x-amz-date signed, the
  // field with a non-ASCII value left out.
  EXPECT_EQ(values(r, "Authorization"),
            std::vector<std::string>{"AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                                     "SignedHeaders=host;x-amz-date, "
                                     "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"});
}

}  // namespace
}  // namespace zelm::plugins

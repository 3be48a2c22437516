/*
 * Checks identity labels, bearer token extraction and the JWT shape test, mostly through tables of
 * input and expected result.
 */
#include "hub/auth/principal.h"

#include <gtest/gtest.h>

namespace zelm::auth {
namespace {

TEST(IdentityLabel, TextForms) {
  EXPECT_EQ(identity_label(AnonymousPrincipal{}), "anonymous");
  EXPECT_EQ(identity_label(KeyPrincipal{"ops"}), "key:ops");
  EXPECT_EQ(identity_label(KeyPrincipal{"a:b"}), "key:a:b");  // no escaping
  // Colons inside a subject stay as they are, so a label cannot be split back into its parts by
  // counting colons.
  EXPECT_EQ(identity_label(OidcPrincipal{"idp.example/pool", "u:1"}), "oidc:idp.example/pool:u:1");
}

// Adds the name capitalised while bearer_token asks for it in lower case, so the table also relies
// on header lookup ignoring case.
net::Headers with_authorization(std::string_view value) {
  net::Headers h;
  h.add("Authorization", std::string(value));
  return h;
}

TEST(BearerToken, Table) {
  struct Row {
    std::string_view value;
    std::optional<std::string> want;
    const char* why;
  };
  const Row rows[] = {
      {"Bearer abc", "abc", "plain"},
      {"Bearer ", "", "an empty credential is still a credential"},
      {"Bearer   word", "  word", "spaces after the prefix are kept"},
      {"bearer abc", std::nullopt, "the prefix is case-sensitive"},
      {"Bearer\tabc", std::nullopt, "tab is not the separator"},
      {"Basic abc", std::nullopt, "other schemes"},
      {"Bearer", std::nullopt, "shorter than the prefix"},
      {"", std::nullopt, "empty value"},
      {"Bearer ab\x80", std::nullopt, "a byte of 0x80 or above"},
      {"Bearer a\tb", "a\tb", "tab inside is visible text"},
  };
  // `why` is printed on failure to tell which row broke.
  for (const Row& row : rows) EXPECT_EQ(bearer_token(with_authorization(row.value)), row.want) << row.why;
  net::Headers key_only;
  key_only.add("x-api-key", "secret");
  EXPECT_EQ(bearer_token(key_only), std::nullopt) << "no x-api-key fallback";
  net::Headers two;
  // The second value would be accepted alone; the result is none because the first has another
  // scheme and the search does not go on.
  two.add("authorization", "Basic x");
  two.add("authorization", "Bearer y");
  EXPECT_EQ(bearer_token(two), std::nullopt) << "only the first value counts";
}

TEST(JwtShape, Table) {
  // The false rows cover each empty part, too few dots and too many. For "x..z" the dots are at 1
  // and 2, so the middle part is empty.
  const std::pair<std::string_view, bool> rows[] = {
      {"x.y.z", true},    {"aaa.bbb.ccc", true}, {"x..z", false}, {".y.z", false}, {"x.y.", false},
      {"x.y.z.w", false}, {"x.y", false},        {"", false},     {"..", false},
  };
  for (auto [text, want] : rows) EXPECT_EQ(is_jwt_shaped(text), want) << text;
}

}  // namespace
}  // namespace zelm::auth

/*
 * Checks how a setting is expanded from the environment: values that pass through, references that
 * resolve, and references that fail. Most cases use a lookup over a fixed map, so they do not
 * depend on the real environment; the test for invalid UTF-8 sets a process variable and uses the
 * default lookup instead.
 */
#include "hub/store/env_value.h"

#include <gtest/gtest.h>

#include <map>

namespace zelm::store {
namespace {

// The map moves into the returned function, which can then outlive the argument. A name mapped to
// "" answers an empty string and an unknown name answers nothing, which keeps "empty" and "unset"
// apart.
config::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Spells the message out apart from the constant in the code under test, so a change of wording
// there is noticed.
std::string unset_message(std::string_view name) {
  return "[auth] database_url references $" + std::string(name) +
         " but that environment variable is unset; refusing to fall back to the local redb keystore (would "
         "serve auth from a stale store and ignore centrally-revoked keys). Set " +
         std::string(name) + " or remove [auth] database_url.";
}

TEST(ExpandEnvValue, Table) {
  auto env = fake_env({{"DB_URL", "postgresql://u:p@h/db"}, {"EMPTY", ""}, {"NESTED", "$DB_URL"}});
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "absent: the embedded stores"},
      {"postgresql://h/db", "postgresql://h/db", "a literal address"},
      {"", "", "the empty value is literal"},
      {" $DB_URL", " $DB_URL", "a leading space is no reference"},
      {"$DB_URL", "postgresql://u:p@h/db", "a reference, byte for byte"},
      {"$EMPTY", "", "a set but empty variable gives an empty URL"},
      {"$NESTED", "$DB_URL", "never expanded twice"},
  };
  for (const auto& c : cases) {
    auto got = expand_env_value(c.value, env);
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(*got, c.expected) << c.why;
  }
}

TEST(ExpandEnvValue, UnsetReferenceNamesTheVariableTwice) {
  auto env = fake_env({});
  auto got = expand_env_value(std::string("$MISSING"), env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().one_line(), unset_message("MISSING"));
  // After a bare "$" the name is empty, so both places in the message are filled with nothing,
  // which leaves "$ but" and a double space in "Set  or".
  auto bare = expand_env_value(std::string("$"), env);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().one_line(), unset_message(""));
  EXPECT_NE(bare.error().one_line().find("$ but"), std::string::npos);
  EXPECT_NE(bare.error().one_line().find("Set  or remove"), std::string::npos);
}

TEST(ExpandEnvValue, NonUtf8VariableCountsAsUnset) {
  ::setenv("ZELM_STORE_TEST_BAD_UTF8", "\xff\xfe", 1);
  // The bytes 0xff and 0xfe never occur in UTF-8, so the default lookup has to treat the variable
  // as unset.
  auto got = expand_env_value(std::string("$ZELM_STORE_TEST_BAD_UTF8"));
  ::unsetenv("ZELM_STORE_TEST_BAD_UTF8");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().one_line(), unset_message("ZELM_STORE_TEST_BAD_UTF8"));
}

}  // namespace
}  // namespace zelm::store

#include "hub/secrets/secret_ref.h"

#include <gtest/gtest.h>

namespace zelm::secrets {
namespace {

struct Good {
  std::string_view input;
  SecretBackendKind scheme;
  std::optional<std::string> vault;
  std::string name;
  std::optional<std::string> version;
  std::string text;
};

TEST(SecretRef, ParsesEveryScheme) {
  const Good cases[] = {
      {"OPENAI_API_KEY", SecretBackendKind::Env, {}, "OPENAI_API_KEY", {}, "env://OPENAI_API_KEY"},
      {"  OPENAI_API_KEY\n", SecretBackendKind::Env, {}, "OPENAI_API_KEY", {}, "env://OPENAI_API_KEY"},
      {"\u3000env://K\u2029", SecretBackendKind::Env, {}, "K", {}, "env://K"},
      {"env://OPENAI_API_KEY", SecretBackendKind::Env, {}, "OPENAI_API_KEY", {}, "env://OPENAI_API_KEY"},
      {"akv://prod-kv/openai-key@3f2a", SecretBackendKind::Akv, "prod-kv", "openai-key", "3f2a",
       "akv://prod-kv/openai-key@3f2a"},
      {"akv://kv/k", SecretBackendKind::Akv, "kv", "k", {}, "akv://kv/k"},
      {"asm://team/db-password", SecretBackendKind::Asm, {}, "team/db-password", {}, "asm://team/db-password"},
      {"asm://ops@primary", SecretBackendKind::Asm, {}, "ops", "primary", "asm://ops@primary"},
      {"asm://a@b@c", SecretBackendKind::Asm, {}, "a@b", "c", "asm://a@b@c"},
      {"db://billing.token", SecretBackendKind::Db, {}, "billing.token", {}, "db://billing.token"},
      {"db://a-b_c.d@0001-ff", SecretBackendKind::Db, {}, "a-b_c.d", "0001-ff", "db://a-b_c.d@0001-ff"},
      {"_X", SecretBackendKind::Env, {}, "_X", {}, "env://_X"},
  };
  for (const auto& c : cases) {
    auto ref = parse_secret_ref(c.input);
    ASSERT_TRUE(ref) << c.input << ": " << ref.error().message();
    EXPECT_EQ(ref->scheme, c.scheme) << c.input;
    EXPECT_EQ(ref->vault, c.vault) << c.input;
    EXPECT_EQ(ref->name, c.name) << c.input;
    EXPECT_EQ(ref->version, c.version) << c.input;
    EXPECT_EQ(ref->text(), c.text) << c.input;
  }
}

TEST(SecretRef, RefusesWithTheFixedTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty secret_ref"},                                            // nothing
      {" \t\n ", "empty secret_ref"},                                      // only white space
      {"ENV://X", "unknown secret scheme \"ENV\""},                        // schemes are case-sensitive
      {"a://b://c", "unknown secret scheme \"a\""},                        // first :// splits
      {"://x", "unknown secret scheme \"\""},                              // empty scheme
      {"env://KEY@second", "env references cannot carry a version"},       // env with version
      {"env://X@", "secret version \"\" must be [A-Za-z0-9-]+"},           // version checked first
      {"db://k@v_1", "secret version \"v_1\" must be [A-Za-z0-9-]+"},      // bad version character
      {"akv://openai-key", "akv reference needs akv://<vault>/<name>: \"akv://openai-key\""},
      {"  akv://x@1 ", "akv reference needs akv://<vault>/<name>: \"akv://x@1\""},  // trimmed text quoted
      {"akv://prod_kv/x", "key vault name \"prod_kv\" must be [A-Za-z0-9-]+"},
      {"akv:///x", "key vault name \"\" must be [A-Za-z0-9-]+"},
      {"akv://kv/a/b", "akv secret name \"a/b\" contains '/'"},            // no / in akv names
      {"db://", "db secret name must be 1..=128 bytes"},
      {"9KEY", "env var name \"9KEY\" cannot start with a digit"},
      {"MY-KEY", "env secret name \"MY-KEY\" contains '-'"},
      {"A@B", "env secret name \"A@B\" contains '@'"},                     // bare names carry no version
      {std::string(257, 'A'), "env secret name must be 1..=256 bytes"},
      {"db://a b", "db secret name \"a b\" contains ' '"},
      {"db://caf\xc3\xa9", "db secret name \"caf\xc3\xa9\" contains '\xc3\xa9'"},
      {"db://a\x01", "db secret name \"a\\u{1}\" contains '\\u{1}'"},
      {"asm://a\\b", "asm secret name \"a\\\\b\" contains '\\\\'"},
      {"asm://a'b", "asm secret name \"a'b\" contains '\\''"},
      {"asm://a\"b", "asm secret name \"a\\\"b\" contains '\"'"},
  };
  for (const auto& [input, text] : cases) {
    auto ref = parse_secret_ref(input);
    ASSERT_FALSE(ref) << input;
    EXPECT_EQ(ref.error().code(), SecretErrorCode::Invalid) << input;
    EXPECT_EQ(ref.error().message(), text) << input;
  }
}

TEST(SecretRef, NameLengthsAreCountedInBytes) {
  struct Case {
    SecretBackendKind kind;
    std::size_t max;
  } cases[] = {{SecretBackendKind::Akv, 127}, {SecretBackendKind::Asm, 512}, {SecretBackendKind::Db, 128},
               {SecretBackendKind::Env, 256}};
  for (auto c : cases) {
    EXPECT_TRUE(validate_secret_name(c.kind, std::string(c.max, 'a')));
    auto over = validate_secret_name(c.kind, std::string(c.max + 1, 'a'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              std::string(kind_text(c.kind)) + " secret name must be 1..=" + std::to_string(c.max) + " bytes");
    EXPECT_FALSE(validate_secret_name(c.kind, ""));
  }
  // Allowed sets per scheme.
  EXPECT_TRUE(validate_secret_name(SecretBackendKind::Asm, "a+b-c.d/e=f@g_h"));
  EXPECT_TRUE(validate_secret_name(SecretBackendKind::Db, "a-b.c_d"));
  EXPECT_FALSE(validate_secret_name(SecretBackendKind::Db, "a/b"));
  EXPECT_FALSE(validate_secret_name(SecretBackendKind::Akv, "a_b"));
  EXPECT_TRUE(validate_secret_name(SecretBackendKind::Akv, "9-a"));  // digits may lead outside env
}

TEST(SecretRef, SchemesParseExactly) {
  EXPECT_EQ(parse_scheme("env"), SecretBackendKind::Env);
  EXPECT_EQ(parse_scheme("akv"), SecretBackendKind::Akv);
  EXPECT_EQ(parse_scheme("asm"), SecretBackendKind::Asm);
  EXPECT_EQ(parse_scheme("db"), SecretBackendKind::Db);
  EXPECT_EQ(parse_scheme("Db").error().message(), "unknown secret scheme \"Db\"");
  EXPECT_EQ(parse_scheme("d\tb").error().message(), "unknown secret scheme \"d\\tb\"");
}

TEST(SecretRef, CacheKeyNameMatch) {
  struct Case {
    std::string_view prefix, name, key;
    bool match;
  } cases[] = {
      {"akv://", "billing", "akv://main/billing", true},
      {"akv://", "billing", "akv://main/billing@7", true},
      {"akv://", "billing", "akv://other/billing", true},
      {"akv://", "billing", "akv://main/billing2", false},
      {"akv://", "billing", "akv://main/Billing", false},
      {"akv://", "billing", "asm://main/billing", false},
      {"akv://", "billing", "akv://main/billing@x/y", true},  // a / after the last @ is version
      {"asm://", "prod/billing", "asm://prod/billing", true},
      {"asm://", "prod/billing", "asm://prod/billing@9", true},
      {"asm://", "prod/billing", "asm://billing", false},
      {"asm://", "a@b", "asm://a@b", false},                    // the last @ starts the version
      {"asm://", "a@b", "asm://a@b@v", true},
      {"env://", "BILLING", "env://BILLING", true},
      {"env://", "BILLING", "env://BILLING_2", false},
      {"env://", "", "env://", true},                           // only an empty name
      {"env://", "X", "env:/", false},                          // shorter than the prefix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference_names_secret(c.prefix, c.name, c.key), c.match) << c.prefix << " " << c.name << " " << c.key;
  }
}

TEST(SecretError, DisplayAndDebugTexts) {
  EXPECT_EQ(SecretError::no_provider(SecretBackendKind::Akv).message(), "no secret provider configured for scheme akv");
  EXPECT_EQ(SecretError::unsupported(SecretBackendKind::Db, "purge").message(),
            "purge is not supported by the db secret store");
  EXPECT_EQ(SecretError::unsupported(SecretBackendKind::Db, "purge").debug(), "Unsupported { scheme: Db, op: \"purge\" }");
  EXPECT_EQ(SecretError::unsupported(SecretBackendKind::Asm, "recover").message(),
            "recover is not supported by the asm secret store");
  EXPECT_EQ(SecretError::backend(SecretBackendKind::Asm, "timeout").message(), "secret store asm: timeout");
  EXPECT_EQ(SecretError::refused("delete", "k1", "locked").message(), "delete of secret k1 refused by the store: locked");
  EXPECT_EQ(SecretError::not_found("db://x").message(), "secret db://x not found");
  EXPECT_EQ(SecretError::soft_deleted("k", 1700000000000).message(),
            "secret k is soft-deleted (deleted but recoverable) and its name cannot be reused until it is recovered or "
            "purged");
  EXPECT_EQ(SecretError::soft_deleted("k", 5).debug(), "SoftDeleted { name: \"k\", purge_after: Some(5) }");
  EXPECT_EQ(SecretError::invalid("value must not be empty").message(), "value must not be empty");
}

}  // namespace
}  // namespace zelm::secrets

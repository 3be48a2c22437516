/*
 * Runs provision_guard over a table of secrets with an injected environment lookup, then pins the
 * exact wording of the listener's messages and error contexts.
 */
#include "hub/ingress/listener.h"

#include <gtest/gtest.h>

#include <fmt/format.h>


namespace zelm::ingress {
namespace {

TEST(ProvisionGuard, Table) {
  // SET carries spaces to show that values from the environment are not trimmed. BAD is a lone
  // 0xFF byte, which cannot occur in UTF-8. Other names count as unset.
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "SET") return std::string(" s3 ");
    if (name == "BLANK") return std::string("  ");
    if (name == "BAD") return std::string("\xff");
    return std::nullopt;
  };
  struct Case {
    // An empty optional means that the whole section is absent, not that its secret is blank; in
    // `expect` it means that no guard is made.
    std::optional<std::string> secret;
    std::optional<std::string> expect;
    const char* why;
  } cases[] = {
      {std::nullopt, std::nullopt, "no section"},
      {"literal", "literal", "literal"},
      {"  padded  ", "  padded  ", "kept untrimmed"},
      {"   ", std::nullopt, "blank"},
      {"\u00a0\u3000\t", std::nullopt, "blank by Unicode white space"},
      {"\u00a0s\u00a0", "\u00a0s\u00a0", "Unicode spaces around a secret are kept"},
      {"$SET", " s3 ", "from the environment"},
      {"$UNSET", std::nullopt, "unset variable"},
      {"$BAD", std::nullopt, "not UTF-8"},
      {"$BLANK", std::nullopt, "blank variable"},
  };
  for (const auto& c : cases) {
    std::optional<config::ProvisioningCfg> section;
    if (c.secret) section = config::ProvisioningCfg{.secret = *c.secret, .token_file = "tf", .principal = "pr"};
    auto guard = provision_guard(section, env);
    // Comparing optionals covers both questions at once: whether a guard exists and which secret
    // it holds.
    EXPECT_EQ(guard ? std::optional<std::string>(guard->secret) : std::nullopt, c.expect) << c.why;
    if (guard) {
      EXPECT_EQ(guard->principal, "pr");
    }
  }
  // These texts are compared in full, so a change of wording in the code has to be made here as
  // well.
  EXPECT_EQ(provision_unset_message("X"),
            "provisioning.secret references $X but it's not set; /v1/getQuorAuthTmpForDemo will NOT be registered");
  EXPECT_EQ(kHttpListening, "ingress listener (HTTP \u2014 no TLS)");
  EXPECT_EQ(kHttpsListening, "ingress listener (HTTPS)");
  EXPECT_EQ(kProvisionEmpty, "provisioning.secret resolved empty; refusing to register an unguarded token endpoint");
  EXPECT_EQ(fmt::format(kLoadCertKeyContext, "c.pem", "k.pem"), "load cert=c.pem key=k.pem");
  EXPECT_EQ(kLoadTlsContext, "load TLS materials");
  EXPECT_EQ(kHttpsServeContext, "ingress listener exited with error");
  EXPECT_EQ(kHttpBindContext, "bind HTTP listener");
  EXPECT_EQ(kHttpServeContext, "HTTP listener exited with error");
}

}  // namespace
}  // namespace zelm::ingress

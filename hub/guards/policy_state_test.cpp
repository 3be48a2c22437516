/*
 * Runs policy documents through merging, compiling and the per-call queries, and checks the
 * answers. Most tests go one way: text is parsed, the global and local documents are merged and
 * compiled, the result is put in a fresh state, and queries are put to that state for made-up
 * callers. The merge and digest tests stop earlier and inspect the merged document or compiled
 * policy directly. Others change a live state, by storing a tier overlay or installing a local
 * document, and then ask again. Each test builds its own state and shares only a constant empty
 * group list, so their order does not matter.
 */
#include "hub/guards/policy_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/blake3.h"
#include "hub/guards/vault_mode_floor.h"

namespace zelm::guards {
namespace {

// A parse failure is recorded without stopping the test, which then goes on with an empty
// document, so later expectations may fail as a consequence of the first one.
PolicyDoc doc_of(std::string_view text) {
  auto doc = parse_policy_doc(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc.value_or(PolicyDoc{});
}

// Follows the order a writer must keep: merge, compile, then publish. The merge reads both
// documents before they are moved into the state, which keeps them beside the enforced policy
// because a later local install merges against the stored global one.
std::shared_ptr<PolicyState> state_of(std::string_view global, std::string_view local = "") {
  PolicyDoc g = doc_of(global);
  PolicyDoc l = doc_of(local);
  auto compiled = compile_policy(build_state(g, l));
  EXPECT_TRUE(compiled.has_value());
  return std::make_shared<PolicyState>(std::move(*compiled), std::move(g), std::move(l));
}

// For callers without groups, so that only the principal's own entry and its own overlay row can
// answer.
const std::vector<std::string> kNoGroups;

TEST(PolicyMerge, LocalOnlyTightens) {
  PolicyDoc merged = build_state(doc_of(R"(
[principals.a]
connectors = ["x", "y"]
deny_patterns = ["b", "a"]
vault_mode = "observe"
vault_bypass_reason = "global"
[principals.keep]
deny_patterns = ["z", "z", "a"]
)"),
                                 doc_of(R"(
[principals.a]
connectors = ["y", "w"]
deny_patterns = ["a"]
vault_mode = "block"
vault_bypass_reason = ""
[principals.extra]
connectors = ["x"]
)"));
  // `extra` exists only in the local document, so it is dropped and two entries remain. For `a`,
  // {x, y} and {y, w} leave {y}, while the patterns b, a and a become a, b.
  ASSERT_EQ(merged.principals.size(), 2u);
  const PrincipalPolicy& a = merged.principals.at("a");
  EXPECT_EQ(a.connectors, NameSet{"y"});
  EXPECT_EQ(a.deny_patterns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.vault_mode, "block");
  EXPECT_EQ(a.vault_bypass_reason, "");
  // Without a local counterpart the entry keeps file order and duplicates.
  EXPECT_EQ(merged.principals.at("keep").deny_patterns, (std::vector<std::string>{"z", "z", "a"}));
}

TEST(PolicyMerge, ModeTable) {
  struct Case {
    std::optional<std::string> global, local, merged;
  };
  // The rows fix the ranking: mask is above block, and block is above observe and off. An unknown
  // word does not displace "off", and a word present on one side only is taken as it is.
  const Case cases[] = {
      {"observe", "block", "block"}, {"mask", "block", "mask"}, {"block", "off", "block"},
      {"off", "weird", "off"},       {std::nullopt, "off", "off"}, {"mask", std::nullopt, "mask"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    PolicyDoc g, l;
    g.principals["p"].vault_mode = c.global;
    l.principals["p"].vault_mode = c.local;
    EXPECT_EQ(build_state(g, l).principals.at("p").vault_mode, c.merged);
  }
}

// A local policy may strengthen the hub's configured vault mode, never
// weaken it; the global policy's own word stands, lower or not.
TEST(PolicyQueries, ALocalPolicyNeverWeakensTheConfiguredVaultMode) {
  using config::VaultMode;
  // An empty `want` means the query yields no word and the caller falls back to the configured
  // mode.
  struct Case {
    std::optional<std::string> global, local;
    VaultMode configured;
    std::optional<std::string> want;
    const char* why;
  };
  // In the first row the merged document says "off", but that word comes from the local side
  // alone, so the query lifts it to the configured "mask". With "observe" set globally and "off"
  // locally, the merge keeps "observe", which stands below the configured mask because the global
  // document chose it.
  const Case cases[] = {
      {std::nullopt, "off", VaultMode::Mask, "mask", "local alone cannot turn the vault off"},
      {std::nullopt, "observe", VaultMode::Block, "block", "local alone cannot lower block"},
      {std::nullopt, "mask", VaultMode::Block, "mask", "local alone may strengthen"},
      {std::nullopt, "off", VaultMode::Off, "off", "off stays off"},
      {std::nullopt, "weird", VaultMode::Block, "block", "an unknown word is no lower mode"},
      {"off", std::nullopt, VaultMode::Mask, "off", "the global word may lower the mode"},
      {"observe", "off", VaultMode::Mask, "observe", "local cannot go below the global word"},
      {"observe", "mask", VaultMode::Block, "mask", "the stricter of both"},
      {std::nullopt, std::nullopt, VaultMode::Mask, std::nullopt, "no word: the configured mode"},
  };
  // The connectors line is written in every case, so a row without a mode tests a missing word
  // rather than an entry with nothing in it. The key is quoted because a bare TOML key cannot hold
  // a colon.
  auto entry = [](const char* key, const std::optional<std::string>& mode) {
    std::string text = fmt::format("[principals.\"{}\"]\nconnectors = [\"x\"]\n", key);
    if (mode) text += fmt::format("vault_mode = \"{}\"\n", *mode);
    return text;
  };
  const std::vector<std::string> groups{"g"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The same words on a principal's own entry and on a group's.
    auto state = state_of(entry("key:p", c.global) + entry("group:g", c.global),
                          entry("key:p", c.local) + entry("group:g", c.local));
    // key:p is answered by its own entry. key:q has none, so the same words must reach it through
    // group g.
    EXPECT_EQ(vault_mode_for(*state, "key:p", kNoGroups, c.configured), c.want);
    EXPECT_EQ(vault_mode_for(*state, "key:q", groups, c.configured), c.want);
  }
  // Among groups, the least word counts once each is raised.
  auto state = state_of(entry("group:a", "observe") + entry("group:b", std::nullopt),
                        entry("group:b", "off"));
  const std::vector<std::string> both{"a", "b"};
  // Each group's word is raised before the least is picked: b's local "off" becomes "mask", a's
  // global "observe" stays, and "observe" wins. Picking first would choose "off" and then raise it
  // to "mask".
  EXPECT_EQ(vault_mode_for(*state, "key:q", both, VaultMode::Mask), "observe");
}

TEST(PolicyQueries, AclThroughOwnEntryGroupsAndOverlay) {
  auto state = state_of(R"(
[principals."key:alice"]
connectors = ["chat"]
[principals."group:eng"]
connectors = ["code", "admin:read"]
[principals."group:"]
connectors = ["empty-group"]
[principals."*"]
connectors = ["star"]
)");
  // The document has no entry for "ops", so a grant found through "eng" shows that the lookup goes
  // on past an unknown group.
  const std::vector<std::string> eng = {"ops", "eng"};
  EXPECT_TRUE(acl_allows(*state, "key:alice", kNoGroups, "chat"));
  EXPECT_FALSE(acl_allows(*state, "key:alice", kNoGroups, "code"));
  EXPECT_TRUE(acl_allows(*state, "key:alice", eng, "code"));
  EXPECT_TRUE(acl_allows(*state, "key:bob", eng, "admin:read"));
  EXPECT_FALSE(acl_allows(*state, "key:bob", eng, "Admin:read"));
  EXPECT_FALSE(acl_allows(*state, "key:bob", kNoGroups, "star"));  // "*" is no wildcard
  EXPECT_TRUE(acl_allows(*state, "key:bob", std::vector<std::string>{""}, "empty-group"));
  EXPECT_FALSE(acl_allows(*state, "key:bob", eng, "empty-group"));

  // Replaces the whole overlay cell and leaves the enforced document alone. The "group:" row is
  // matched against group names, so carol gains ops-tier only when she brings the "ops" group.
  state->tier_overlay.store(make_tier_overlay({{"key:bob", {"tiered"}}, {"group:ops", {"ops-tier"}}}));
  EXPECT_TRUE(acl_allows(*state, "key:bob", kNoGroups, "tiered"));
  EXPECT_TRUE(acl_allows(*state, "key:carol", eng, "ops-tier"));
  EXPECT_FALSE(acl_allows(*state, "key:carol", kNoGroups, "ops-tier"));
}

TEST(PolicyQueries, DenyPatternsOfOwnEntryAndGroups) {
  auto state = state_of(R"(
[principals."key:alice"]
deny_patterns = ["secret\\d+", "(?i)password"]
[principals."group:eng"]
deny_patterns = ["^drop table"]
)");
  EXPECT_TRUE(content_denied(*state, "key:alice", kNoGroups, "the secret42 is"));
  EXPECT_TRUE(content_denied(*state, "key:alice", kNoGroups, "my PassWord"));
  EXPECT_FALSE(content_denied(*state, "key:alice", kNoGroups, "a Secret1"));  // case-sensitive
  EXPECT_FALSE(content_denied(*state, "key:bob", kNoGroups, "secret1"));
  EXPECT_TRUE(content_denied(*state, "key:bob", std::vector<std::string>{"eng"}, "drop table x"));
  // The search is unanchored, yet a pattern's own ^ still ties it to the start of the text.
  EXPECT_FALSE(content_denied(*state, "key:bob", std::vector<std::string>{"eng"}, "x drop table"));
}

TEST(PolicyQueries, DenyPatternsSeeJsonStringsDecoded) {
  auto state = state_of(R"(
[principals."key:alice"]
deny_patterns = ["forbidden-word"]
)");
  struct Case {
    std::string_view body;
    bool denied;
  };
  const Case cases[] = {
      {R"({"prompt":"a forbidden-word"})", true},
      {R"({"prompt":"a forbidden\u002dword"})", true},
      {R"({"prompt":"a \u0066orbidden-word"})", true},
      {R"([{"content":"x"},{"content":"forbidden\u002Dword"}])", true},
      {R"({"prompt":"a forbidden\u002eword"})", false},
      {R"(forbidden\u002dword)", false},  // not JSON: nobody decodes it
  };
  for (const Case& c : cases) EXPECT_EQ(content_denied(*state, "key:alice", kNoGroups, c.body), c.denied) << c.body;
}

TEST(PolicyQueries, PatternFlagsStayWithTheirPattern) {
  // All four patterns are matched as one alternation. Joined without isolation, the leading (?i)
  // would spread to XYZ and "xyz" would be denied.
  auto state = state_of(R"(
[principals."key:a"]
deny_patterns = ["(?i)abc", "XYZ", "^start", "end$"]
)");
  EXPECT_TRUE(content_denied(*state, "key:a", kNoGroups, "ABC"));
  EXPECT_FALSE(content_denied(*state, "key:a", kNoGroups, "xyz"));  // (?i) is the first pattern's alone
  EXPECT_TRUE(content_denied(*state, "key:a", kNoGroups, "start here"));
  EXPECT_FALSE(content_denied(*state, "key:a", kNoGroups, "a start"));
  EXPECT_TRUE(content_denied(*state, "key:a", kNoGroups, "the end"));
  EXPECT_FALSE(content_denied(*state, "key:a", kNoGroups, "end."));
}

TEST(PolicyQueries, ModeAndReasonChosenApart) {
  auto state = state_of(R"(
[principals."key:alice"]
vault_mode = "mask"
[principals."key:empty"]
vault_bypass_reason = ""
[principals."group:a"]
vault_mode = "block"
vault_bypass_reason = "from a"
[principals."group:b"]
vault_mode = "observe"
[principals."group:c"]
vault_mode = "Mask"
)");
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(vault_mode_for(*state, "key:alice", ab), "mask");
  // Alice's entry has a mode but no reason, so her mode is her own while the reason comes from
  // group a.
  EXPECT_EQ(vault_bypass_reason_for(*state, "key:alice", ab), "from a");
  EXPECT_EQ(vault_mode_for(*state, "key:bob", ab), "observe");  // the least strict group wins
  EXPECT_EQ(vault_mode_for(*state, "key:bob", std::vector<std::string>{"b", "c"}), "Mask");  // rank 0
  // "Mask" with a capital is not a known mode. It still ranks below "observe" and is returned as
  // written, but it does not parse, so the configured Block applies.
  EXPECT_EQ(effective_vault_mode(*state, "key:bob", std::vector<std::string>{"b", "c"}, config::VaultMode::Block),
            config::VaultMode::Block);
  EXPECT_EQ(effective_vault_mode(*state, "key:bob", ab, config::VaultMode::Block), config::VaultMode::Observe);
  EXPECT_EQ(vault_bypass_reason_for(*state, "key:empty", ab), "");
  EXPECT_EQ(vault_mode_for(*state, "key:bob", kNoGroups), std::nullopt);
  // Listing a group twice changes nothing.
  EXPECT_EQ(vault_mode_for(*state, "key:bob", std::vector<std::string>{"a", "a"}), "block");
  EXPECT_EQ(principal_count(*state), 5u);
}

TEST(PolicyQueries, EmptyPolicyGrantsOnlyThroughOverlay) {
  auto state = state_of("");
  EXPECT_FALSE(acl_allows(*state, "key:a", kNoGroups, "x"));
  EXPECT_FALSE(content_denied(*state, "key:a", kNoGroups, "anything"));
  EXPECT_EQ(vault_mode_for(*state, "key:a", kNoGroups), std::nullopt);
  EXPECT_EQ(principal_count(*state), 0u);
  // Entries without patterns add nothing to the digest, not even a count, so a policy with no
  // patterns has the hash of zero bytes.
  EXPECT_EQ(state->enforced.load()->deny_digest, crypto::blake3(std::string_view()));
}

// A tier row listing an administrative grant gives it to the connector
// check, never to the document-only check the admin guards make.
TEST(PolicyQueries, OverlayNeverGrantsThroughTheDocumentCheck) {
  auto state = state_of("[principals.\"key:a\"]\nconnectors = [\"x\"]\n");
  state->tier_overlay.store(make_tier_overlay({{"key:a", {"admin:write"}}}));
  EXPECT_TRUE(acl_allows(*state, "key:a", kNoGroups, "admin:write"));
  EXPECT_FALSE(document_allows(*state, "key:a", kNoGroups, "admin:write"));
  // Shows that the refusal above is about where the grant came from, not about a missing entry.
  EXPECT_TRUE(document_allows(*state, "key:a", kNoGroups, "x"));
}

TEST(PolicyCompile, BadPatternNamesTheEntryAndKeepsThePolicy) {
  // The global document must hold key:a too. Otherwise the merge would drop the local entry, the
  // bad pattern would never be compiled, and the install would succeed.
  auto state = state_of("[principals.\"key:a\"]\nconnectors = [\"x\"]\n");
  auto before = state->enforced.load();
  auto failed = install_local_doc(*state, doc_of("[principals.\"key:a\"]\ndeny_patterns = [\"(unclosed\"]\n"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "compile deny_patterns for principal key:a");
  ASSERT_EQ(failed.error().causes().size(), 1u);
  // Compares pointers: the very same policy object must still be in force, not an equal one
  // rebuilt.
  EXPECT_EQ(state->enforced.load(), before);
  EXPECT_TRUE(state->local.load()->principals.empty());
  // Look-around is not in the engine: refused like any bad pattern.
  auto lookahead = compile_policy(doc_of("[principals.g]\ndeny_patterns = [\"a(?=b)\"]\n"));
  ASSERT_FALSE(lookahead.has_value());
  EXPECT_EQ(lookahead.error().message(), "compile deny_patterns for principal g");
}

TEST(PolicyCompile, InstallLocalTightensAndStores) {
  auto state = state_of("[principals.\"key:a\"]\nconnectors = [\"x\", \"y\"]\n");
  ASSERT_TRUE(install_local_doc(*state, doc_of("[principals.\"key:a\"]\nconnectors = [\"y\"]\n")).has_value());
  EXPECT_FALSE(acl_allows(*state, "key:a", kNoGroups, "x"));
  EXPECT_TRUE(acl_allows(*state, "key:a", kNoGroups, "y"));
  // The cell holds the local document as uploaded, not the merged result.
  EXPECT_EQ(state->local.load()->principals.size(), 1u);
}

TEST(PolicyCompile, DigestCoversKeysAndPatterns) {
  // The entries are out of key order on purpose: a must be hashed before b, and c, having no
  // patterns, must leave no trace.
  auto compiled = compile_policy(doc_of(R"(
[principals.b]
deny_patterns = ["p2"]
[principals.a]
deny_patterns = ["p1", "q"]
[principals.c]
connectors = ["x"]
)"));
  ASSERT_TRUE(compiled.has_value());
  crypto::Blake3Hasher h;
  // Writes a number as 8 bytes, lowest first, so 2 becomes 02 followed by seven zero bytes.
  auto len = [&](std::uint64_t n) {
    std::array<std::uint8_t, 8> le{};
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
    h.update(le);
  };
  // For a: key length 1, the key, pattern count 2, then length 2 with "p1" and length 1 with "q".
  // The lengths keep ["p1", "q"] distinct from patterns that merely join to the same text.
  len(1), h.update("a"), len(2), len(2), h.update("p1"), len(1), h.update("q");
  len(1), h.update("b"), len(1), len(2), h.update("p2");
  EXPECT_EQ((*compiled)->deny_digest, h.finalize());
}

}  // namespace
}  // namespace zelm::guards

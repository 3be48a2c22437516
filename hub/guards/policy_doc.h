// hub/guards/policy_doc.h: the policy document and its reader.
//
// A policy document states, per principal and per group, which connectors
// and scope words the caller may use, which request texts are refused (deny
// patterns), and how the personal-data vault treats its calls (the vault
// mode word and the reason logged when that mode is weaker than the
// configured one). The same TOML reader serves the policy files, the pulled
// bundle and the local-policy upload.
//
// Entry keys are a principal id ("key:alice", "oidc:issuer:subject",
// "anonymous") or "group:" plus a group name, compared byte for byte. No key
// is a wildcard or a default.
//
// Values are plain data; the reader is a pure function, safe from any
// thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hub/config/config.h"

namespace zelm::guards {

// Hashing that lets unordered containers keyed by std::string be searched
// with a std::string_view without building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using NameSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// The prefix of a group entry's key.
inline constexpr std::string_view kGroupPrefix = "group:";

// One entry of the document. Every field is optional in the text.
struct PrincipalPolicy {
  // Connector ids and scope words this entry grants; duplicates collapse.
  NameSet connectors;
  // Regular expressions, in document order; compiled by compile_policy().
  std::vector<std::string> deny_patterns;
  // The vault-mode word as written (any text; see parse_vault_mode).
  std::optional<std::string> vault_mode;
  // Free text logged when the applying mode is weaker than the configured.
  std::optional<std::string> vault_bypass_reason;

  friend bool operator==(const PrincipalPolicy&, const PrincipalPolicy&) = default;
};

// The whole document: entry key -> entry. The map has no order.
struct PolicyDoc {
  std::unordered_map<std::string, PrincipalPolicy, StringHash, std::equal_to<>> principals;

  friend bool operator==(const PolicyDoc&, const PolicyDoc&) = default;
};

// Reads a document from UTF-8 TOML text. The top level may hold only
// `principals`, a table of entries; an entry is a table with the keys
// `connectors` (array of strings), `deny_patterns` (array of strings),
// `vault_mode` and `vault_bypass_reason` (strings), or an array giving those
// four in that order (missing trailing elements take their defaults).
// Patterns are not compiled and mode words not checked here.
// Errors (the reader's text, with " at line L column C" when the position is
// known): a TOML syntax error; "unknown field `k`, expected `principals`";
// "unknown field `k`, expected one of `connectors`, `deny_patterns`,
// `vault_mode`, `vault_bypass_reason`"; "invalid type: <found>, expected
// <what>"; "invalid length N, expected struct PrincipalPolicy with 4
// elements". Never a partial document.
[[nodiscard]] std::expected<PolicyDoc, std::string> parse_policy_doc(std::string_view text);

// The vault-mode word of a policy entry, read exactly: "off", "observe",
// "block" and "mask" give their mode; an absent word and every other text
// (also the same words with capitals) give none.
[[nodiscard]] std::optional<config::VaultMode> parse_vault_mode(std::optional<std::string_view> word);

// The strictness rank of a mode word where two entries are compared: "mask"
// 3, "block" 2, "observe" 1, "off" and every unrecognised word 0.
[[nodiscard]] int vault_mode_rank(std::string_view word);

}  // namespace zelm::guards

// hub/guards/grant_check.h: grants that name nothing this deployment has.
//
// A policy entry that grants a name which is neither a known connector nor
// a built-in scope word is most likely a typing error. The start-up lists
// every such grant once, in one warning; nothing is changed or refused.
//
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/guards/policy_state.h"

namespace zelm::guards {

// The scope words that count as known without a connector.
inline constexpr std::array<std::string_view, 8> kScopeWords = {
    "search", "passthrough", "admin:read", "admin:write", "agents:write", "kb:write", "sqlite-vec", "pgvector"};

// "<entry key> -> <name>" for every granted name of `policy` that is not in
// `known_connectors` and not a scope word (exact, case-sensitive), sorted
// bytewise.
[[nodiscard]] std::vector<std::string> unknown_policy_grants(const CompiledPolicy& policy,
                                                             const NameSet& known_connectors);

// The text of the warning that lists them.
inline constexpr std::string_view kUnknownGrantsWarning =
    "policy grants name connectors with no manifest in this deployment (zelm#187). Union policy: cross-cloud "
    "grants are expected; a NAME NOT IN EITHER CLOUD'S INVENTORY IS A TYPO";

// The entry that granted the local administrator before its identity had a
// namespace of its own (its group is now "local:admin"). It now matches
// only a group "admin" that an identity provider sends, so a policy that
// still has it is warned about once at start-up.
inline constexpr std::string_view kFormerAdminGroup = "group:admin";
inline constexpr std::string_view kFormerAdminGroupWarning =
    "policy entry group:admin no longer grants the local administrator, whose group is now local:admin "
    "(entry group:local:admin); it grants only an identity provider's group named admin";

// The names the entry `kFormerAdminGroup` grants, sorted, when `policy` has
// that entry.
[[nodiscard]] std::optional<std::vector<std::string>> former_admin_group_grants(const CompiledPolicy& policy);

}  // namespace zelm::guards

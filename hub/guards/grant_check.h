// hub/guards/grant_check.h: grants that name nothing this deployment has.
//
// A policy entry that grants a name which is neither a known connector nor
// a built-in scope word is most likely a typing error. The start-up lists
// every such grant once, in one warning; nothing is changed or refused.
//
// Pure functions, safe from any thread.
#pragma once

#include <array>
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

}  // namespace zelm::guards

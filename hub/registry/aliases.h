// hub/registry/aliases.h: the routing registry's answers that the request
// path reads on every call: which connector a model alias names, and the
// tier label of a principal's groups.
//
// `AliasMap` is published whole in a Swappable cell of the shared state;
// until the registry installs a snapshot it is empty, and every name is
// its own connector.
//
// Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelm::registry {

// Model alias -> the connector id it names.
using AliasMap = std::map<std::string, std::string, std::less<>>;

// The connector `name` names: the alias's connector, else `name` itself.
[[nodiscard]] std::string resolve_alias(const AliasMap& aliases, std::string_view name);

// The tier label of `groups`: "admin,pro" when they hold both "admin" and
// "pro"; else "admin", "pro" or "free" when they hold that one (in this
// order of preference); else the groups not ending in "_Google", joined by
// ","; none when no group remains.
[[nodiscard]] std::optional<std::string> tier_for_groups(std::span<const std::string> groups);

}  // namespace zelm::registry

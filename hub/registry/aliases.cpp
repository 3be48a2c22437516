/*
 * Answers both lookups by value from the caller's data and keeps no state of its own.
 */
#include "hub/registry/aliases.h"

#include <algorithm>

namespace zelm::registry {

std::string resolve_alias(const AliasMap& aliases, std::string_view name) {
  if (auto it = aliases.find(name); it != aliases.end()) return it->second;
  return std::string(name);
}

std::optional<std::string> tier_for_groups(std::span<const std::string> groups) {
  auto has = [&](std::string_view g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
  const bool admin = has("admin");
  const bool pro = has("pro");
  if (admin && pro) return "admin,pro";
  if (admin) return "admin";
  if (pro) return "pro";
  if (has("free")) return "free";
  std::string joined;
  // Kept apart from joined.empty() because an empty group name still counts: {"", "x"} gives ",x",
  // and {""} gives an empty label rather than none.
  bool any = false;
  for (const auto& g : groups) {
    if (g.ends_with("_Google")) continue;
    if (any) joined += ',';
    joined += g;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

}  // namespace zelm::registry

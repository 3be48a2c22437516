#include "hub/guards/grant_check.h"

#include <algorithm>

namespace zelm::guards {

std::vector<std::string> unknown_policy_grants(const CompiledPolicy& policy, const NameSet& known_connectors) {
  std::vector<std::string> findings;
  for (const auto& [key, entry] : policy.doc.principals) {
    for (const std::string& name : entry.connectors) {
      if (known_connectors.contains(name)) continue;
      if (std::find(kScopeWords.begin(), kScopeWords.end(), name) != kScopeWords.end()) continue;
      findings.push_back(key + " -> " + name);
    }
  }
  // Each entry's names are a set, so a name granted twice by one entry gives
  // one finding; sorting the joined texts orders by key, then name.
  std::sort(findings.begin(), findings.end());
  return findings;
}

std::optional<std::vector<std::string>> former_admin_group_grants(const CompiledPolicy& policy) {
  auto it = policy.doc.principals.find(std::string(kFormerAdminGroup));
  if (it == policy.doc.principals.end()) return std::nullopt;
  std::vector<std::string> names(it->second.connectors.begin(), it->second.connectors.end());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zelm::guards

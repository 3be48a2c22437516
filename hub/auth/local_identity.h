// hub/auth/local_identity.h: the local administrator's identity.
//
// The local administrator (signed in at /admin/login) is the principal
// "local:admin" in the single group "local:admin", so a policy grants it
// through the entry "group:local:admin" (or "local:admin" itself). No other
// credential can produce these names: an API key's principal is "key:" plus
// its name, an identity provider's is "oidc:" plus issuer and subject, and
// groups an identity provider sends that begin with "local:" are dropped
// (`without_local_groups`). So a key named "admin" shares no cache entry,
// ban or usage row with the administrator, and a provider's group "admin"
// gets no grant meant for the administrator.
//
// Pure functions and constants; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelm::auth {

inline constexpr std::string_view kLocalNamespace = "local:";
inline constexpr std::string_view kLocalAdminPrincipal = "local:admin";
inline constexpr std::string_view kLocalAdminGroup = "local:admin";

// `groups` less those in the local namespace, in their order.
[[nodiscard]] inline std::vector<std::string> without_local_groups(std::vector<std::string> groups) {
  std::erase_if(groups, [](const std::string& g) { return g.starts_with(kLocalNamespace); });
  return groups;
}

}  // namespace zelm::auth

// hub/ingress/caller.h: the first two checks of every authenticated route
// that runs outside the model-call pipeline (the scan API, the admin guards,
// the stream route): the credential must authenticate, and the principal
// must not be on the ban list.
//
// Both refusals count `auth_failures` once; a ban is also logged at INFO
// (auth::kBannedRequestDenied, with the principal). What the route then
// answers, and what it audits, stays the route's.
//
// Threads: any io thread, any number at once; nothing here locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/auth/principal.h"
#include "hub/state/hub_state.h"

namespace zelm::installs {
struct InstallContext;
}

namespace zelm::ingress {

enum class CallerRefusal : std::uint8_t {
  Unauthenticated,  // no credential, or one that does not authenticate
  Banned,           // authenticated, but on the ban list
};

// The INFO line of a ban refusal, for a route that names its own (the
// stream route's "stream open denied: principal banned").
struct BanLine {
  std::string_view target;
  std::string_view message;
};

// Authenticates `credential` (as extracted by the route) and checks the ban
// list. A state without an authentication context refuses everyone as
// unauthenticated. `ban_line`: none logs auth::kBannedRequestDenied under
// "zelm_hub::ingress". `install`, when given, receives the principal and its
// e-mail once the credential authenticates, banned or not. REQUIRES:
// `state` and `install` outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, CallerRefusal>>
authenticate_caller(const state::HubState& state, std::optional<std::string> credential,
                    std::optional<BanLine> ban_line = std::nullopt,
                    installs::InstallContext* install = nullptr);

}  // namespace zelm::ingress

#include "hub/ingress/admin_guard.h"

#include <utility>

#include "hub/auth/authenticate.h"
#include "hub/guards/policy_state.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"

namespace zelm::ingress {

std::string_view grant_word(AdminGrant grant) {
  return grant == AdminGrant::Read ? kAdminReadGrant : kAdminWriteGrant;
}

boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, AdminRefusal>> admit_admin(
    const state::HubState& state, std::optional<std::string> credential, AdminGrant grant) {
  auto count_failure = [&state] {
    if (state.metrics) state.metrics->auth_failures.inc();
  };
  if (!state.auth) {
    count_failure();
    co_return std::unexpected(AdminRefusal::Unauthenticated);
  }
  auto principal = co_await auth::authenticate_request(*state.auth, std::move(credential));
  if (!principal) {
    count_failure();
    co_return std::unexpected(AdminRefusal::Unauthenticated);
  }
  // A ban outranks every grant: a banned operator's key stops working at
  // once, whatever the policy still lists for it.
  if (state.blocklist && state.blocklist->is_banned(principal->principal)) {
    count_failure();
    co_return std::unexpected(AdminRefusal::Banned);
  }
  if (!state.policy || !guards::acl_allows(*state.policy, principal->principal, principal->groups, grant_word(grant))) {
    co_return std::unexpected(AdminRefusal::NotGranted);
  }
  co_return std::move(*principal);
}

net::Response admin_refusal_response(AdminRefusal refusal, AdminGrant grant) {
  switch (refusal) {
    case AdminRefusal::Unauthenticated:
      return net::make_response(401, kTextPlain, std::string(kUnauthorizedBody));
    case AdminRefusal::Banned:
      return net::make_response(403, kTextPlain, std::string(kForbiddenBody));
    case AdminRefusal::NotGranted:
      break;
  }
  return net::make_response(403, kTextPlain,
                            std::string(grant == AdminGrant::Read ? kAdminReadForbidden : kAdminWriteForbidden));
}

boost::asio::awaitable<std::expected<void, net::Response>> require_admin_read(const state::HubState& state,
                                                                              const net::Headers& headers) {
  auto admitted = co_await admit_admin(state, client_token(headers), AdminGrant::Read);
  if (!admitted) co_return std::unexpected(admin_refusal_response(admitted.error(), AdminGrant::Read));
  co_return std::expected<void, net::Response>{};
}

boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, net::Response>> require_admin_write(
    const state::HubState& state, const net::Headers& headers) {
  auto admitted = co_await admit_admin(state, client_token(headers), AdminGrant::Write);
  if (!admitted) co_return std::unexpected(admin_refusal_response(admitted.error(), AdminGrant::Write));
  co_return std::move(*admitted);
}

}  // namespace zelm::ingress

/*
 * Decides whether a request may use an administrative route and turns a refusal into a finished
 * HTTP answer. The read and write guards take the token from the headers, pass it to admit_admin
 * and, if refused, wait for the audit step before they build the response. These coroutines keep
 * references to the state and the request across suspension points.
 */
#include "hub/ingress/admin_guard.h"

#include <utility>

#include "hub/audit/records.h"
#include "hub/audit/refusal_events.h"
#include "hub/guards/policy_state.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"

namespace zelm::ingress {

// Any value other than Read yields the write word, so a new AdminGrant value needs its own branch
// here.
std::string_view grant_word(AdminGrant grant) {
  return grant == AdminGrant::Read ? kAdminReadGrant : kAdminWriteGrant;
}

boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, AdminRefusal>> admit_admin(
    const state::HubState& state, std::optional<std::string> credential, AdminGrant grant,
    installs::InstallContext* install) {
  auto principal = co_await authenticate_caller(state, std::move(credential), std::nullopt, install);
  if (!principal) {
    // Only a ban keeps its identity. Other failures to authenticate become one refusal, so the
    // client cannot tell them apart.
    co_return std::unexpected(principal.error() == CallerRefusal::Banned ? AdminRefusal::Banned
                                                                          : AdminRefusal::Unauthenticated);
  }
  // The policy document alone: a registry tier row never makes an administrator.
  if (!state.policy ||
      !guards::document_allows(*state.policy, principal->principal, principal->groups, grant_word(grant))) {
    // Also reached when there is no policy: the null test comes first, so a missing policy is not
    // dereferenced and refuses the caller.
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
      // Leaves the switch for the return below, the only answer that depends on `grant`.
      break;
  }
  return net::make_response(403, kTextPlain,
                            std::string(grant == AdminGrant::Read ? kAdminReadForbidden : kAdminWriteForbidden));
}

boost::asio::awaitable<void> audit_main_refusal(const state::HubState& state, const net::Request& request,
                                                std::string_view surface) {
  if (!state.audit) co_return;
  std::optional<std::string> address;
  // An unknown peer address stays absent instead of being recorded as an empty string.
  if (!request.peer.ip.empty()) address = request.peer.ip;
  co_await audit::append_refusal_wait(state.audit, audit::auth_failure_event(surface, std::move(address)));
}

boost::asio::awaitable<std::expected<void, net::Response>> require_admin_read(const state::HubState& state,
                                                                              const net::Request& request,
                                                                              installs::InstallContext* install,
                                                                              std::string_view surface) {
  auto admitted = co_await admit_admin(state, client_token(request.headers), AdminGrant::Read, install);
  if (!admitted) {
    // Runs for each kind of refusal with the same event, so the reason shows only in the response.
    co_await audit_main_refusal(state, request, surface);
    co_return std::unexpected(admin_refusal_response(admitted.error(), AdminGrant::Read));
  }
  // The principal is dropped here. A read handler that needs it gets it through `install`.
  co_return std::expected<void, net::Response>{};
}

boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, net::Response>> require_admin_write(
    const state::HubState& state, const net::Request& request, installs::InstallContext* install,
    std::string_view surface) {
  auto admitted = co_await admit_admin(state, client_token(request.headers), AdminGrant::Write, install);
  if (!admitted) {
    co_await audit_main_refusal(state, request, surface);
    co_return std::unexpected(admin_refusal_response(admitted.error(), AdminGrant::Write));
  }
  // Unlike the read guard, this one hands the principal to the handler.
  co_return std::move(*admitted);
}

}  // namespace zelm::ingress

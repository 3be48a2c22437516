#include "hub/ingress/caller.h"

#include <utility>

#include "base/log/log.h"
#include "hub/auth/authenticate.h"
#include "hub/auth/blocklist.h"
#include "hub/observability/install_texts.h"

namespace zelm::ingress {

boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, CallerRefusal>> authenticate_caller(
    const state::HubState& state, std::optional<std::string> credential, std::optional<BanLine> ban_line,
    installs::InstallContext* install) {
  auto count_failure = [&state] {
    if (state.metrics) state.metrics->auth_failures.inc();
  };
  if (!state.auth) {
    count_failure();
    co_return std::unexpected(CallerRefusal::Unauthenticated);
  }
  auto principal = co_await auth::authenticate_request(*state.auth, std::move(credential));
  if (!principal) {
    count_failure();
    co_return std::unexpected(CallerRefusal::Unauthenticated);
  }
  if (install != nullptr) install->principal = std::pair{principal->principal, principal->email};
  // A ban outranks everything the principal still holds: its credential
  // stops working at once.
  if (state.blocklist && state.blocklist->is_banned(principal->principal)) {
    count_failure();
    BanLine line = ban_line.value_or(BanLine{"zelm_hub::ingress", auth::kBannedRequestDenied});
    log::info(line.target, line.message, {{"principal", principal->principal}});
    co_return std::unexpected(CallerRefusal::Banned);
  }
  co_return std::move(*principal);
}

}  // namespace zelm::ingress

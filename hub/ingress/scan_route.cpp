#include "hub/ingress/scan_route.h"

#include <utility>

#include "hub/guards/vault/scan_api.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"
#include "hub/ingress/request_info.h"

namespace zelm::ingress {
namespace {

// `state` is a copy owned by the coroutine frame, so it outlives the call.
boost::asio::awaitable<net::Response> scan(state::HubState state, RouteRequest routed) {
  auto text = text_body(routed.request);
  if (!text) co_return std::move(text.error());
  if (!state.vault || !state.auth) co_return not_implemented_response();
  auto principal = co_await authenticate_caller(state, client_token(routed.request.headers), std::nullopt, routed.install);
  if (!principal) {
    co_await audit_main_refusal(state, routed.request, kScanSurface);
    if (principal.error() == CallerRefusal::Banned) {
      co_return net::make_response(403, kTextPlain, std::string(kForbiddenBody));
    }
    co_return net::make_response(401, kTextPlain, std::string(kUnauthorizedBody));
  }
  vault::ScanAnswer answer =
      vault::scan_answer(*state.vault, state.metrics.get(), principal->principal, *text);
  co_return net::make_response(answer.status, kApplicationJson, std::move(answer.body));
}

}  // namespace

Handler scan_handler(state::HubState state) {
  return [state = std::move(state)](RouteRequest routed) { return scan(state, std::move(routed)); };
}

}  // namespace zelm::ingress

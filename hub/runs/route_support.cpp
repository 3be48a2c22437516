/*
 * Turns request headers and path captures into either a usable value or a finished refusal, which
 * the route handlers send back as it is. writer builds on caller: authentication comes first and
 * the grant is tested only for an accepted principal. The small answer builders fix the content
 * type and the shape of error bodies.
 */
#include "hub/runs/route_support.h"

#include "base/json/json.h"
#include "hub/guards/policy_state.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/infer_routes.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"

namespace zelm::agents::routing {

namespace asio = boost::asio;
using ingress::RouteRequest;
using net::Response;

namespace {

// Without a policy in the state nobody holds a grant, so the write routes refuse everyone instead
// of opening up.
bool holds(const state::HubState& state, const auth::AuthenticatedPrincipal& who, std::string_view grant) {
  return state.policy != nullptr && guards::acl_allows(*state.policy, who.principal, who.groups, grant);
}

}  // namespace

// Sends text/plain even when the body is JSON from error_body, as the refusals built here do;
// json_answer is for bodies that must be labelled as JSON.
Response plain(unsigned status, std::string body) { return net::make_response(status, ingress::kTextPlain, std::move(body)); }
Response json_answer(unsigned status, std::string body) {
  return net::make_response(status, ingress::kApplicationJson, std::move(body));
}

std::string error_body(std::string_view code, std::string_view message) {
  std::string out = "{\"error\":";
  json::append_quoted(out, code);
  out += ",\"message\":";
  json::append_quoted(out, message);
  out += '}';
  return out;
}

Response forbidden_for(std::string_view grant) {
  return plain(403, error_body("forbidden", "principal not authorized for " + std::string(grant)));
}

// The authenticated, unbanned caller, or the refusal.
asio::awaitable<std::expected<auth::AuthenticatedPrincipal, Response>> caller(const state::HubState& state,
                                                                            const net::Headers& headers,
                                                                            installs::InstallContext* install) {
  std::optional<std::string> credential = ingress::client_token(headers);
  auto who = co_await ingress::authenticate_caller(state, std::move(credential), std::nullopt, install);
  // Banned is the only refusal told apart; each other reason gives the same 401, so the client
  // does not learn which it was.
  if (!who) {
    co_return std::unexpected(who.error() == ingress::CallerRefusal::Banned
                                  ? plain(403, std::string(ingress::kForbiddenBody))
                                  : plain(401, std::string(ingress::kUnauthorizedBody)));
  }
  co_return std::move(*who);
}

// A writer's caller with the grant, or the refusal.
asio::awaitable<std::expected<auth::AuthenticatedPrincipal, Response>> writer(const state::HubState& state,
                                                                            const net::Headers& headers,
                                                                            std::string_view grant,
                                                                            installs::InstallContext* install) {
  auto who = co_await caller(state, headers, install);
  // A refusal from caller passes through unchanged: who is tested first, because reading the
  // principal of a failed result would be undefined.
  if (who && !holds(state, *who, grant)) co_return std::unexpected(forbidden_for(grant));
  co_return who;
}

// The decoded path id; none when the route has no such capture.
std::expected<std::optional<std::string>, Response> path_id(const RouteRequest& routed, std::string_view name) {
  auto found = routed.captures.find(name);
  // No capture is a normal result, not an error: a create route has no id in its path and takes it
  // from the body.
  if (found == routed.captures.end()) return std::optional<std::string>{};
  auto decoded = ingress::decode_path_segment(found->second);
  if (!decoded) return std::unexpected(ingress::invalid_url_response());
  return std::optional<std::string>(std::move(*decoded));
}

}  // namespace zelm::agents::routing

// hub/runs/route_support.h: the steps the agent, knowledge-base and
// bundle routes share: the caller check (authenticated, not banned), the
// grant check, the decoded path id, the plain-text and JSON answers and the
// {"error","message"} body.
//
// Threads: pure helpers and coroutines over a state the caller keeps alive.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "hub/auth/principal.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/runtime/run_blocking.h"
#include "net/server/http.h"

namespace zelm::agents::routing {

[[nodiscard]] net::Response plain(unsigned status, std::string body);
[[nodiscard]] net::Response json_answer(unsigned status, std::string body);
// {"error":<code>,"message":<message>}, both quoted.
[[nodiscard]] std::string error_body(std::string_view code, std::string_view message);
// 403 {"error":"forbidden","message":"principal not authorized for <grant>"}.
[[nodiscard]] net::Response forbidden_for(std::string_view grant);

// The authenticated, unbanned caller, or the refusal (401 "unauthorized\n",
// a banned principal 403 "forbidden\n"). `install`: the request's install
// context (ingress/router.h), which receives the principal.
[[nodiscard]] boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, net::Response>> caller(
    const state::HubState& state, const net::Headers& headers, installs::InstallContext* install = nullptr);
// The caller holding `grant`, or the refusal.
[[nodiscard]] boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, net::Response>> writer(
    const state::HubState& state, const net::Headers& headers, std::string_view grant,
    installs::InstallContext* install = nullptr);

// The decoded path id; none when the route has no such capture; 400
// "Invalid URL: ..." when it is not UTF-8 once decoded.
[[nodiscard]] std::expected<std::optional<std::string>, net::Response> path_id(const ingress::RouteRequest& routed,
                                                                              std::string_view name);

// Runs store work on the blocking pool (inline in a state without one).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(const state::HubState& state, F job) {
  if (state.blocking == nullptr) co_return job();
  co_return co_await runtime::run_blocking(*state.blocking, std::move(job));
}

}  // namespace zelm::agents::routing

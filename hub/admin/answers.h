// hub/admin/answers.h: the answers and audit steps that every administrative
// handler shares, on both listeners.
//
// JSON answers of the admin listener carry "application/json;
// charset=utf-8", plain-text ones "text/plain; charset=utf-8" and end in a
// newline. A change is audit-first: attempt() appends "<action>.attempt"
// before anything is touched, and the caller refuses the change when it
// fails; after the change, succeeded() appends "<action>.success" (a
// failure there is only logged, WARN "post-success audit failed") and
// failed() appends "<action>.failure" (a failure there is dropped).
//
// Threads: any io thread; the audit steps await the chain's commit.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "hub/audit/audit_log.h"
#include "hub/auth/principal.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/runtime/run_blocking.h"
#include "net/server/http.h"

namespace zelm::admin {

inline constexpr std::string_view kLogTarget = "zelm_hub::admin";
inline constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";
inline constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kPostSuccessAuditFailed = "post-success audit failed";
inline constexpr std::string_view kSerializeFailedLog = "admin json serialize failed";
inline constexpr std::string_view kSerializeFailedBody = "serialize failed\n";
// The refused attempt of a QoS push or a local policy upload.
inline constexpr std::string_view kPushRefused = "audit unavailable; push refused\n";

// 200 with `compact` (already compact JSON text) as application/json;
// charset=utf-8.
[[nodiscard]] net::Response json_response(std::string compact);
[[nodiscard]] net::Response json_response(const json::Value& value);
// `status` with `body` as text/plain; charset=utf-8.
[[nodiscard]] net::Response text_response(unsigned status, std::string body);

// Appends "<action>.attempt <detail>" for `actor`; the append's outcome.
// A state without an audit chain refuses (every change is audit-first).
[[nodiscard]] boost::asio::awaitable<audit::AppendResult> attempt(const state::HubState& state,
                                                                  const auth::AuthenticatedPrincipal& actor,
                                                                  std::string_view action, std::string detail);
// Appends "<action>.success <detail>"; a failure is logged at WARN.
[[nodiscard]] boost::asio::awaitable<void> succeeded(const state::HubState& state,
                                                     const auth::AuthenticatedPrincipal& actor,
                                                     std::string_view action, std::string detail);
// Appends "<action>.failure <detail>"; a failure is dropped.
[[nodiscard]] boost::asio::awaitable<void> failed(const state::HubState& state,
                                                  const auth::AuthenticatedPrincipal& actor, std::string_view action,
                                                  std::string detail);
// Appends `action` itself (a read that is recorded after the fact); the
// outcome, for the caller to log.
[[nodiscard]] boost::asio::awaitable<audit::AppendResult> record(const state::HubState& state,
                                                                 const auth::AuthenticatedPrincipal& actor,
                                                                 std::string_view action, std::string detail);

// `fn()` on the state's blocking pool (inline without one, in tests).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(const state::HubState& state, F fn) {
  if (state.blocking == nullptr) co_return fn();
  co_return co_await runtime::run_blocking(*state.blocking, std::move(fn));
}

// The path capture `name`, percent-decoded; a capture that is not UTF-8
// after decoding gives the framework's 400 "Invalid URL: ...".
[[nodiscard]] std::expected<std::string, net::Response> path_capture(const ingress::RouteRequest& routed,
                                                                     std::string_view name);

// The debug text of an optional string: None, or
// Some("...") with `"` and `\` escaped and control characters as \n, \r,
// \t, \0 or \u{XX}.
[[nodiscard]] std::string debug_optional(const std::optional<std::string>& text);

}  // namespace zelm::admin

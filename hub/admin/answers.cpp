/*
 * Builds the answers of the administrative handlers and writes the audit records around a change.
 * The audit steps all go through one append helper and differ in the suffix they give the action
 * and in what happens to the outcome: it is returned, logged or dropped. A handler awaits the
 * attempt before the change and one of the two closing steps after it. Nothing here keeps state;
 * the audit chain comes from the hub state passed in.
 */
#include "hub/admin/answers.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/audit/async_append.h"
#include "hub/ingress/infer_routes.h"
#include "hub/ingress/outcome.h"

namespace zelm::admin {

net::Response json_response(std::string compact) { return net::make_response(200, kJsonUtf8, std::move(compact)); }

net::Response json_response(const json::Value& value) { return json_response(json::to_string(value)); }

net::Response text_response(unsigned status, std::string body) {
  return net::make_response(status, kTextUtf8, std::move(body));
}

namespace {

boost::asio::awaitable<audit::AppendResult> append(const state::HubState& state,
                                                   const auth::AuthenticatedPrincipal& actor, std::string action,
                                                   std::string detail) {
  // A missing chain is reported as an error and not skipped, so attempt fails and the caller
  // refuses the change.
  if (!state.audit) {
    co_return std::unexpected(audit::AuditError(audit::AuditErrorCode::Closed, std::string(audit::kAuditInsertFailed)));
  }
  co_return co_await audit::append_admin_mutation(*state.audit, actor.principal, std::move(action), std::move(detail));
}

}  // namespace

// The coroutine starts only when awaited and holds the state, the actor and the action by
// reference or view, so these must live until it completes; the detail is its own copy. The same
// holds for the three steps below.
boost::asio::awaitable<audit::AppendResult> attempt(const state::HubState& state,
                                                    const auth::AuthenticatedPrincipal& actor,
                                                    std::string_view action, std::string detail) {
  co_return co_await append(state, actor, fmt::format("{}.attempt", action), std::move(detail));
}

boost::asio::awaitable<void> succeeded(const state::HubState& state, const auth::AuthenticatedPrincipal& actor,
                                       std::string_view action, std::string detail) {
  auto done = co_await append(state, actor, fmt::format("{}.success", action), std::move(detail));
  // The change has already been made, so the error cannot stop it and is not passed on to the
  // caller.
  if (!done) log::warn(kLogTarget, kPostSuccessAuditFailed, {{"error", done.error().one_line()}});
}

boost::asio::awaitable<void> failed(const state::HubState& state, const auth::AuthenticatedPrincipal& actor,
                                    std::string_view action, std::string detail) {
  // The change did not happen; its attempt record already says so much as
  // the chain can, so a lost failure record is not worth a log line.
  (void)co_await append(state, actor, fmt::format("{}.failure", action), std::move(detail));
}

boost::asio::awaitable<audit::AppendResult> record(const state::HubState& state,
                                                   const auth::AuthenticatedPrincipal& actor, std::string_view action,
                                                   std::string detail) {
  co_return co_await append(state, actor, std::string(action), std::move(detail));
}

std::expected<std::string, net::Response> path_capture(const ingress::RouteRequest& routed, std::string_view name) {
  auto it = routed.captures.find(name);
  // A name the route did not capture is treated like an empty capture and goes through the same
  // decoding.
  std::string_view raw = it == routed.captures.end() ? std::string_view{} : std::string_view(it->second);
  auto decoded = ingress::decode_path_segment(raw);
  if (!decoded) {
    return std::unexpected(net::make_response(
        400, ingress::kTextPlain, std::string(ingress::kInvalidUrlPrefix) + std::string(ingress::kSegmentNotUtf8)));
  }
  return std::move(*decoded);
}

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  // Reading bytes as unsigned matters: with a signed char, the bytes of a multi-byte UTF-8
  // character would be negative, fall below 0x20 and be escaped. As it is, they are copied
  // unchanged.
  for (unsigned char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace zelm::admin

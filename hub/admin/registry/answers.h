// hub/admin/registry/answers.h: what every route of the registry and
// secrets admin API shares: JSON answers, the answers of store and secret
// errors, the If-Match precondition, the id rule, query flags, and the
// audit-first wrapper of every change.
//
// Answers are JSON with Content-Type "application/json; charset=utf-8",
// compact, object members in byte order of their names. Errors read
// {"error": <code>, "message": <text>} plus the members some codes add.
//
// run_audited: appends "<action>.attempt <detail>" before the change runs;
// when that append fails the change does not run and the answer is 500
// "audit_unavailable". After the change it appends "<action>.success" or
// "<action>.refused" with {"detail", "result" (when the change gave one),
// "status"}; a failure there is logged at WARN and the answer stands. A
// change whose write committed counts as done even when a later step of it
// failed: it reports success with the failure in its result, and its
// answer is the failure's.
//
// Threads: pure functions, apart from run_audited (a coroutine on any io
// thread that awaits the audit chain's commits).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "hub/auth/principal.h"
#include "hub/registry/snapshot.h"
#include "hub/registry/store.h"
#include "hub/secrets/secret_error.h"
#include "hub/state/hub_state.h"
#include "net/server/http.h"

namespace zelm::registry::admin {

inline constexpr std::string_view kLogTarget = "zelm_hub::registry::admin";
inline constexpr std::uint64_t kBodyLimit = 2'097'152;

inline constexpr std::string_view kIfMatchRequired =
    "If-Match: <version> header is required on PUT";
inline constexpr std::string_view kIfMatchNotInteger = "If-Match must be an integer version, got ";
inline constexpr std::string_view kIdLength = "id must be 1..=128 bytes";
inline constexpr std::string_view kAuditUnavailable = "audit unavailable; mutation refused";
inline constexpr std::string_view kAuditFirstFailed = "audit-first failed; refusing mutation";
inline constexpr std::string_view kPostMutationAuditFailed = "post-mutation audit failed";
inline constexpr std::string_view kStoreFailure = "registry store failure";
inline constexpr std::string_view kSecretStoreFailure = "secret store failure";

// `value` written compact with sorted keys, with `status`.
[[nodiscard]] net::Response json_response(unsigned status, const json::Value& value);
// {"error": code, "message": message}.
[[nodiscard]] net::Response json_error(unsigned status, std::string_view code,
                                       std::string_view message);

// Exists 409 "exists", NotFound 404 "not_found", VersionConflict 409
// "version_conflict" (+ current_version), Referenced 409 "referenced" (+
// referenced_by), Store 500 "store" "registry store failure" (the cause is
// logged at ERROR, never shown).
[[nodiscard]] net::Response store_error_response(const RegistryError& error);
// Invalid 400 "invalid", NoProvider 400 "no_provider", Unsupported 405
// "unsupported", NotFound 404 "not_found", SoftDeleted 409 "soft_deleted"
// (+ hint, name, purge_after), Refused 409 "<op>_refused", Backend 502
// "store" (logged at ERROR "secret store failure").
[[nodiscard]] net::Response secret_error_response(const secrets::SecretError& error);

// The first If-Match value as an unsigned 64-bit version: blanks trimmed,
// every leading and trailing '"' dropped, an optional '+', digits only.
[[nodiscard]] std::expected<std::uint64_t, net::Response> parse_if_match(
    const net::Headers& headers);

// 1..=128 bytes of [A-Za-z0-9._:-]; otherwise the message.
[[nodiscard]] std::optional<std::string> validate_id(std::string_view id);

// The boolean query flag `name`: exactly "true" or "false", absent false,
// given twice refused; other keys ignored. The error is the framework's
// message, for ingress::query_refusal.
[[nodiscard]] std::expected<bool, std::string> query_flag(std::string_view query,
                                                          std::string_view name);

// {"counts": ..., "version": ...}.
[[nodiscard]] json::Value snapshot_summary_json(const SnapshotSummary& summary);

// Milliseconds since the Unix epoch (0 before it).
[[nodiscard]] std::uint64_t now_ms();

// How a change ended: its answer, whether it succeeded (or committed), and
// the result value for the outcome record.
struct ChangeOutcome {
  net::Response answer;
  bool success = false;
  std::optional<json::Value> result = std::nullopt;
};
[[nodiscard]] ChangeOutcome refused(net::Response answer);

using Change = std::function<boost::asio::awaitable<ChangeOutcome>()>;

// REQUIRES: `state`, `actor` and `detail` outlive the call.
[[nodiscard]] boost::asio::awaitable<net::Response> run_audited(
    const state::HubState& state, const auth::AuthenticatedPrincipal& actor,
    std::string_view action, const json::Value& detail, Change change);

}  // namespace zelm::registry::admin

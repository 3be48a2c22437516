// hub/admin/policy_upload.h: POST /admin/policy/local, the local policy
// document replaced at run time on the admin listener.
//
// After the gate ("admin.policy.local", admin:write) the body (at most
// 262,144 bytes) must be UTF-8 TOML that reads as a policy document. Then,
// holding the local-policy push lock from the attempt record to the
// outcome record:
//   1. "admin.policy.local.attempt principals=N persisted_target=None|Some(\"…\")";
//   2. the merged policy is compiled; a document that does not compile
//      answers 500 "swap failed: <error and causes>\n" after the failure
//      record "swap_error=<error>", and the file is not touched, so a
//      rejected document is never loaded at the next start either;
//   3. with a `policy.local_file`, the body is written byte for byte to the
//      sibling "<name>.tmp" (created exclusively: an overlapping push or a
//      stale temporary fails the push), synced and renamed over the file;
//      a failed write, sync or rename removes the temporary and answers 500
//      "persist failed: <os error>\n" after the failure record
//      "persist_error=<os error>";
//   4. the document is installed as the local policy, so the file and the
//      policy in force hold the same document;
//   5. "admin.policy.local.success persisted=B merged_principals=N", and
//      {"persisted":B,"principals_in_merged":N}.
// Refusals before the attempt: 413 "local policy body exceeds 256 KiB\n",
// 400 "body must be UTF-8 TOML\n", 400 "toml parse error: <message>\n".
//
// Threads: any io thread; the file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/admin/routes.h"

namespace zelm::admin {

inline constexpr std::uint64_t kPolicyBodyLimit = 262'144;
inline constexpr std::string_view kPolicyBodyTooLarge = "local policy body exceeds 256 KiB\n";
inline constexpr std::string_view kPolicyNotUtf8 = "body must be UTF-8 TOML\n";
inline constexpr std::string_view kTomlParsePrefix = "toml parse error: ";
inline constexpr std::string_view kPersistFailedPrefix = "persist failed: ";
inline constexpr std::string_view kSwapFailedPrefix = "swap failed: ";
inline constexpr std::string_view kDefaultPolicyFileName = "policy-local.toml";

// The temporary sibling of `target`: its file name plus ".tmp", or
// kDefaultPolicyFileName plus ".tmp" when it has none that is UTF-8.
[[nodiscard]] std::string policy_temp_path(const std::string& target);

// Writes `text` to `target` through its temporary sibling (see step 3).
// Error: the operating system's text ("File exists (os error 17)").
[[nodiscard]] std::expected<void, std::string> persist_policy(const std::string& target, std::string_view text);

[[nodiscard]] boost::asio::awaitable<net::Response> upload_local_policy(state::HubState state,
                                                                        ingress::RouteRequest routed, Gate gate);

}  // namespace zelm::admin

// hub/ingress/unconfigured.h: the main listener's answers for features that
// are off or not configured, and the demo provisioning token route.
//
//   local_admin_off        404 "not found\n": GET and POST /admin/login and
//                          POST /admin/password while [local_admin] is off;
//                          the body is never read
//   models_dir_unset       501 "models_dir not configured\n": the model,
//                          job, backend-restart and telemetry routes while
//                          paths.models_dir is unset, before anything else
//   provision_token        GET /v1/getQuorAuthTmpForDemo: 401
//                          "unauthorized\n" unless the x-quor-provision-secret
//                          header equals the guard's secret (compared as
//                          BLAKE3 digests), 503 "token unavailable\n" when the
//                          token file is unreadable, not UTF-8 or blank, else
//                          200 {"principal":...,"token":...} (no-store)
//
// Threads: any io thread; provision_token reads its file on the blocking
// pool (inline when the pool is null, for tests).
#pragma once

#include <string_view>

#include "hub/ingress/router.h"
#include "hub/ingress/routes.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::ingress {

inline constexpr std::string_view kModelsDirUnsetBody = "models_dir not configured\n";
inline constexpr std::string_view kTokenUnavailableBody = "token unavailable\n";
inline constexpr std::string_view kTokenUnreadable = "provision: token file unreadable";
inline constexpr std::string_view kProvisionSecretHeader = "x-quor-provision-secret";
// A token file is a short text; anything larger is not one.
inline constexpr std::uint64_t kMaxTokenFileBytes = 64 * 1024;

[[nodiscard]] boost::asio::awaitable<net::Response> local_admin_off(RouteRequest request);
[[nodiscard]] boost::asio::awaitable<net::Response> models_dir_unset(RouteRequest request);
[[nodiscard]] Handler provision_token(ProvisionGuard guard, runtime::BlockingPool* pool);

}  // namespace zelm::ingress

// hub/admin/cache.h: the response cache's statistics, purge and settings
// reload on the admin listener. The cache's own functions do the work
// (hub/cache/cache_admin.h); these handlers add the gate, the
// body checks and the audit records, each for the principal that passed
// the gate.
//
//   GET  /admin/cache/stats  the statistics object; records
//                            "admin.cache.stats entries=N bytes=M" after
//                            the read (a failed record only logs WARN
//                            "cache stats audit failed")
//   POST /admin/cache/clear  optional body {"connector","model","principal"}
//                            (strings or null; others ignored); an empty
//                            body removes everything; audit-first
//                            ("admin.cache.clear", detail with each filter
//                            as None or Some("…")); answers {"purged":N}
//   POST /admin/cache        a whole `cache` document (at most 262144
//                            bytes, else 413 "cache config body exceeds
//                            256 KiB\n"); audit-first ("admin.cache.reload",
//                            "enabled=B rules=N") and serialised with other
//                            reloads; answers {"enabled","rules",
//                            "injection_rules"}
// A body that does not read answers 400 "json parse error: <message>\n";
// a refused attempt record 500 "audit unavailable; clear refused\n" or
// "audit unavailable; reload refused\n", with nothing changed.
//
// Threads: any io thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/admin/routes.h"

namespace zelm::admin {

inline constexpr std::uint64_t kCacheBodyLimit = 262'144;
inline constexpr std::string_view kCacheBodyTooLarge = "cache config body exceeds 256 KiB\n";
inline constexpr std::string_view kClearRefused = "audit unavailable; clear refused\n";
inline constexpr std::string_view kReloadRefused = "audit unavailable; reload refused\n";
inline constexpr std::string_view kStatsAuditFailed = "cache stats audit failed";

[[nodiscard]] boost::asio::awaitable<net::Response> cache_stats(state::HubState state, ingress::RouteRequest routed,
                                                                Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> cache_clear(state::HubState state, ingress::RouteRequest routed,
                                                                Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> cache_reload(state::HubState state, ingress::RouteRequest routed,
                                                                 Gate gate);

}  // namespace zelm::admin

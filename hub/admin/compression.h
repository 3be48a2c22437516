// hub/admin/compression.h: the transport-compression counters and the
// settings reload on the admin listener; the compression state's own
// functions (hub/compression/stats.h) do the work.
//
//   GET  /admin/compression/stats  the counters with the live settings'
//                                  switch and algorithms
//   POST /admin/compression        a whole `compression` document (at most
//                                  65536 bytes, else 413 "compression config
//                                  exceeds 64 KiB\n"); 400 "config parse
//                                  error: <message>\n" for one that does not
//                                  read; then audit-first
//                                  ("admin.compression.reload", detail
//                                  "enabled=B"), the checks (400 "invalid
//                                  config: <message>\n" with a ".failure"
//                                  record "error=<message>"), the swap, INFO
//                                  "compression config reloaded" (old, new)
//                                  and the success record "old=[…] new=[…]";
//                                  answers the live settings
// Reloads are serialised from the attempt record to the outcome record.
//
// Threads: any io thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/admin/routes.h"

namespace zelm::admin {

inline constexpr std::uint64_t kCompressionBodyLimit = 65'536;
inline constexpr std::string_view kCompressionBodyTooLarge = "compression config exceeds 64 KiB\n";
inline constexpr std::string_view kCompressionReloaded = "compression config reloaded";

[[nodiscard]] boost::asio::awaitable<net::Response> compression_stats(state::HubState state,
                                                                      ingress::RouteRequest routed, Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> compression_reload(state::HubState state,
                                                                       ingress::RouteRequest routed, Gate gate);

}  // namespace zelm::admin

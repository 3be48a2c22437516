// hub/admin/hosts.h: the fleet hosts view, GET /admin/hosts on the main
// listener (admin:read).
//
// 200 "application/json", every object's members in ascending byte order:
//   {"federated":[{"events":…,"hub_id":…,"segments":…},…],   by hub id
//    "fleet":[<every host registry row, live and stale>],       by hub id
//    "fleet_summary":{"active":…,"builds":[{"build_sha":…,"hosts":…},…],
//                     "inflight_total":…,"stale":…,"version_skew":…},
//    "local":{"build":{"sha":…},"chain_epoch":…|null,"chain_mirrored":…,
//             "events":…,"hub_id":…|null,"uptime_seconds":…},
//    "now":<wall seconds>,"stale_secs":45}
// A row is live while its heartbeat is at most 45 s old (all rows are when
// the clock reads before 1970). `builds` counts live rows per build, most
// hosts first, then by build in byte order; `version_skew` is two builds or
// more. The federated counts are read first, on the blocking pool: their
// failure answers 500 "hosts read failed\n" (ERROR "federated hub
// enumeration failed", or "hosts task panicked" when the task itself did
// not complete) and the host registry is then not read. A host registry
// that cannot be read gives an empty fleet and the zero summary (WARN "host
// registry read failed"); without one the fleet is empty too.
//
// The view reads only (the registry read may itself reap old rows).
//
// Threads: any io thread.
#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/time/clock.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::admin {

inline constexpr std::string_view kHostsReadFailed = "hosts read failed\n";

// The view after the guard; the error is the 500 answer. REQUIRES: `state`
// and `clock` outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, net::Response>> hosts_view(
    const state::HubState& state, const time::Clock& clock);

[[nodiscard]] ingress::Handler main_admin_hosts(state::HubState state);

}  // namespace zelm::admin

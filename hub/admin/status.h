// hub/admin/status.h: the status report, GET /admin/status on the main
// listener (admin:read).
//
// One JSON snapshot computed afresh per request, 200 "application/json",
// every object's members in ascending byte order:
//   {"build":{"sha":…,"time":…},"egress":{"allow_hosts_count":…},
//    "hub_id":…|null,"overall":…,"subsystems":{"agents":…,"audit_chain":…,
//    "bundles":…,"connectors":…,"knowledge_bases":…,"search":…,"vault":…},
//    "uptime_seconds":…}
// `audit_chain` tells the local chain (events, epoch, ephemeral flag), its
// durable mirror (store name, MirrorStats snapshot, registration state) and,
// with a trace store, the chain registry: the highest epoch, the chain this
// one followed (`prev_chain`) and how it came to be (`restart_kind`:
// "first", "same_build_restart" or "new_build"). `vault.status` and
// `overall` are "healthy" while the PII analyzer answers, else "degraded"
// with at least one tier-one rule, else "down".
//
// Every source that fails is reported inside the body; only the guard and a
// scanner breaker that cannot be read end the request otherwise (500, the
// breaker's error). The report reads only: no audit record, no state kept.
// Views of subsystems not in this build read empty (state::SubsystemViews).
//
// The analyzer probe: POST <analyzer_url>/analyze {"language":"en",
// "text":"hi"}; any answer 200..499 is reachable, 500 or more is not; no
// answer at all (refused, time-out, transport error) falls back to GET
// <analyzer_url>/, reachable on 200..499. Each request is bounded by 500 ms,
// goes directly (never through an environment proxy) and its body is never
// read. Trailing "/" of the base address are dropped before the paths are
// appended.
//
// Threads: any io thread; the host registry and bundle reads run on the
// blocking pool, each request sends its own probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/time/clock.h"
#include "hub/audit/trace_store.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::admin {

inline constexpr std::uint64_t kHostLiveSecs = 45;
inline constexpr std::uint64_t kChainListLimit = 64;
inline constexpr std::string_view kNoTraceStoreNote =
    "no durable trace store configured: the epoch is local to this node's audit file and resets to 1 if the file is "
    "deleted";
inline constexpr std::string_view kRestartKindNote =
    "host registry unreadable: cannot tell a live sibling from a replaced chain, so restart_kind is omitted";
inline constexpr std::string_view kHostRegistryReadFailed = "host registry read failed; trace coverage omits fleet size";

// A host counts as live while its heartbeat is at most 45 s old (a
// heartbeat from the future counts as 0 s old).
[[nodiscard]] bool host_live(std::uint64_t now_secs, std::uint64_t last_seen_unix);
// Wall-clock whole seconds since 1970; 0 before it.
[[nodiscard]] std::uint64_t wall_secs(const time::Clock& clock);
// Whole seconds since the state's start instant; 0 if the clock reads earlier.
[[nodiscard]] std::uint64_t uptime_secs(const state::HubState& state, const time::Clock& clock);
// Events appended to the local chain (next seq - 1, floored at 0).
[[nodiscard]] std::uint64_t chain_events(const state::HubState& state);

struct LiveSibling {
  std::string hub_id;
  std::uint64_t epoch = 0;
};

// The chain this one (`epoch`) followed: of the rows below `epoch` that
// have ended or that no live sibling reports, the highest epoch, the last
// in listing order among equals; none without a candidate. Another hub's
// chain may be the answer (the task this one replaced).
[[nodiscard]] std::optional<audit::ChainRow> previous_chain(const std::vector<audit::ChainRow>& rows,
                                                            std::uint64_t epoch,
                                                            const std::vector<LiveSibling>& live);

// Whether the analyzer at `base_url` answers (see the file comment).
[[nodiscard]] boost::asio::awaitable<bool> probe_analyzer(std::string base_url);

// The report after the guard; the error is the answer that ends the
// request. REQUIRES: `state` and `clock` outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, net::Response>> status_report(
    const state::HubState& state, const time::Clock& clock);

// A read-only view of the main listener: admin:read, then `view`, answered
// 200 "application/json" with every object's members in byte order.
using ReadView = boost::asio::awaitable<std::expected<json::Value, net::Response>> (*)(const state::HubState&,
                                                                                      const time::Clock&);
[[nodiscard]] ingress::Handler sorted_view_handler(state::HubState state, ReadView view);

[[nodiscard]] ingress::Handler main_admin_status(state::HubState state);

}  // namespace zelm::admin

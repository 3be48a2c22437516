#include "hub/admin/hosts.h"

#include <algorithm>
#include <map>

#include "base/build_info/build_info.h"
#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/admin/status.h"
#include "hub/audit/reads.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kIngressTarget = "zelm_hub::ingress";
constexpr std::string_view kEnumerationFailed = "federated hub enumeration failed";
constexpr std::string_view kTaskPanicked = "hosts task panicked";
constexpr std::string_view kRegistryReadFailed = "host registry read failed";

using Counts = audit::AuditResult<std::vector<audit::FederatedHub>>;

// The federated counts on the blocking pool; a task that did not complete
// (it threw) is told apart from one that answered an error.
asio::awaitable<std::expected<Counts, std::string>> federated_counts(const state::HubState& state) {
  auto job = [log = state.audit]() -> Counts {
    if (!log) return std::vector<audit::FederatedHub>{};
    return audit::enumerate_federated_hubs(*log->store());
  };
  std::string thrown;
  try {
    co_return co_await on_blocking_pool(state, std::move(job));
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  co_return std::unexpected(std::move(thrown));
}

json::Value host_object(const state::HostBeat& h) {
  json::Object o;
  o.emplace_back("hub_id", h.hub_id);
  o.emplace_back("build_sha", h.build_sha);
  o.emplace_back("uptime_secs", h.uptime_secs);
  o.emplace_back("last_seen_unix", h.last_seen_unix);
  o.emplace_back("inflight", h.inflight);
  o.emplace_back("rss_bytes", h.rss_bytes);
  o.emplace_back("cpu_seconds", h.cpu_seconds);
  o.emplace_back("audit_events", h.audit_events);
  o.emplace_back("chain_epoch", h.chain_epoch);
  o.emplace_back("chain_mirrored", h.chain_mirrored);
  return json::Value(std::move(o));
}

json::Value fleet_summary(const std::vector<state::HostBeat>& rows, const time::Clock& clock) {
  // Before 1970 every row is live.
  const bool before_epoch = clock.wall_now().time_since_epoch().count() < 0;
  const std::uint64_t now = wall_secs(clock);
  std::uint64_t active = 0;
  std::uint64_t stale = 0;
  std::int64_t inflight = 0;
  std::map<std::string, std::uint64_t> by_build;
  for (const auto& row : rows) {
    if (!before_epoch && !host_live(now, row.last_seen_unix)) {
      ++stale;
      continue;
    }
    ++active;
    inflight += row.inflight;
    ++by_build[row.build_sha];
  }
  std::vector<std::pair<std::string, std::uint64_t>> builds(by_build.begin(), by_build.end());
  std::stable_sort(builds.begin(), builds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  json::Array list;
  for (auto& [sha, hosts] : builds) {
    json::Object b;
    b.emplace_back("build_sha", sha);
    b.emplace_back("hosts", hosts);
    list.push_back(json::Value(std::move(b)));
  }
  json::Object o;
  o.emplace_back("active", active);
  o.emplace_back("stale", stale);
  o.emplace_back("version_skew", builds.size() >= 2);
  o.emplace_back("builds", json::Value(std::move(list)));
  o.emplace_back("inflight_total", inflight);
  return json::Value(std::move(o));
}

json::Value local_object(const state::HubState& state, std::uint64_t events, const time::Clock& clock) {
  const std::string* hub = state.audit ? state.audit->hub_id() : nullptr;
  std::optional<std::uint64_t> epoch = state.audit ? state.audit->chain_epoch() : std::nullopt;
  json::Object build;
  build.emplace_back("sha", std::string(build_info::git_sha()));
  json::Object o;
  o.emplace_back("hub_id", hub != nullptr ? json::Value(*hub) : json::Value(nullptr));
  o.emplace_back("events", events);
  o.emplace_back("chain_epoch", epoch ? json::Value(*epoch) : json::Value(nullptr));
  o.emplace_back("chain_mirrored", state.audit != nullptr && !state.audit->local_only());
  o.emplace_back("uptime_seconds", uptime_secs(state, clock));
  o.emplace_back("build", json::Value(std::move(build)));
  return json::Value(std::move(o));
}

}  // namespace

asio::awaitable<std::expected<json::Value, net::Response>> hosts_view(const state::HubState& state,
                                                                       const time::Clock& clock) {
  const std::uint64_t events = chain_events(state);
  auto counted = co_await federated_counts(state);
  if (!counted) {
    log::error(kIngressTarget, kTaskPanicked, {{"error", counted.error()}});
    co_return std::unexpected(text_response(500, std::string(kHostsReadFailed)));
  }
  if (!*counted) {
    log::error(kIngressTarget, kEnumerationFailed, {{"error", (*counted).error().one_line()}});
    co_return std::unexpected(text_response(500, std::string(kHostsReadFailed)));
  }
  std::vector<state::HostBeat> rows;
  if (state.views.list_hosts) {
    auto listed = co_await on_blocking_pool(state, state.views.list_hosts);
    if (listed) {
      rows = std::move(*listed);
    } else {
      log::warn(kIngressTarget, kRegistryReadFailed, {{"error", listed.error().one_line()}});
    }
  }
  json::Array federated;
  for (const auto& hub : **counted) {
    json::Object f;
    f.emplace_back("hub_id", hub.hub_id);
    f.emplace_back("events", hub.events);
    f.emplace_back("segments", hub.segments);
    federated.push_back(json::Value(std::move(f)));
  }
  json::Array fleet;
  for (const auto& row : rows) fleet.push_back(host_object(row));
  json::Object view;
  view.emplace_back("federated", json::Value(std::move(federated)));
  view.emplace_back("fleet", json::Value(std::move(fleet)));
  view.emplace_back("fleet_summary", fleet_summary(rows, clock));
  view.emplace_back("local", local_object(state, events, clock));
  view.emplace_back("now", wall_secs(clock));
  view.emplace_back("stale_secs", kHostLiveSecs);
  co_return json::Value(std::move(view));
}

ingress::Handler main_admin_hosts(state::HubState state) { return sorted_view_handler(std::move(state), hosts_view); }

}  // namespace zelm::admin

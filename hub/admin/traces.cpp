#include "hub/admin/traces.h"

#include <charconv>
#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "hub/admin/answers.h"
#include "hub/admin/read_slots.h"
#include "hub/admin/status.h"
#include "hub/audit/async_append.h"
#include "hub/audit/records.h"
#include "hub/audit/refusal_events.h"
#include "hub/audit/trace_answer.h"
#include "hub/audit/trace_store.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "net/runtime/run_blocking.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zelm_hub::ingress";
constexpr std::string_view kAuditTarget = "zelm_hub::audit";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// The local search of a lookup stops at this many matches.
constexpr std::uint64_t kLookupLocalLimit = 64;
constexpr std::string_view kNoRowsInStore =
    " The durable store holds no rows for this request id; its by-id index is eventually consistent, so the newest "
    "seconds can be missing there. The local chain was searched too.";

net::Response plain(unsigned status, std::string body) { return net::make_response(status, kPlain, std::move(body)); }

// Decimal digits with an optional leading '+', within T's range.
template <class T>
std::expected<T, std::string> read_unsigned(std::string_view key, std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  T value{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return std::unexpected(fmt::format("invalid digit found in `{}`", key));
  }
  if (ec == std::errc::result_out_of_range) return std::unexpected(fmt::format("number too large in `{}`", key));
  return value;
}

// The host registry's rows as live and stale hosts and the live count;
// without a registry the count stays unknown.
asio::awaitable<void> gather_hosts(const state::HubState& state, audit::FleetInputs& fleet) {
  if (!state.views.list_hosts) co_return;
  Result<std::vector<state::HostBeat>> rows = co_await on_blocking_pool(state, state.views.list_hosts);
  if (!rows) {
    log::warn(kAuditTarget, kHostRegistryReadFailed, {{"error", rows.error().one_line()}});
    fleet.count = audit::FleetReadFailed{};
    co_return;
  }
  const std::uint64_t now = wall_secs(time::system_clock());
  for (const state::HostBeat& beat : *rows) {
    audit::LiveHost host{beat.hub_id, beat.chain_epoch, beat.audit_events, beat.chain_mirrored};
    if (host_live(now, beat.last_seen_unix)) {
      fleet.live.push_back(std::move(host));
    } else {
      constexpr std::uint64_t kNoMs = std::numeric_limits<std::uint64_t>::max();
      const std::uint64_t ms = beat.last_seen_unix > kNoMs / 1000 ? kNoMs : beat.last_seen_unix * 1000;
      fleet.stale.push_back({std::move(host), ms});
    }
  }
  fleet.count = static_cast<std::uint64_t>(fleet.live.size());
}


std::uint64_t now_ms() {
  std::int64_t ms = time::system_clock().wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The coverage of a durable answer; it reads the local chain, so it runs on
// the blocking pool.
asio::awaitable<audit::AuditResult<audit::TraceCoverage>> durable_coverage(const state::HubState& state,
                                                                           const audit::FleetInputs& fleet,
                                                                           audit::DurableWindow window) {
  auto job = [log = state.audit, store = state.trace_store, &fleet, window] {
    return audit::durable_trace_coverage(*log, fleet, store->name(), store->retention_days(), window, now_ms());
  };
  co_return co_await runtime::run_blocking(*state.blocking, std::move(job));
}

net::Response json_answer(unsigned status, const json::Value& body) {
  return net::make_response(status, "application/json", json::to_string(body, json::WriteOptions{.sort_keys = true}));
}

// The lookup query: hub_id, from and to; a window bound that does not parse
// is left out.
struct LookupQuery {
  std::optional<std::string> hub_id;
  audit::DurableWindow window;
};

std::expected<LookupQuery, std::string> read_lookup_query(std::string_view query) {
  LookupQuery out;
  std::set<std::string, std::less<>> seen;
  for (auto& [key, value] : ingress::query_pairs(query)) {
    if (key != "hub_id" && key != "from" && key != "to") continue;
    if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
    if (key == "hub_id") {
      out.hub_id = std::move(value);
    } else {
      (key == "from" ? out.window.from : out.window.to) = audit::parse_rfc3339_ms(value);
    }
  }
  return out;
}

// The durable rows of the request, grouped; an error is the store's, one
// line, already logged.
asio::awaitable<std::expected<std::vector<audit::ChainGroup>, std::string>> durable_lookup(
    const state::HubState& state, const std::string& request_id, const audit::DurableWindow& window) {
  auto job = [store = state.trace_store, request_id] { return store->lookup_request(request_id); };
  Result<std::vector<audit::MirrorItem>> rows = co_await runtime::run_blocking(*state.blocking, std::move(job));
  if (rows) co_return audit::group_lookup_rows(std::move(*rows), window);
  std::string error = rows.error().one_line();
  std::string store = state.trace_store->name();
  log::warn(kTarget, "durable trace lookup failed; answering from the local chain",
            {{"error", std::string_view(error)}, {"store", std::string_view(store)}});
  co_return std::unexpected(std::move(error));
}

// The answer from the durable rows: the chosen chain's events, or 404 when
// the query's hub has none.
asio::awaitable<net::Response> durable_lookup_answer(const state::HubState& state, const LookupQuery& query,
                                                     const audit::FleetInputs& fleet,
                                                     const std::vector<audit::ChainGroup>& groups) {
  json::Value coverage;
  auto assembled = co_await durable_coverage(state, fleet, query.window);
  if (assembled) coverage = audit::trace_coverage_value(*assembled);
  const audit::ChainGroup* chosen = &groups.front();
  if (query.hub_id) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const audit::ChainGroup& g) { return g.hub_id == *query.hub_id; });
    if (it == groups.end()) {
      json::Object body;
      body.emplace_back("error", "no events for request_id on the requested hub");
      body.emplace_back("matches", audit::chain_matches(groups));
      body.emplace_back("coverage", std::move(coverage));
      co_return json_answer(404, json::Value(std::move(body)));
    }
    chosen = &*it;
  }
  json::Array events;
  for (const audit::MirrorItem& row : chosen->rows) {
    auto event = json::parse(row.stored_json);
    if (event && event->is_object()) events.push_back(std::move(*event));
  }
  json::Object body;
  body.emplace_back("events", std::move(events));
  body.emplace_back("hub_id", chosen->hub_id);
  body.emplace_back("chain_epoch", chosen->chain_epoch);
  body.emplace_back("coverage", std::move(coverage));
  if (groups.size() >= 2) {
    body.emplace_back("ambiguous", true);
    body.emplace_back("matches", audit::chain_matches(groups));
  }
  co_return json_answer(200, json::Value(std::move(body)));
}

// The local chain's coverage for a lookup, or null when it cannot be read.
asio::awaitable<std::optional<audit::TraceCoverage>> local_lookup_coverage(const state::HubState& state,
                                                                           const audit::FleetInputs& fleet) {
  auto job = [log = state.audit, count = fleet.count] { return audit::local_chain_coverage(*log, count); };
  try {
    audit::AuditResult<audit::TraceCoverage> coverage = co_await runtime::run_blocking(*state.blocking, std::move(job));
    if (coverage) co_return std::move(*coverage);
    log::warn(kTarget, "trace coverage read failed", {{"error", coverage.error().one_line()}});
  } catch (const std::exception& e) {
    log::warn(kTarget, "trace coverage task panicked", {{"error", std::string_view(e.what())}});
  }
  co_return std::nullopt;
}

// The local search; without a fleet count the page has no coverage.
asio::awaitable<std::expected<audit::TracePage, net::Response>> search_local(
    const state::HubState& state, audit::TraceQuery query, std::optional<audit::FleetHostCount> fleet) {
  auto job = [log = state.audit, query = std::move(query), fleet = std::move(fleet)] {
    return fleet ? audit::search_local_chain(*log, query, *fleet) : audit::scan_local_chain(*log, query);
  };
  try {
    audit::AuditResult<audit::TracePage> page = co_await runtime::run_blocking(*state.blocking, std::move(job));
    if (page) co_return std::move(*page);
    log::error(kTarget, "trace read failed", {{"error", page.error().one_line()}});
  } catch (const std::exception& e) {
    log::error(kTarget, "trace task panicked", {{"error", std::string_view(e.what())}});
  }
  co_return std::unexpected(plain(500, std::string(kTraceReadFailed)));
}

}  // namespace

asio::awaitable<audit::FleetInputs> gather_fleet(const state::HubState& state) {
  audit::FleetInputs fleet;
  co_await gather_hosts(state, fleet);
  if (!state.trace_store || state.blocking == nullptr) co_return fleet;
  auto job = [store = state.trace_store] { return store->list_chains(audit::kFleetChainLimit); };
  Result<std::vector<audit::ChainRow>> rows = co_await runtime::run_blocking(*state.blocking, std::move(job));
  if (rows) {
    fleet.chains = std::move(*rows);
  } else {
    fleet.chains_error = rows.error().one_line();
  }
  co_return fleet;
}

std::expected<TraceSearchQuery, std::string> read_trace_query(std::string_view query) {
  TraceSearchQuery out;
  std::set<std::string, std::less<>> seen;
  for (auto& [key, value] : ingress::query_pairs(query)) {
    auto text = [&](std::optional<std::string>& slot) { slot = std::move(value); };
    std::optional<std::string>* slot = nullptr;
    if (key == "principal") slot = &out.filter.principal;
    if (key == "connector") slot = &out.filter.connector;
    if (key == "agent") slot = &out.filter.agent;
    if (key == "request_id") slot = &out.filter.request_id;
    if (key == "kind") slot = &out.filter.kind;
    if (key == "vault") slot = &out.filter.vault;
    if (key == "source_ip") slot = &out.filter.source_ip;
    if (key == "install_id") slot = &out.filter.install_id;
    if (key == "from") slot = &out.from;
    if (key == "to") slot = &out.to;
    if (key == "cursor") slot = &out.cursor;
    const bool known = slot != nullptr || key == "status" || key == "all_events" || key == "limit";
    if (!known) continue;  // unknown keys are ignored
    if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
    if (slot != nullptr) {
      text(*slot);
    } else if (key == "status") {
      auto status = read_unsigned<std::uint16_t>(key, value);
      if (!status) return std::unexpected(status.error());
      out.filter.status = *status;
    } else if (key == "limit") {
      auto limit = read_unsigned<std::uint64_t>(key, value);
      if (!limit) return std::unexpected(limit.error());
      out.filter.limit = *limit;
    } else if (value == "true" || value == "false") {
      out.filter.all_events = value == "true";
    } else {
      return std::unexpected(std::string("provided string was not `true` or `false` in `all_events`"));
    }
  }
  return out;
}

asio::awaitable<net::Response> audit_count(state::HubState state, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install, kAuditCountLabel);
  if (!admitted) co_return std::move(admitted.error());
  std::uint64_t next = state.audit ? state.audit->next_seq() : 0;
  co_return plain(200, std::to_string(next == 0 ? 0 : next - 1) + "\n");
}

asio::awaitable<net::Response> traces(state::HubState state, ingress::RouteRequest routed) {
  auto query = read_trace_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());

  audit::TraceQuery filter = std::move(query->filter);
  for (auto [key, text, slot] : {std::tuple{"from", &query->from, &filter.from}, {"to", &query->to, &filter.to}}) {
    if (!*text) continue;
    *slot = audit::parse_rfc3339_ms(**text);
    if (!*slot) co_return plain(400, fmt::format("invalid `{}`: {}; expected RFC 3339\n", key, json::quoted(**text)));
  }
  std::optional<audit::TraceCursor> cursor;
  if (query->cursor) {
    auto decoded = audit::decode_trace_cursor(*query->cursor);
    if (!decoded) co_return plain(400, fmt::format("invalid `cursor`: {}\n", decoded.error()));
    cursor = std::move(*decoded);
  }
  // The store is asked for no more than the local chain would give.
  filter.limit = filter.limit == 0 ? 1 : std::min(filter.limit, audit::kSearchMaxLimit);
  if (!state.audit || state.blocking == nullptr) co_return plain(500, std::string(kTraceReadFailed));
  auto slot = co_await admit_heavy_read();
  if (!slot) co_return heavy_reads_busy();

  audit::FleetInputs fleet = co_await gather_fleet(state);
  std::optional<std::pair<std::string, std::string>> durable_failure;
  if (state.trace_store) {
    auto job = [store = state.trace_store, filter, cursor, now = now_ms()] { return store->search(filter, cursor, now); };
    Result<audit::TraceStorePage> found = co_await runtime::run_blocking(*state.blocking, std::move(job));
    if (found) {
      auto coverage = co_await durable_coverage(state, fleet, audit::DurableWindow{filter.from, filter.to});
      if (!coverage) {
        log::error(kTarget, "trace coverage read failed", {{"error", coverage.error().one_line()}});
        co_return plain(500, std::string(kTraceReadFailed));
      }
      audit::TracePage page;
      page.coverage = std::move(*coverage);
      page.next_cursor = std::move(found->next);
      page.scanned = found->scanned;
      page.truncated = found->truncated;
      for (const audit::MirrorItem& row : found->rows) {
        auto event = json::parse(row.stored_json);
        if (event) page.events.push_back(std::move(*event));
      }
      co_return net::make_response(200, "application/json", audit::trace_page_json(page));
    }
    std::string error = found.error().one_line();
    std::string store = state.trace_store->name();
    log::warn(kTarget, "durable trace read failed; answering from the local chain",
              {{"error", std::string_view(error)}, {"store", std::string_view(store)}});
    durable_failure = std::pair(std::move(store), std::move(error));
  }
  // A cursor of this chain continues below its seq; another's starts over.
  if (cursor) filter.before_seq = audit::cursor_seq(*cursor);
  auto page = co_await search_local(state, std::move(filter), fleet.count);
  if (!page) co_return std::move(page.error());
  if (durable_failure) audit::mark_durable_failure(page->coverage, durable_failure->first, durable_failure->second);
  co_return net::make_response(200, "application/json", audit::trace_page_json(*page));
}

asio::awaitable<net::Response> trace_lookup(state::HubState state, ingress::RouteRequest routed) {
  auto request_id = path_capture(routed, "request_id");
  if (!request_id) co_return std::move(request_id.error());
  auto query = read_lookup_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  if (!state.audit || state.blocking == nullptr) co_return plain(500, std::string(kTraceReadFailed));
  auto slot = co_await admit_heavy_read();
  if (!slot) co_return heavy_reads_busy();

  audit::FleetInputs fleet = co_await gather_fleet(state);
  std::optional<std::string> durable_error;
  if (state.trace_store) {
    auto groups = co_await durable_lookup(state, *request_id, query->window);
    if (groups && !groups->empty()) co_return co_await durable_lookup_answer(state, *query, fleet, *groups);
    if (!groups) durable_error = std::move(groups.error());
  }

  std::optional<audit::TraceCoverage> coverage = co_await local_lookup_coverage(state, fleet);
  if (coverage && durable_error) {
    audit::mark_durable_failure(*coverage, state.trace_store->name(), *durable_error);
  } else if (coverage && state.trace_store) {
    if (auto assembled = co_await durable_coverage(state, fleet, query->window)) coverage = std::move(*assembled);
    coverage->note += kNoRowsInStore;
  }

  audit::TraceQuery filter;
  filter.request_id = std::move(*request_id);
  filter.all_events = true;
  filter.limit = kLookupLocalLimit;
  filter.from = query->window.from;
  filter.to = query->window.to;
  auto page = co_await search_local(state, std::move(filter), std::nullopt);
  if (!page) co_return std::move(page.error());

  json::Value coverage_value = coverage ? audit::trace_coverage_value(*coverage) : json::Value();
  json::Object body;
  if (page->events.empty()) {
    body.emplace_back("error", "no events for request_id in the chain searched");
    body.emplace_back("coverage", std::move(coverage_value));
    co_return json_answer(404, json::Value(std::move(body)));
  }
  json::Array events(std::make_move_iterator(page->events.rbegin()), std::make_move_iterator(page->events.rend()));
  body.emplace_back("events", std::move(events));
  const std::string* hub = state.audit->hub_id();
  body.emplace_back("hub_id", hub != nullptr ? json::Value(*hub) : json::Value());
  std::optional<std::uint64_t> epoch = state.audit->chain_epoch();
  body.emplace_back("chain_epoch", epoch ? json::Value(*epoch) : json::Value());
  body.emplace_back("coverage", std::move(coverage_value));
  co_return json_answer(200, json::Value(std::move(body)));
}

}  // namespace zelm::admin

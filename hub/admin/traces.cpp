#include "hub/admin/traces.h"

#include <charconv>
#include <exception>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "hub/audit/async_append.h"
#include "hub/audit/trace_answer.h"
#include "hub/audit/trace_store.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "net/runtime/run_blocking.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zelm_hub::ingress";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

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

// The fleet inputs: no host registry is read here yet, so the fleet size is
// unknown; the chain registry when a store is configured.
asio::awaitable<audit::FleetInputs> gather_fleet(const state::HubState& state) {
  audit::FleetInputs fleet;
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

std::uint64_t now_ms() {
  std::int64_t ms = time::system_clock().wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<std::expected<audit::TracePage, net::Response>> search_local(const state::HubState& state,
                                                                             audit::TraceQuery query,
                                                                             audit::FleetHostCount fleet) {
  auto job = [log = state.audit, query = std::move(query), fleet = std::move(fleet)] {
    return audit::search_local_chain(*log, query, fleet);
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
  auto admitted = co_await ingress::require_admin_read(state, routed.request.headers);
  if (!admitted) {
    if (state.audit) {
      co_await audit::append_auth_failure(*state.audit, std::string(kAuditCountLabel), routed.request.peer.ip);
    }
    co_return std::move(admitted.error());
  }
  std::uint64_t next = state.audit ? state.audit->next_seq() : 0;
  co_return plain(200, std::to_string(next == 0 ? 0 : next - 1) + "\n");
}

asio::awaitable<net::Response> traces(state::HubState state, ingress::RouteRequest routed) {
  auto query = read_trace_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  auto admitted = co_await ingress::require_admin_read(state, routed.request.headers);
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

  audit::FleetInputs fleet = co_await gather_fleet(state);
  std::optional<std::pair<std::string, std::string>> durable_failure;
  if (state.trace_store) {
    auto job = [store = state.trace_store, filter, cursor, now = now_ms()] { return store->search(filter, cursor, now); };
    Result<audit::TraceStorePage> found = co_await runtime::run_blocking(*state.blocking, std::move(job));
    if (found) {
      auto coverage = audit::durable_trace_coverage(*state.audit, fleet, state.trace_store->name(),
                                                    state.trace_store->retention_days(),
                                                    audit::DurableWindow{filter.from, filter.to}, now_ms());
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
  if (durable_failure) audit::mark_durable_failure(*page, durable_failure->first, durable_failure->second);
  co_return net::make_response(200, "application/json", audit::trace_page_json(*page));
}

}  // namespace zelm::admin

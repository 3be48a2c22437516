#include "hub/admin/observability/install_routes.h"

#include <array>
#include <charconv>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/time/clock.h"
#include "hub/admin/answers.h"
#include "hub/admin/status.h"
#include "hub/admin/traces.h"
#include "hub/audit/reads.h"
#include "hub/audit/trace_answer.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/request_info.h"
#include "hub/observability/install_feed.h"
#include "hub/observability/install_tracker.h"
#include "hub/observability/install_views.h"
#include "hub/admin/observability/query.h"

namespace zelm::observability {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kJson = "application/json";

net::Response json_answer(unsigned status, const json::Value& value) {
  return net::make_response(status, kJson, json::to_string(value, json::WriteOptions{.sort_keys = true}) + "\n");
}

std::uint64_t now_secs() { return admin::wall_secs(time::system_clock()); }

// ---- the feed ---------------------------------------------------------------

json::Value feed_answer(const std::string& install_id, std::uint64_t now) {
  json::Object out;
  out.emplace_back("install_id", install_id);
  out.emplace_back("now", now);
  out.emplace_back("ok", true);
  return json::Value(std::move(out));
}

// ---- the list's query -------------------------------------------------------

constexpr std::array<std::string_view, 9> kListParams = {"since",  "channel", "principal", "platform", "stale_days",
                                                         "search", "sort",    "limit",     "cursor"};

// Decimal digits with an optional leading '+', within u64.
std::expected<std::uint64_t, std::string> read_u64(std::string_view key, std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return std::unexpected(fmt::format("invalid digit found in `{}`", key));
  }
  if (ec == std::errc::result_out_of_range) return std::unexpected(fmt::format("number too large in `{}`", key));
  return value;
}

// A text parameter trimmed of white space; empty counts as absent.
std::optional<std::string> trimmed(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string_view value = text::trim_unicode_space(*raw);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

struct ListQuery {
  std::vector<std::optional<std::string>> texts;  // in kListParams order
  std::optional<std::uint64_t> stale_days;
  std::optional<std::uint64_t> limit;
};

// The query as the listener's extractor reads it: a parameter twice, or a
// number parameter that is no number, is its refusal.
std::expected<ListQuery, std::string> read_list_query(std::string_view query) {
  auto values = query_texts(query, kListParams);
  if (!values) return std::unexpected(std::move(values.error()));
  ListQuery out;
  out.texts = std::move(*values);
  for (auto [index, slot] : {std::pair{4U, &out.stale_days}, {7U, &out.limit}}) {
    if (!out.texts[index]) continue;
    auto number = read_u64(kListParams[index], *out.texts[index]);
    if (!number) return std::unexpected(std::move(number.error()));
    *slot = *number;
  }
  return out;
}

std::optional<installs::InstallSort> read_sort(const std::optional<std::string>& text) {
  if (!text || *text == "last_seen") return installs::InstallSort::LastSeen;
  if (*text == "active_minutes") return installs::InstallSort::ActiveMinutes;
  if (*text == "requests") return installs::InstallSort::Requests;
  if (*text == "first_seen") return installs::InstallSort::FirstSeen;
  return std::nullopt;
}

std::uint64_t read_cursor(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || ptr != text->data() + text->size()) return 0;
  return value;
}

// Every row, or the store's error as one line.
asio::awaitable<std::expected<std::vector<installs::InstallRow>, std::string>> load_all(const state::HubState& state) {
  if (!state.installs) co_return std::vector<installs::InstallRow>{};
  auto job = [tracker = state.installs] { return installs::load_rows(*tracker); };
  Result<std::vector<installs::InstallRow>> rows = co_await admin::on_blocking_pool(state, std::move(job));
  if (!rows) co_return std::unexpected(rows.error().one_line());
  co_return std::move(*rows);
}

bool enabled(const state::HubState& state) { return state.installs && state.installs->has_store(); }

// ---- the detail's audit search ----------------------------------------------

struct TraceOutcome {
  std::optional<audit::AuditResult<audit::TracePage>> result;
  std::string panic;  // the search did not complete
};

json::Value unknown_install(const std::string& install_id) {
  json::Object out;
  out.emplace_back("error", "unknown install_id");
  out.emplace_back("install_id", install_id);
  return json::Value(std::move(out));
}

}  // namespace

asio::awaitable<net::Response> install_feed(state::HubState state, Handles, ingress::RouteRequest routed) {
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  installs::InstallTracker* tracker = state.installs.get();
  if (tracker == nullptr || !tracker->feed_secret()) {
    co_return admin::text_response(404, std::string(kFeedNotFound));
  }
  const std::uint64_t now = now_secs();
  const std::string address = ingress::client_ip(routed.request.peer, routed.request.headers, state.trust_proxy_hops);
  // The secret first, so that wrong guesses spend a budget of their own and
  // never the feed's; both are per address.
  if (!installs::feed_secret_matches(routed.request.headers.get(kFeedSecretHeader), *tracker->feed_secret())) {
    if (!tracker->feed_failures().allow(address, now)) co_return admin::text_response(429, std::string(kFeedRateLimited));
    co_return admin::text_response(401, std::string(kFeedUnauthorized));
  }
  if (!tracker->feed_limiter().allow(address, now)) co_return admin::text_response(429, std::string(kFeedRateLimited));
  auto report = installs::read_feed_body(*body);
  if (!report) co_return admin::text_response(report.error().status, std::move(report.error().body));
  std::string install_id = report->install_id;
  auto job = [shared = state.installs, report = std::move(*report), now]() mutable {
    installs::record_activity(*shared, std::move(report), now);
    return true;
  };
  (void)co_await admin::on_blocking_pool(state, std::move(job));
  co_return json_answer(200, feed_answer(install_id, now));
}

asio::awaitable<net::Response> list_installs(state::HubState state, Handles, ingress::RouteRequest routed) {
  auto query = read_list_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());

  std::vector<std::optional<std::string>>& texts = query->texts;
  installs::InstallFilter filter;
  if (auto since = trimmed(texts[0])) {
    filter.since = installs::parse_since(*since);
    if (!filter.since) {
      co_return admin::text_response(400, "invalid `since`: " + json::quoted(*since) +
                                              "; expected unix seconds, RFC 3339 or YYYY-MM-DD\n");
    }
  }
  auto sort = read_sort(trimmed(texts[6]));
  if (!sort) co_return admin::text_response(400, std::string(kInvalidSort));
  filter.sort = *sort;
  filter.channel = trimmed(texts[1]);
  filter.principal = trimmed(texts[2]);
  filter.platform = trimmed(texts[3]);
  filter.stale_days = query->stale_days;
  filter.search = trimmed(texts[5]);
  filter.limit = query->limit.value_or(0);
  filter.cursor = read_cursor(trimmed(texts[8]));

  const std::uint64_t now = now_secs();
  auto rows = co_await load_all(state);
  if (!rows) {
    log::error(admin::kLogTarget, kInstallsReadFailedLog, {{"error", std::string_view(rows.error())}});
    co_return admin::text_response(500, std::string(kInstallsReadFailedBody));
  }
  json::Value summary = installs::summary_value(installs::summarise(*rows, now));
  installs::InstallPage page = installs::select_installs(std::move(*rows), filter, now);

  json::Array views;
  views.reserve(page.rows.size());
  for (const installs::InstallRow& row : page.rows) views.push_back(installs::view_row(row));
  json::Object out;
  out.emplace_back("enabled", enabled(state));
  out.emplace_back("installs", std::move(views));
  out.emplace_back("matched", page.matched);
  if (page.next_cursor) out.emplace_back("next_cursor", std::to_string(*page.next_cursor));
  out.emplace_back("now", now);
  out.emplace_back("summary", std::move(summary));
  co_return json_answer(200, json::Value(std::move(out)));
}

asio::awaitable<net::Response> installs_summary(state::HubState state, Handles, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  const std::uint64_t now = now_secs();
  auto rows = co_await load_all(state);
  if (!rows) {
    log::error(admin::kLogTarget, kInstallsSummaryReadFailedLog, {{"error", std::string_view(rows.error())}});
    co_return admin::text_response(500, std::string(kInstallsReadFailedBody));
  }
  json::Object out;
  out.emplace_back("enabled", enabled(state));
  out.emplace_back("now", now);
  out.emplace_back("summary", installs::summary_value(installs::summarise(*rows, now)));
  co_return json_answer(200, json::Value(std::move(out)));
}

asio::awaitable<net::Response> install_detail(state::HubState state, Handles, ingress::RouteRequest routed) {
  auto install_id = admin::path_capture(routed, "install_id");
  if (!install_id) co_return std::move(install_id.error());
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  if (!enabled(state)) co_return json_answer(404, unknown_install(*install_id));

  auto read = [tracker = state.installs, id = *install_id] { return installs::read_row(*tracker, id); };
  Result<std::optional<installs::InstallRow>> row = co_await admin::on_blocking_pool(state, std::move(read));
  if (!row) {
    log::error(admin::kLogTarget, kInstallReadFailedLog, {{"error", row.error().one_line()}});
    co_return admin::text_response(500, std::string(kInstallsReadFailedBody));
  }
  if (!*row) co_return json_answer(404, unknown_install(*install_id));

  json::Value events;    // null unless the search answers
  json::Value coverage;  // likewise
  if (state.audit) {
    audit::FleetInputs fleet = co_await admin::gather_fleet(state);
    audit::TraceQuery query;
    query.install_id = *install_id;
    query.limit = kInstallEventLimit;
    auto search = [log = state.audit, query = std::move(query), count = fleet.count]() -> TraceOutcome {
      TraceOutcome out;
      try {
        out.result = audit::search_local_chain(*log, query, count);
      } catch (const std::exception& e) {
        out.panic = e.what();
      }
      return out;
    };
    TraceOutcome outcome = co_await admin::on_blocking_pool(state, std::move(search));
    if (!outcome.result) {
      log::warn(admin::kLogTarget, kInstallTracePanickedLog, {{"error", std::string_view(outcome.panic)}});
    } else if (!*outcome.result) {
      log::warn(admin::kLogTarget, kInstallTraceReadFailedLog, {{"error", outcome.result->error().one_line()}});
    } else {
      json::Array found(std::make_move_iterator((*outcome.result)->events.begin()),
                        std::make_move_iterator((*outcome.result)->events.end()));
      events = json::Value(std::move(found));
      coverage = audit::trace_coverage_value((*outcome.result)->coverage);
    }
  }
  json::Object out;
  out.emplace_back("coverage", std::move(coverage));
  out.emplace_back("install", installs::view_row(**row));
  out.emplace_back("now", now_secs());
  out.emplace_back("recent_events", std::move(events));
  co_return json_answer(200, json::Value(std::move(out)));
}

}  // namespace zelm::observability

/*
 * Answers three admin reads: a filtered pull of the log as JSON lines, the tail of the log as one
 * JSON array, and a telemetry report on jobs, models, backends, host and recent requests. Each
 * handler admits the caller before it reads any of these, then sends file and host reads to the
 * blocking pool so that the io thread stays free. The report is gathered in steps, with backend
 * probes awaited one after another, so its parts are not a snapshot of a single instant.
 */
#include "hub/admin/observability/log_routes.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "hub/admin/answers.h"
#include "hub/admin/gate.h"
#include "hub/admin/read_slots.h"
#include "hub/backends/job_table.h"
#include "hub/backends/probe.h"
#include "hub/backends/supervisor.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/unconfigured.h"
#include "hub/observability/context_limits.h"
#include "hub/observability/logpull.h"
#include "hub/admin/observability/context_task.h"
#include "hub/observability/telemetry.h"
#include "hub/admin/observability/query.h"

namespace zelm::observability {
namespace {

namespace asio = boost::asio;

// `read_log_query` picks the values by position, so the order here must match its indexes: 0 is
// `since`, 4 is `limit`.
constexpr std::array<std::string_view, 5> kLogParams = {"since", "until", "level", "target", "limit"};

struct LogQuery {
  std::optional<std::string> since, until, level, target;
  std::optional<std::uint64_t> limit;
};

// Checks only the shape of the query and the number in `limit`; the other values stay as text for
// the handler to judge once the caller is admitted.
std::expected<LogQuery, std::string> read_log_query(std::string_view query) {
  auto values = query_texts(query, kLogParams);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  LogQuery q{std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3]), std::nullopt};
  if (v[4]) {
    std::string_view digits = *v[4];
    // One leading plus is accepted, so "+5" reads as 5, while "+" alone leaves no digits and "++5"
    // still starts with a sign; both are refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    // On overflow `from_chars` still moves `end` past all the digits. A 30-digit number therefore
    // passes the next check and gets the "too large" text, while the same number followed by a
    // letter stops early and counts as an invalid digit.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
        end != digits.data() + digits.size()) {
      return std::unexpected(std::string("limit: invalid digit found in string"));
    }
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected(std::string("limit: number too large to fit in target type"));
    }
    q.limit = n;
  }
  return q;
}

// The instant of `text`, or the 400 text naming `name`.
std::expected<std::optional<time::WallTime>, std::string> bound(std::string_view name,
                                                                const std::optional<std::string>& text) {
  // An absent parameter is a success holding an empty optional, which leaves that side of the
  // range open; only text that does not parse is an error.
  if (!text) return std::optional<time::WallTime>();
  auto at = time::parse_rfc3339(*text);
  if (!at) return std::unexpected(fmt::format("invalid `{}`: {}; expected RFC 3339\n", name, text::debug_quoted(*text)));
  return std::optional<time::WallTime>(*at);
}

// Every line gets its own line feed, the last one included, and no lines give an empty body. The
// size is summed first so that a large pull is built in one allocation.
std::string jsonl(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string body;
  body.reserve(size);
  for (const auto& l : lines) body.append(l).push_back('\n');
  return body;
}

}  // namespace

// Refusals come in a fixed order: unreadable query, caller not admitted, no log file, then
// `since`, `until` and `level`. The slot is asked for last, so a request that is refused earlier
// never takes one.
asio::awaitable<net::Response> admin_logs_handler(state::HubState state, ingress::RouteRequest routed,
                                                  admin::Gate gate) {
  auto query = read_log_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  auto admitted = co_await admin::authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  if (!state.log_file) co_return admin::text_response(503, std::string(kLogPullDisabled));

  logstore::PullFilter filter;
  auto since = bound("since", query->since);
  if (!since) co_return admin::text_response(400, std::move(since.error()));
  auto until = bound("until", query->until);
  if (!until) co_return admin::text_response(400, std::move(until.error()));
  filter.since = *since;
  filter.until = *until;
  if (query->level) {
    filter.min_level = logstore::parse_level(*query->level);
    // Without this check an unknown level would leave `min_level` empty, just as if the parameter
    // had not been given, and the pull would run without the requested floor.
    if (!filter.min_level) {
      co_return admin::text_response(400, fmt::format("invalid `level`: {}; expected trace|debug|info|warn|error\n",
                                                      text::debug_quoted(*query->level)));
    }
  }
  filter.target = query->target;
  filter.limit = logstore::pull_limit(query->limit);

  // A pull may decompress every rotated file: it takes one of the heavy
  // admin reads' slots, as the audit exports do.
  auto slot = co_await admin::admit_heavy_read();
  if (!slot) co_return admin::heavy_reads_busy();
  // The path and the filter are copied into the task, so the pool thread reads nothing from this
  // coroutine's frame. `slot` is a local of that frame and stays held until the answer has been
  // built.
  auto pull = [path = *state.log_file, filter] { return logstore::pull_lines(path, filter); };
  auto lines = co_await admin::on_blocking_pool(state, std::move(pull));
  if (!lines) {
    // The cause goes to the log; the caller gets only the fixed text.
    log::error(admin::kLogTarget, kLogReadFailed, {{"error", lines.error().one_line()}});
    co_return admin::text_response(500, fmt::format("{}\n", kLogReadFailed));
  }
  co_return net::make_response(200, "application/jsonl; charset=utf-8", jsonl(*lines));
}

// Takes no filters. The lines are joined as they stand, without parsing, so the answer is valid
// JSON only as long as each line is itself a complete JSON value. No lines give "[]".
asio::awaitable<net::Response> logs_handler(state::HubState state, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  if (!state.log_file) co_return admin::text_response(503, std::string(kNoLogFile));
  auto tail = [path = *state.log_file] { return logstore::tail_lines(path); };
  auto lines = co_await admin::on_blocking_pool(state, std::move(tail));
  if (!lines) co_return admin::text_response(500, fmt::format("read log: {}", lines.error().one_line()));
  std::string body = "[";
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) body += ",\n";
    body += (*lines)[i];
  }
  body += "]";
  co_return net::make_response(200, "application/json", std::move(body));
}

// One row per supervised backend, sorted by id. A backend that runs under
// the supervisor is never probed; another is probed at its health URL, and
// one that answers there is a server this hub does not run.
asio::awaitable<json::Value> backend_rows(std::shared_ptr<const backend_supervisor::SupervisorRegistry> backends) {
  json::Array rows;
  // A hub without a supervisor registry reports an empty list, not null.
  if (!backends) co_return json::Value(std::move(rows));
  // The reference stays valid across the awaits below because `backends` is a by-value parameter,
  // kept alive in the coroutine frame.
  const backend_supervisor::SupervisorRegistry& registry = *backends;
  for (const auto& status : registry.status_snapshot()) {
    std::string health;
    if (auto backend = registry.find(status.id)) health = backend->cfg.health;
    // Both are required: a backend marked running but without a pid is treated as not supervised
    // and may be probed.
    const bool supervised = status.running && status.pid.has_value();
    bool probed = false;
    if (!supervised && !health.empty()) {
      std::string url = health;
      probed = co_await backend_supervisor::probe_health(std::move(url));
    }
    json::Object row;
    row.emplace_back("id", status.id);
    row.emplace_back("running", status.running);
    // `healthy` is the supervisor's own verdict for a supervised backend and the probe's result
    // for any other, so it is false when there is no health URL to probe. `child_healthy` is
    // always the supervisor's verdict, and the two differ when an outside server answers.
    row.emplace_back("healthy", supervised ? status.healthy : probed);
    row.emplace_back("child_healthy", status.healthy);
    row.emplace_back("pid", status.pid ? json::Value(static_cast<std::uint64_t>(*status.pid)) : json::Value(nullptr));
    row.emplace_back("restarts", status.restarts);
    if (status.waiting_for) row.emplace_back("waiting_for", *status.waiting_for);
    if (auto last = registry.last_exit(status.id)) row.emplace_back("last_exit", *last);
    // The first match wins: a backend that waits for something but whose URL answers is
    // "external", not "parked". One that is stopped, silent and waiting for nothing falls through
    // to "supervised".
    std::string_view ownership = supervised ? "supervised" : probed ? "external"
                                                            : status.waiting_for ? "parked" : "supervised";
    row.emplace_back("ownership", ownership);
    row.emplace_back("health", health);
    // Ollama lists its loaded models at this path. The question goes to the origin of the health
    // URL, whoever runs the server and whatever the probe said, and `resident` is left out when no
    // answer comes.
    if (status.id == "ollama" && !health.empty()) {
      if (auto origin = perf::url_origin(health)) {
        JsonFetch fetch = http_json_fetch();
        std::string method = "GET";
        std::string ps = *origin + "/api/ps";
        std::optional<std::string> no_body;
        std::optional<json::Value> resident = co_await fetch(std::move(method), std::move(ps), std::move(no_body));
        if (resident) row.emplace_back("resident", std::move(*resident));
      }
    }
    rows.emplace_back(std::move(row));
  }
  co_return json::Value(std::move(rows));
}

// The install jobs: every current job, how many are unfinished, how many
// were resumed at start-up, and the rates of those downloading.
json::Value jobs_member() {
  std::vector<jobs::Job> listed = jobs::list_jobs();
  auto table = jobs::table();
  json::Array rows;
  std::uint64_t queue_depth = 0;
  std::vector<perf::DownloadSighting> sightings;
  for (const auto& job : listed) {
    auto row = json::parse(jobs::encode_job(job));
    // A job whose encoding cannot be parsed back becomes an empty object, so there is still one
    // row per listed job.
    rows.push_back(row ? std::move(*row) : json::Value(json::Object{}));
    if (jobs::in_flight(job.state)) ++queue_depth;
    // Every job is passed on with its byte count, and the flag marks those that are downloading.
    sightings.push_back({job.id, job.bytes_done, job.state == jobs::JobState::Downloading});
  }
  json::Object rates;
  // The monotonic clock keeps the rates unaffected when the wall clock is set.
  for (auto& [id, rate] : perf::telemetry_rate_samples().rates(sightings, time::system_clock().monotonic_now())) {
    rates.emplace_back(id, rate);
  }
  json::Object o;
  o.emplace_back("rows", std::move(rows));
  o.emplace_back("queue_depth", queue_depth);
  o.emplace_back("resume_count", table ? table->resume_count() : 0);
  o.emplace_back("bytes_per_sec", std::move(rates));
  return json::Value(std::move(o));
}

asio::awaitable<net::Response> telemetry_handler(state::HubState state,
                                                 std::shared_ptr<const backend_supervisor::SupervisorRegistry> backends,
                                                 ingress::RouteRequest routed) {
  // `c` points into the configuration held by `state`, which this coroutine owns by value, so it
  // is still valid after the awaits. The models directory is required because the host figures are
  // read for it.
  const config::Config* c = state.config.get();
  if (c == nullptr || !c->paths.models_dir) {
    co_return admin::text_response(501, std::string(ingress::kModelsDirUnsetBody));
  }
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  json::Value jobs = jobs_member();
  // Without performance data `models` is still an object and `requests` still an array, so clients
  // see the same shapes.
  json::Value models = state.perf ? perf::model_rows(*state.perf, time::system_clock().monotonic_now())
                                  : json::Value(json::Object{});
  json::Value requests = state.perf ? perf::recent_rows(*state.perf) : json::Value(json::Array{});
  auto read_host = [dir = *c->paths.models_dir] { return perf::host_figures(dir); };
  json::Value host = co_await admin::on_blocking_pool(state, std::move(read_host));
  json::Value rows = co_await backend_rows(std::move(backends));
  json::Value report = perf::telemetry_report(std::move(jobs), std::move(models), std::move(rows),
                                              std::move(host), std::move(requests));
  co_return net::make_response(200, "application/json", json::to_string(report));
}

}  // namespace zelm::observability

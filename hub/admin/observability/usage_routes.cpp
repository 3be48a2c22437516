/*
 * Answers usage questions from two sources: the report scans the audit log, the rollup reads the
 * usage store. The two report handlers differ in how they admit the caller and then share
 * usage_report(). Where a handler takes parameters, it reads them before admission and checks
 * their meaning after it. Scans and store reads are sent to the blocking pool and awaited, and
 * their failures come back as values that are logged in detail but answered with a fixed body.
 */
#include "hub/admin/observability/usage_routes.h"

#include <array>
#include <semaphore>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "hub/admin/answers.h"
#include "hub/admin/gate.h"
#include "hub/audit/usage_scan.h"
#include "hub/auth/directory.h"
#include "hub/call/usage.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "hub/observability/rollup.h"
#include "hub/admin/observability/query.h"

namespace zelm::observability {
namespace {

namespace asio = boost::asio;

// usage_rollup_handler reads the values by index, so the order here must stay from, to, group_by.
constexpr std::array<std::string_view, 3> kRollupParams = {"from", "to", "group_by"};

// The returned function shares ownership of one directory snapshot, so the lookups of one answer
// agree with each other and the map outlives them. Without a directory, or with an empty one, the
// lookup itself is empty; a principal missing from the map gives none.
usage::DirectoryLookup directory_lookup(const state::HubState& state) {
  if (!state.directory) return {};
  std::shared_ptr<const auth::PrincipalDirectory::Map> map = state.directory->snapshot();
  if (!map || map->empty()) return {};
  return [map](std::string_view principal) -> std::optional<usage::DirectoryFacts> {
    auto it = map->find(principal);
    if (it == map->end()) return std::nullopt;
    return usage::DirectoryFacts{it->second.email, it->second.tier};
  };
}

// The order must match the field order of audit::UsageReportQuery, which read_report_query fills
// by position. The values all have one type, so a swapped name would still compile.
constexpr std::array<std::string_view, 4> kReportParams = {"from", "to", "group_by", "bucket"};

std::expected<audit::UsageReportQuery, std::string> read_report_query(std::string_view query) {
  auto values = query_texts(query, kReportParams);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  return audit::UsageReportQuery{std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3])};
}

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// time; it reads as 0 instead.
std::uint64_t now_ms() {
  std::int64_t ms = time::system_clock().wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Scans running at once; a further one waits for a turn on its pool thread.
std::counting_semaphore<kReportScansAtOnce>& scan_turns() {
  // One semaphore for the process, so both listeners draw on the same turns.
  static std::counting_semaphore<kReportScansAtOnce> turns(kReportScansAtOnce);
  return turns;
}

// `result` stays empty only when the scan threw; a scan that ran and failed holds its error inside
// `result`.
struct ScanOutcome {
  std::optional<std::expected<audit::UsageReport, audit::UsageReportError>> result;
  std::string panic;  // the scan did not complete
};

// The parameters are references into the calling handler's frame. That holds because both callers
// await this at once; starting it detached would leave them dangling.
asio::awaitable<net::Response> usage_report(const state::HubState& state, const Handles& handles,
                                            const audit::UsageReportQuery& query) {
  // Checked ahead of the audit log, so a bad window is a 400 even where there is no log to scan.
  auto window = audit::parse_report_window(query, now_ms());
  if (!window) co_return admin::text_response(400, window.error() + "\n");
  if (!state.audit) co_return admin::text_response(500, std::string(kReportFailedBody));
  // A null list becomes an empty one, since the job dereferences `rules` unconditionally.
  auto rules = handles.cost_rules ? handles.cost_rules : std::make_shared<const std::vector<config::CostRuleCfg>>();
  // The job owns copies of the log pointer, the rules and the window, so it needs nothing from
  // this frame while it runs on the pool.
  auto job = [log = state.audit, rules, w = *window]() -> ScanOutcome {
    ScanOutcome out;
    try {
      // This blocks a pool thread, not an io thread. The guard is declared after the acquire, so
      // it gives back only a turn that was taken, and it does so when the scan throws as well.
      scan_turns().acquire();
      struct Release {
        ~Release() { scan_turns().release(); }
      } release;
      out.result = audit::usage_rollup_scan(w, *log, *rules);
    } catch (const std::exception& e) {
      // Kept as text so that the awaiting side can log it and answer 500.
      out.panic = e.what();
    }
    return out;
  };
  ScanOutcome outcome = co_await admin::on_blocking_pool(state, std::move(job));
  if (!outcome.result) {
    log::error(admin::kLogTarget, kReportPanickedLog, {{"error", std::string_view(outcome.panic)}});
    co_return admin::text_response(500, std::string(kReportFailedBody));
  }
  auto& result = *outcome.result;
  if (result) co_return admin::json_response(audit::encode_usage_report(*result));
  // The number in the text comes from the error itself, so it follows the limit the scan applied.
  if (const auto* many = std::get_if<audit::TooManyEvents>(&result.error())) {
    co_return admin::text_response(
        413, fmt::format("window covers more than {} events; narrow `from`/`to` (hourly pre-aggregation lands in "
                         "SPEC-OPS-CONSOLE Phase E)\n",
                         many->limit));
  }
  std::string error = std::get<audit::AuditError>(result.error()).one_line();
  log::error(admin::kLogTarget, kReportFailedLog, {{"error", std::string_view(error)}});
  co_return admin::text_response(500, std::string(kReportFailedBody));
}

}  // namespace

asio::awaitable<net::Response> main_usage_handler(state::HubState state, Handles handles,
                                                  ingress::RouteRequest routed) {
  auto query = read_report_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  co_return co_await usage_report(state, handles, *query);
}

asio::awaitable<net::Response> admin_usage_handler(state::HubState state, Handles handles,
                                                   ingress::RouteRequest routed, admin::Gate gate) {
  auto query = read_report_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  auto admitted = co_await admin::authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  co_return co_await usage_report(state, handles, *query);
}

// The handles are unused but keep the signature that bind() in routes.cpp calls. The query is not
// read, so no parameter can cause a refusal.
asio::awaitable<net::Response> billing_summary(state::HubState state, Handles, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  co_return net::make_response(200, "application/json", std::string(kBillingSummary));
}

asio::awaitable<net::Response> usage_rollup_handler(state::HubState state, Handles handles,
                                                    ingress::RouteRequest routed) {
  auto params = query_texts(routed.request.query, kRollupParams);
  if (!params) co_return ingress::query_refusal(params.error());
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());

  std::string today = usage::day_text(time::system_clock().wall_now());
  // The error text already ends in a line feed, unlike the report window's error above. With both
  // dates bad, as in from=x&to=y, it names `to`.
  auto days = usage::rollup_days((*params)[0], (*params)[1], today);
  if (!days) co_return admin::text_response(400, std::move(days.error()));
  // Gives a grouping rather than an error, so `group_by` never refuses a request here; when absent
  // it is principal_model.
  usage::RollupGroupBy group_by = usage::rollup_group_by((*params)[2]);

  std::shared_ptr<usage::UsageStore> store = handles.usage_store ? handles.usage_store : usage::noop_usage();
  // Flush and read share one job, in this order, so that rows the recorder still holds are in the
  // store before the range is read. A state without a recorder goes straight to the read.
  auto read = [recorder = state.usage, store, from = days->from, to = days->to] {
    if (recorder) recorder->flush();
    return store->range(from, to);
  };
  auto records = co_await admin::on_blocking_pool(state, std::move(read));
  if (!records) {
    log::error(admin::kLogTarget, kRollupRangeFailed, {{"error", records.error().one_line()}});
    co_return admin::text_response(500, std::string(kRollupReadFailedBody));
  }
  // The negated is_noop() becomes the answer's "durable" field, which tells an empty store from
  // one that keeps nothing.
  json::Value answer = usage::rollup_answer(*records, *days, group_by, !store->is_noop(), directory_lookup(state));
  co_return admin::json_response(json::to_string(answer, json::WriteOptions{.sort_keys = true}));
}

}  // namespace zelm::observability

/*
 * Answers three administrative reads, each starting with the read guard, so a refused caller
 * causes no further work. The two load-balancer views share prepare, which collects what a read
 * needs or says why it cannot be done, and read_failed, which turns an error from either stage
 * into a logged 502. The metrics view needs none of this and renders the registry held in the hub
 * state.
 */
#include "hub/admin/observability/alb_routes.h"

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/ingress/admin_guard.h"
#include "hub/observability/alb/alb.h"

namespace zelm::observability {
namespace {

namespace asio = boost::asio;
namespace alb = alb_observability;

// The settings, a client and the credentials of one view request, or the
// answer to give instead (503 while the feature is off; the read's error
// text otherwise).
struct Prepared {
  // Set only on full success. If refusal is set instead, that is the answer; if neither is set,
  // error holds the reason.
  std::optional<alb::AlbContext> context;
  std::optional<net::Response> refusal;
  std::string error;
};

// Checks the settings first, so no client is made and no credentials are fetched while the feature
// is off. Each failure returns early with context still empty.
asio::awaitable<Prepared> prepare() {
  Prepared out;
  alb::Env env = alb::process_env();
  std::optional<alb::AlbSettings> settings = alb::settings_from_env(env);
  if (!settings) {
    out.refusal = admin::text_response(503, std::string(alb::kFeatureOff));
    co_return out;
  }
  // Named, not braced temporaries: g++ 12 frees a temporary of a full
  // expression that holds a co_await twice.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::ClientOptions options;
  auto created = net::HttpClient::create(executor, options);
  if (!created) {
    out.error = created.error().message();
    co_return out;
  }
  // Shared because the credential lookup uses the client here and the context keeps it for the
  // reads that follow.
  auto client = std::make_shared<net::HttpClient>(std::move(*created));
  auto credentials = co_await alb::aws_credentials(env, client);
  if (!credentials) {
    out.error = std::move(credentials.error());
    co_return out;
  }
  alb::AlbContext context;
  context.settings = std::move(*settings);
  // The environment may be moved only now: the credential lookup above still needed it.
  context.env = std::move(env);
  context.credentials = std::move(*credentials);
  context.client = std::move(client);
  out.context = std::move(context);
  co_return out;
}

// The same error text goes to the log and to the caller; the prefix tells the caller which view
// failed.
net::Response read_failed(std::string_view log_line, std::string_view prefix, const std::string& error) {
  log::warn(admin::kLogTarget, log_line, {{"error", std::string_view(error)}});
  return admin::text_response(502, std::string(prefix) + error + "\n");
}

}  // namespace

asio::awaitable<net::Response> alb_logs(state::HubState state, Handles, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  Prepared prepared = co_await prepare();
  // Must come before the context check: a refusal leaves context empty as well, and the 503 would
  // turn into a 502 with an empty error.
  if (prepared.refusal) co_return std::move(*prepared.refusal);
  if (!prepared.context) co_return read_failed(kAlbLogsFailedLog, "alb logs: ", prepared.error);
  auto entries = co_await alb::read_access_logs(*prepared.context, alb::kEntryLimit);
  if (!entries) co_return read_failed(kAlbLogsFailedLog, "alb logs: ", entries.error());
  json::Array values;
  values.reserve(entries->size());
  for (const alb::AccessLogEntry& entry : *entries) values.push_back(alb::entry_value(entry));
  json::Object body;
  body.emplace_back("entries", std::move(values));
  // Sorting the keys at writing puts members in byte order, whatever order they were added in.
  co_return net::make_response(
      200, "application/json",
      json::to_string(json::Value(std::move(body)), json::WriteOptions{.sort_keys = true}) + "\n");
}

asio::awaitable<net::Response> alb_metrics(state::HubState state, Handles, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  Prepared prepared = co_await prepare();
  if (prepared.refusal) co_return std::move(*prepared.refusal);
  if (!prepared.context) co_return read_failed(kAlbMetricsFailedLog, "alb metrics: ", prepared.error);
  auto summary = co_await alb::read_metrics(*prepared.context);
  if (!summary) co_return read_failed(kAlbMetricsFailedLog, "alb metrics: ", summary.error());
  // Encoded by its own function and not sorted, which keeps the summary's fixed member order.
  co_return net::make_response(200, "application/json", alb::encode_metrics(*summary) + "\n");
}

asio::awaitable<net::Response> admin_metrics(state::HubState state, Handles, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  std::string text;
  try {
    // Without a registry the answer is the end marker alone, which is still a complete OpenMetrics
    // document with no metrics.
    text = state.metrics ? state.metrics->render() : std::string("# EOF\n");
  } catch (const std::exception& e) {
    // The exception's text goes only to the log; the caller gets a fixed body, unlike in the
    // load-balancer views.
    log::error(admin::kLogTarget, kMetricsRenderFailedLog, {{"error", std::string_view(e.what())}});
    co_return admin::text_response(500, std::string(kMetricsRenderFailedBody));
  }
  co_return net::make_response(200, kOpenMetricsType, std::move(text));
}

}  // namespace zelm::observability

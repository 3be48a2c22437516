// hub/admin/observability/alb_routes.h: the load-balancer views and the
// metric registry on the main listener, each behind
// ingress::require_admin_read (alb/alb.h reads the load balancer).
//
// GET /admin/alb-logs: {"entries":[...]} (each entry's members in byte
// order), the newest access-log entries with those the load balancer
// answered 300 or more first, at most 100.
// GET /admin/alb-metrics: the metric summary, members in their fixed order.
// Both: 503 kFeatureOff while ZELM_ALB_LOG_BUCKET is unset or empty; 502
// "alb logs: <error>\n" / "alb metrics: <error>\n" when the read fails
// (WARN "alb access-log read failed" / "alb metrics read failed", field
// error). Settings and credentials are read, and a client made, for every
// request.
// GET /admin/metrics: the hub's metric registry as OpenMetrics text, ending
// in "# EOF\n".
// JSON answers end in a line feed; content type application/json.
//
// Threads: any io thread; the reads are awaited one after the other.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/ingress/router.h"
#include "hub/admin/observability/routes.h"
#include "net/server/http.h"

namespace zelm::observability {

inline constexpr std::string_view kAlbLogsFailedLog = "alb access-log read failed";
inline constexpr std::string_view kAlbMetricsFailedLog = "alb metrics read failed";
inline constexpr std::string_view kMetricsRenderFailedLog = "metrics render failed";
inline constexpr std::string_view kMetricsRenderFailedBody = "metrics render failed\n";
inline constexpr std::string_view kOpenMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

[[nodiscard]] boost::asio::awaitable<net::Response> alb_logs(state::HubState state, Handles handles,
                                                             ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> alb_metrics(state::HubState state, Handles handles,
                                                                ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> admin_metrics(state::HubState state, Handles handles,
                                                                  ingress::RouteRequest routed);

}  // namespace zelm::observability

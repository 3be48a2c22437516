// hub/admin/observability/usage_routes.h: the usage handlers (see
// routes.h for the routes and their admission).
//
// GET /admin/usage/rollup: query `from`, `to`, `group_by`; writes the
// pipeline's pending usage rows first (UsageRecorder::flush), so a call
// answered before the request is in the answer, then reads the store.
// Answers 200 with the rollup JSON; 400 "invalid `to`: ..." /
// "invalid `from`: ..."; 500 "rollup read failed\n" (logged at ERROR,
// "usage rollup range failed", field error).
//
// GET /admin/usage (both listeners): query `from`, `to`, `group_by`,
// `bucket` (hub/audit/usage_scan.h). The query is read first, then the
// caller admitted (main listener: require_admin_read; admin listener: the
// row's gate, which audits a refusal), then the window checked (400 with
// its text and a line feed). The scan runs on the blocking pool, at most
// kReportScansAtOnce at a time (a further one waits its turn). Answers 200
// with the report; 413 when the window covers more than 200000 events;
// 500 "rollup failed\n" on a store error (ERROR "usage rollup failed",
// field error) or a scan that did not complete (ERROR "usage rollup task
// panicked").
//
// GET /admin/billing/summary: after require_admin_read, always the same
// application/json body (this hub keeps no billing data).
//
// Threads: any io thread; store work on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/ingress/router.h"
#include "hub/admin/observability/routes.h"
#include "net/server/http.h"

namespace zelm::observability {

inline constexpr std::string_view kRollupRangeFailed = "usage rollup range failed";
inline constexpr std::string_view kRollupReadFailedBody = "rollup read failed\n";

inline constexpr std::string_view kReportFailedLog = "usage rollup failed";
inline constexpr std::string_view kReportPanickedLog = "usage rollup task panicked";
inline constexpr std::string_view kReportFailedBody = "rollup failed\n";
inline constexpr std::size_t kReportScansAtOnce = 2;
inline constexpr std::string_view kBillingSummary =
    R"({"configured":false,"reason":"billing is a cloud-build feature (Stripe control plane); this hub has no )"
    R"(subscription store"})";

[[nodiscard]] boost::asio::awaitable<net::Response> main_usage_handler(state::HubState state, Handles handles,
                                                                       ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> admin_usage_handler(state::HubState state, Handles handles,
                                                                        ingress::RouteRequest routed,
                                                                        admin::Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> billing_summary(state::HubState state, Handles handles,
                                                                    ingress::RouteRequest routed);

[[nodiscard]] boost::asio::awaitable<net::Response> usage_rollup_handler(state::HubState state, Handles handles,
                                                                         ingress::RouteRequest routed);

}  // namespace zelm::observability

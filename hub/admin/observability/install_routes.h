// hub/admin/observability/install_routes.h: the install telemetry routes of
// the main listener (see routes.h for their admission).
//
// POST /v1/installs/seen, the install feed: an outside update-check and
// bug-report service reports that an install was seen. The route's body
// limit (1024 bytes) refuses a longer body first, with the listener's 413.
// Then, all text/plain; charset=utf-8:
//   404 "not found\n"       the feed has no secret (INSTALLS_FEED_SECRET);
//   401 "unauthorized\n"    x-zelm-feed-secret missing or wrong; 429 "rate
//                           limited\n" instead past 60 such requests from
//                           the client address in this minute of the Unix
//                           clock (or 10,000 other addresses counted), so a
//                           secret cannot be guessed at speed;
//   429 "rate limited\n"    more than 60 requests with the right secret
//                           from the address in this minute (a budget of
//                           their own: wrong guesses never shut the feed
//                           out);
//   413/400                 the body checks of install_feed.h.
// An accepted report is recorded (awaited) and answered 200 with
// {"install_id","now","ok":true} and a line feed, as application/json. The
// feed writes no log line and no audit event.
//
// GET /admin/installs, /admin/installs/summary, /admin/installs/{install_id}
// (behind ingress::require_admin_read): the filtered, sorted, paged list
// with the summary of every row; the summary alone; one install with its 20
// newest audit events of this hub's chain and the search's coverage (both
// null when the search failed). JSON answers have every object's keys in
// byte order and end in a line feed; content type application/json. A
// query that cannot be read (a parameter twice, a limit or stale_days that
// is no number) is refused before the guard; then 400 "invalid `since`:
// ..." or "invalid `sort`; ..."; 500 "installs read failed\n" when the
// store cannot be read; 404 {"error":"unknown install_id","install_id"}
// for an id without a readable row.
//
// Threads: any io thread; store reads, recording and the audit search run
// on the blocking pool.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/ingress/router.h"
#include "hub/admin/observability/routes.h"
#include "net/server/http.h"

namespace zelm::observability {

inline constexpr std::string_view kFeedSecretHeader = "x-zelm-feed-secret";
inline constexpr std::string_view kFeedNotFound = "not found\n";
inline constexpr std::string_view kFeedUnauthorized = "unauthorized\n";
inline constexpr std::string_view kFeedRateLimited = "rate limited\n";

inline constexpr std::string_view kInstallsReadFailedBody = "installs read failed\n";
inline constexpr std::string_view kInstallsReadFailedLog = "installs read failed";
inline constexpr std::string_view kInstallsSummaryReadFailedLog = "installs summary read failed";
inline constexpr std::string_view kInstallReadFailedLog = "install read failed";
inline constexpr std::string_view kInstallTracePanickedLog = "install trace task panicked";
inline constexpr std::string_view kInstallTraceReadFailedLog = "install trace read failed";
inline constexpr std::string_view kInvalidSort = "invalid `sort`; expected last_seen | active_minutes | requests | first_seen\n";
inline constexpr std::uint64_t kInstallEventLimit = 20;

[[nodiscard]] boost::asio::awaitable<net::Response> install_feed(state::HubState state, Handles handles,
                                                                 ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> list_installs(state::HubState state, Handles handles,
                                                                  ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> installs_summary(state::HubState state, Handles handles,
                                                                     ingress::RouteRequest routed);
[[nodiscard]] boost::asio::awaitable<net::Response> install_detail(state::HubState state, Handles handles,
                                                                   ingress::RouteRequest routed);

}  // namespace zelm::observability

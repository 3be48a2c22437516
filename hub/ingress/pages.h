// hub/ingress/pages.h: the fixed answers of the main listener: liveness,
// build identity, the architecture image, the old console address, and the
// fallbacks. None reads credentials, the shared state's data or the body.
//
//   healthz              200 application/json {"status":"ok"}\n (also HEAD)
//   version_info         200 application/json, the build identity object
//                        {"build_time","git_sha","name","version"} and \n
//   arch_image           200 image/jpeg with a day's public caching, read
//                        whole from the file on every request on the
//                        blocking pool; any read failure is 404 "not found"
//   admin_redirect_page  200 text/html, sends the browser to the console;
//                        never framed
//   console_page         200 text/html, the operator console (embedded from
//                        assets/console.html; every data call it makes
//                        carries the operator's bearer); never framed
//   not_implemented      501 "not implemented\n" (no passthrough fallback)
//   not_found            404 "not found\n" (the admin listener's fallback)
//
// Threads: any io thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/ingress/router.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::ingress {

inline constexpr std::string_view kHealthzBody = "{\"status\":\"ok\"}\n";
inline constexpr std::string_view kNotImplementedBody = "not implemented\n";
inline constexpr std::string_view kNotFoundBody = "not found\n";
inline constexpr std::string_view kArchImageMissingBody = "not found";
inline constexpr std::string_view kArchImagePath = "/zelm/config/arch.jpg";
inline constexpr std::string_view kArchImageCacheControl = "public, max-age=86400";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kProgramName = "zelm-hub";
// Larger files are not served (answered as unreadable).
inline constexpr std::uint64_t kArchImageMaxBytes = 32 * 1024 * 1024;

[[nodiscard]] boost::asio::awaitable<net::Response> healthz(RouteRequest request);
[[nodiscard]] boost::asio::awaitable<net::Response> version_info(RouteRequest request);
[[nodiscard]] boost::asio::awaitable<net::Response> admin_redirect_page(RouteRequest request);
[[nodiscard]] boost::asio::awaitable<net::Response> console_page(RouteRequest request);
[[nodiscard]] boost::asio::awaitable<net::Response> not_implemented(RouteRequest request);
// The answer of not_implemented, for handlers that give it on one path.
[[nodiscard]] net::Response not_implemented_response();
[[nodiscard]] boost::asio::awaitable<net::Response> not_found(RouteRequest request);

// The image handler for the file at `path`, reading on `pool`; a null pool
// reads on the calling thread (tests).
[[nodiscard]] Handler arch_image(runtime::BlockingPool* pool, std::string path = std::string(kArchImagePath));

// Forbids framing the page anywhere (x-frame-options and the CSP
// frame-ancestors directive): pages that sign in or hold a bearer.
void anti_framing(net::Response& page);

// The compact build identity object and its newline.
[[nodiscard]] std::string version_document();

// The console page's bytes.
[[nodiscard]] std::string_view console_html();

// The redirect page's bytes.
[[nodiscard]] std::string_view admin_redirect_html();

}  // namespace zelm::ingress

/*
 * Builds the hub's fixed answers, which do not depend on what the request holds. Most handlers
 * wrap a constant or a document made once in a response and finish without waiting. The image
 * handler differs: it reads its file anew for each request, on the blocking pool when it has one.
 * The two HTML pages pass through anti_framing before they are sent.
 */
#include "hub/ingress/pages.h"

#include "base/build_info/build_info.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "hub/ingress/outcome.h"
#include "net/runtime/run_blocking.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

// The refresh with a delay of 0 moves the browser on at once; the link serves clients that ignore
// it.
constexpr std::string_view kRedirectHtml =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"refresh\" content=\"0; url=/admin/console#tab-chat\">\n"
    "<title>Zelm Admin</title>\n"
    "<style>body{background:#0b0e14;color:#dbe2f0;font:15px/1.5 system-ui,-apple-system,sans-serif;"
    "margin:3rem auto}p{max-width:36.5em}a{color:#5aa2ff}</style>\n"
    "</head>\n"
    "<body>\n"
    "<p>The admin chat moved into the operator console: "
    "<a href=\"/admin/console#tab-chat\">open the console</a>.</p>\n"
    "</body>\n"
    "</html>\n";

// Any failure is the same answer, so only the bytes are kept.
std::optional<std::string> read_image(const std::string& path) {
  auto bytes = fs::read_file(path, kArchImageMaxBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Written without sort_keys, so the members appear in the order added here. Keep them in name
// order by hand when adding one.
std::string version_document() {
  json::Object o;
  o.emplace_back("build_time", std::string(build_info::build_time()));
  o.emplace_back("git_sha", std::string(build_info::git_sha()));
  o.emplace_back("name", std::string(kProgramName));
  o.emplace_back("version", std::string(build_info::version()));
  return json::to_string(json::Value(std::move(o))) + "\n";
}

std::string_view admin_redirect_html() { return kRedirectHtml; }

asio::awaitable<net::Response> healthz(RouteRequest) {
  co_return net::make_response(200, kApplicationJson, std::string(kHealthzBody));
}

asio::awaitable<net::Response> version_info(RouteRequest) {
  // Every value is fixed at build time, so the document is written once.
  static const std::string document = version_document();
  co_return net::make_response(200, kApplicationJson, document);
}

// Browsers that know frame-ancestors follow it over x-frame-options, which covers the older ones.
void anti_framing(net::Response& page) {
  page.headers.add("x-frame-options", "DENY");
  page.headers.add("content-security-policy", "frame-ancestors 'none'");
}

asio::awaitable<net::Response> admin_redirect_page(RouteRequest) {
  net::Response page = net::make_response(200, kTextHtml, std::string(kRedirectHtml));
  anti_framing(page);
  co_return page;
}

asio::awaitable<net::Response> console_page(RouteRequest) {
  net::Response page = net::make_response(200, kTextHtml, std::string(console_html()));
  anti_framing(page);
  co_return page;
}

net::Response not_implemented_response() {
  return net::make_response(501, kTextPlain, std::string(kNotImplementedBody));
}

asio::awaitable<net::Response> not_implemented(RouteRequest) { co_return not_implemented_response(); }

asio::awaitable<net::Response> not_found(RouteRequest) {
  co_return net::make_response(404, kTextPlain, std::string(kNotFoundBody));
}

// The handler keeps only the pool's address, so the pool must outlive it.
Handler arch_image(runtime::BlockingPool* pool, std::string path) {
  return [pool, path = std::move(path)](RouteRequest) -> asio::awaitable<net::Response> {
    // The job owns a copy of the path, so it does not depend on the handler's captures while it
    // runs on another thread.
    auto job = [path] { return read_image(path); };
    std::optional<std::string> bytes;
    if (pool != nullptr) {
      // The coroutine is suspended during the read, which leaves the io thread free for other
      // requests.
      bytes = co_await runtime::run_blocking(*pool, std::move(job));
    } else {
      bytes = job();
    }
    if (!bytes) co_return net::make_response(404, kTextPlain, std::string(kArchImageMissingBody));
    net::Response r = net::make_response(200, "image/jpeg", std::move(*bytes));
    // Set only on success; the 404 above carries no caching header, so an image that appears later
    // is not hidden by this day-long lifetime.
    r.headers.add("cache-control", std::string(kArchImageCacheControl));
    co_return r;
  };
}

}  // namespace zelm::ingress

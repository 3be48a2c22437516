#include "hub/ingress/pages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/build_info/build_info.h"
#include "hub/ingress/test_support.h"

namespace zelm::ingress {
namespace {

using testing::request;
using testing::run;

TEST(Pages, FixedAnswers) {
  struct Case {
    Handler handler;
    unsigned status;
    std::string_view content_type;
    std::string_view body;
  } cases[] = {
      {healthz, 200, "application/json", "{\"status\":\"ok\"}\n"},
      {not_implemented, 501, "text/plain; charset=utf-8", "not implemented\n"},
      {not_found, 404, "text/plain; charset=utf-8", "not found\n"},
      {admin_redirect_page, 200, "text/html; charset=utf-8", admin_redirect_html()},
  };
  for (const auto& c : cases) {
    net::Response r = run(c.handler, request("GET", "/x"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("content-type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(kHealthzBody.size(), 16U);
}

TEST(Pages, VersionDocumentHasSortedKeysAndANewline) {
  net::Response r = run(version_info, request("GET", "/version"));
  EXPECT_EQ(r.status, 200U);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  std::string expected = "{\"build_time\":\"" + std::string(build_info::build_time()) + "\",\"git_sha\":\"" +
                         std::string(build_info::git_sha()) + "\",\"name\":\"zelm-hub\",\"version\":\"0.50.7\"}\n";
  EXPECT_EQ(r.body, expected);
}

TEST(Pages, ConsoleAndRedirectPagesAreNeverFramed) {
  for (Handler page : {Handler(console_page), Handler(admin_redirect_page)}) {
    net::Response r = run(page, request("GET", "/admin/console"));
    EXPECT_EQ(r.status, 200U);
    EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.get("x-frame-options"), "DENY");
    EXPECT_EQ(r.headers.get("content-security-policy"), "frame-ancestors 'none'");
  }
  std::string_view html = console_html();
  EXPECT_NE(html.find("<title>Zelm Ops</title>"), std::string_view::npos);
  // Self-contained: nothing is loaded from elsewhere.
  for (std::string_view outside : {"src=\"http", "href=\"http", "@import", "url(", "fetch(\"http"}) {
    EXPECT_EQ(html.find(outside), std::string_view::npos) << outside;
  }
  EXPECT_EQ(html.find(".innerHTML"), std::string_view::npos) << "outside strings are inserted as text";
  // Its one link is the inline icon, so the browser asks for no favicon.
  constexpr std::string_view kIcon = "<link rel=\"icon\" href=\"data:image/svg+xml,";
  ASSERT_NE(html.find(kIcon), std::string_view::npos);
  EXPECT_EQ(html.find("<link", html.find(kIcon) + 1), std::string_view::npos);
}

TEST(Pages, RedirectPageSendsTheBrowserToTheConsoleChat) {
  std::string_view html = admin_redirect_html();
  EXPECT_EQ(html.size(), 455U);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string_view::npos);
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string_view::npos);
  EXPECT_NE(html.find("content=\"0; url=/admin/console#tab-chat\""), std::string_view::npos);
  EXPECT_NE(html.find("<title>Zelm Admin</title>"), std::string_view::npos);
  EXPECT_NE(html.find("The admin chat moved into the operator console:"), std::string_view::npos);
  EXPECT_NE(html.find("href=\"/admin/console#tab-chat\""), std::string_view::npos);
  for (const char* colour : {"#0b0e14", "#dbe2f0", "#5aa2ff"}) EXPECT_NE(html.find(colour), std::string_view::npos);
}

TEST(Pages, ArchImageIsReadOnEveryRequest) {
  auto path = std::filesystem::temp_directory_path() / ("arch-" + std::to_string(::getpid()) + ".jpg");
  Handler image = arch_image(nullptr, path.string());

  net::Response missing = run(image, request("GET", "/arch.jpg"));
  EXPECT_EQ(missing.status, 404U);
  EXPECT_EQ(missing.body, "not found");
  EXPECT_EQ(missing.headers.get("content-type"), "text/plain; charset=utf-8");

  std::ofstream(path, std::ios::binary) << std::string("\xff\xd8one", 5);
  net::Response first = run(image, request("GET", "/arch.jpg"));
  EXPECT_EQ(first.status, 200U);
  EXPECT_EQ(first.body, std::string("\xff\xd8one", 5));
  EXPECT_EQ(first.headers.get("content-type"), "image/jpeg");
  EXPECT_EQ(first.headers.get("cache-control"), "public, max-age=86400");

  std::ofstream(path, std::ios::binary | std::ios::trunc) << "two";
  EXPECT_EQ(run(image, request("GET", "/arch.jpg")).body, "two") << "replaced file, new bytes";
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zelm::ingress

#include "hub/ingress/landing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hub/ingress/test_support.h"

namespace zelm::ingress {
namespace {

using testing::request;
using testing::run;
namespace fs = std::filesystem;

// A fresh directory for the demo-key files of one test.
class KeyDir {
 public:
  KeyDir() : path_(fs::temp_directory_path() / ("demo-keys-" + std::to_string(::getpid()) + "-" + std::to_string(next()))) {
    fs::create_directories(path_);
  }
  ~KeyDir() { fs::remove_all(path_); }
  void write(std::string_view name, std::string_view bytes) const {
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  [[nodiscard]] std::string str() const { return path_.string(); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  static int next() {
    static int n = 0;
    return ++n;
  }
  fs::path path_;
};

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(DemoKeyFile, Reads) {
  KeyDir dir;
  fs::create_directories(dir.path() / "a-directory");
  struct Case {
    std::string bytes;  // empty: no file written
    std::string read;
    const char* why;
  } cases[] = {
      {"", "", "missing file"},
      {"zk_live_1\n", "zk_live_1", "line end dropped"},
      {"\r\n\t zk 2 \r\n", "zk 2", "white space around, inner kept"},
      {"\xe3\x80\x80zk3\xc2\xa0\xe2\x80\xa8", "zk3", "Unicode white space around"},
      {"\xef\xbb\xbfzk4\n", "zk4", "byte order mark dropped"},
      {"zk\xff", "", "not UTF-8"},
      {"  \n\t", "", "white space only"},
      {std::string(kDemoKeyMaxBytes, 'k'), std::string(kDemoKeyMaxBytes, 'k'), "64 KiB exactly"},
      {std::string(kDemoKeyMaxBytes + 1, 'k'), "", "one byte over 64 KiB"},
      {"<script>alert(1)</script>", "<script>alert(1)</script>", "markup is text to this reader"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "k" + std::to_string(++n) + ".txt";
    if (!c.bytes.empty()) dir.write(name, c.bytes);
    EXPECT_EQ(read_demo_key_file(name, dir.str()), c.read) << c.why;
  }
  EXPECT_EQ(read_demo_key_file("a-directory", dir.str()), "") << "a directory";
}

TEST(LandingPage, TemplateHoldsEveryPlaceholder) {
  std::string_view html = landing_html();
  EXPECT_EQ(count(html, "<body>"), 1U);
  for (std::string_view p : {"{DEMO_KEY}", "{DEMO_KEY_MASK}", "{DEMO_KEY_OFF}", "{DEMO_KEY_QUOR}"}) {
    EXPECT_GE(count(html, p), 1U) << p;
  }
  for (std::string_view outside : {"src=\"http", "href=\"http", "@import", ".innerHTML", "{DEMO_KEY}\""}) {
    EXPECT_EQ(html.find(outside), std::string_view::npos) << outside;
  }
  // Its one link is the inline icon, so the browser asks for no favicon.
  constexpr std::string_view kIcon = "<link rel=\"icon\" href=\"data:image/svg+xml,";
  ASSERT_NE(html.find(kIcon), std::string_view::npos);
  EXPECT_EQ(html.find("<link", html.find(kIcon) + 1), std::string_view::npos);
  EXPECT_NE(html.find("href=\"/llms.txt\""), std::string_view::npos);
  for (std::string_view call : {"/v1/models", "/v1/services", "/vault/status"}) {
    EXPECT_NE(html.find(std::string("data-get=\"") + std::string(call) + "\""), std::string_view::npos) << call;
  }
}

TEST(LandingPage, FillsThePlaceholders) {
  struct Case {
    DemoKeys keys;
    std::array<std::string, 3> shown;
    const char* why;
  } cases[] = {
      {{"", "", ""}, {std::string(kNoDemoKey), std::string(kNoDemoKey), std::string(kNoDemoKey)}, "no keys"},
      {{"kb", "km", "ko"}, {"kb", "km", "ko"}, "each key in its place"},
      {{"<script>alert('x')</script>", "a\"b&c", ""},
       {"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;", "a&quot;b&amp;c", std::string(kNoDemoKey)},
       "markup and quotes escaped"},
      {{"{DEMO_KEY_OFF}", "{DEMO_KEY_QUOR}", "ko"}, {"{DEMO_KEY_OFF}", "{DEMO_KEY_QUOR}", "ko"},
       "inserted text is not searched again"},
  };
  std::string_view html = landing_html();
  for (const auto& c : cases) {
    std::string page = landing_document(c.keys, false);
    const std::array<std::string_view, 3> ids = {"key-block", "key-mask", "key-off"};
    for (std::size_t i = 0; i < 3; ++i) {
      std::string cell = "id=\"" + std::string(ids[i]) + "\" title=\"click to copy\">" + c.shown[i] + "</code>";
      EXPECT_NE(page.find(cell), std::string::npos) << c.why << ": " << ids[i];
    }
    EXPECT_EQ(count(page, "YOUR_ZELM_TOKEN") - count(c.keys[0] + c.keys[1] + c.keys[2], "YOUR_ZELM_TOKEN"),
              count(html, "{DEMO_KEY_QUOR}"))
        << c.why;
    EXPECT_EQ(page.find("/admin/login"), std::string::npos) << c.why;
  }
  std::string page = landing_document({"", "", ""}, false);
  for (std::string_view p : {"{DEMO_KEY}", "{DEMO_KEY_MASK}", "{DEMO_KEY_OFF}", "{DEMO_KEY_QUOR}"}) {
    EXPECT_EQ(page.find(p), std::string::npos) << p;
  }
  EXPECT_EQ(count(page, std::string(kNoDemoKey)), 3U);
}

TEST(LandingPage, SignInLinkFollowsTheBody) {
  EXPECT_EQ(kSignInLink.size(), 226U);
  std::string page = landing_document({"a", "b", "c"}, true);
  EXPECT_EQ(count(page, "<body>" + std::string(kSignInLink)), 1U);
  EXPECT_EQ(count(page, "href=\"/admin/login\""), 1U);
  EXPECT_NE(kSignInLink.find("Operator sign-in →"), std::string_view::npos);
  for (std::string_view style : {"position:fixed", "top:14px", "right:16px", "z-index:50", "background:#3b5bdb",
                                 "color:#ffffff", "font:600 13px", "padding:8px 14px", "border-radius:8px",
                                 "text-decoration:none"}) {
    EXPECT_NE(kSignInLink.find(style), std::string_view::npos) << style;
  }
}

TEST(LandingPage, HandlerReadsTheFilesOnEveryRequest) {
  KeyDir dir;
  state::HubState s;
  Handler page = landing_page(s, dir.str());
  net::Response first = run(page, request("GET", "/"));
  EXPECT_EQ(first.status, 200U);
  EXPECT_EQ(first.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.headers.get("x-frame-options"), "DENY");
  EXPECT_EQ(first.headers.get("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_EQ(count(first.body, std::string(kNoDemoKey)), 3U);

  dir.write(kDemoKeyFile, "zk-block\n");
  dir.write(kDemoKeyMaskFile, "zk-mask");
  dir.write(kDemoKeyOffFile, "zk-off");
  dir.write(kDemoKeyQuorFile, "zk-quor-secret");
  net::Response second = run(page, request("GET", "/"));
  EXPECT_NE(second.body.find(">zk-block</code>"), std::string::npos);
  EXPECT_NE(second.body.find(">zk-mask</code>"), std::string::npos);
  EXPECT_NE(second.body.find(">zk-off</code>"), std::string::npos);
  EXPECT_EQ(second.body.find("zk-quor-secret"), std::string::npos) << "the quor key is never shown";
  EXPECT_EQ(second.body.find(std::string(kNoDemoKey)), std::string::npos);
}

}  // namespace
}  // namespace zelm::ingress

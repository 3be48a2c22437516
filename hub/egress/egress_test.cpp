#include "hub/egress/egress.h"

#include <gtest/gtest.h>

namespace zelm::pipeline::egress {
namespace {

TEST(EgressState, EntriesAreLoweredAndCollapse) {
  EgressState s = build_state({"API.Example.com", "api.example.com", "[::1]", "Host:8080"});
  EXPECT_EQ(s.allow, (std::set<std::string, std::less<>>{"api.example.com", "[::1]", "host:8080"}));
  EXPECT_TRUE(s.sites.empty());
}

TEST(EgressState, NonAsciiBytesStayAsWritten) {
  EgressState s = build_state({"B\xC3\x9C" "CHER.example"});
  EXPECT_EQ(*s.allow.begin(), "b\xC3\x9C" "cher.example");
}

struct AllowCase {
  std::vector<std::string> allow;
  std::string host;
  bool allowed;
  const char* why;
};

TEST(HostAllowed, Table) {
  const AllowCase cases[] = {
      {{}, "api.example.com", false, "empty list admits nothing"},
      {{}, "", false, "empty list admits not even the empty host"},
      {{"api.example.com"}, "api.example.com", true, "exact"},
      {{"API.EXAMPLE.COM"}, "api.example.com", true, "capital entry, lower host"},
      {{"api.example.com"}, "Api.Example.COM", true, "lower entry, capital host"},
      {{"example.com"}, "api.example.com", false, "no parent-domain match"},
      {{"api.example.com"}, "example.com", false, "no child match"},
      {{"api.example.com"}, "api.example.com.", false, "no trailing-dot handling"},
      {{"api.example.com"}, " api.example.com", false, "no trimming"},
      {{"api.example.com:443"}, "api.example.com", false, "an entry with a port never matches the host"},
      {{"*.example.com"}, "api.example.com", false, "no wildcard"},
      {{"*.example.com"}, "*.example.com", true, "an asterisk is literal text"},
      {{"[::1]"}, "[::1]", true, "bracketed IPv6 literal"},
      {{"::1"}, "[::1]", false, "unbracketed entry does not admit the literal"},
      {{"[::1]"}, "[0:0:0:0:0:0:0:1]", false, "literals compare as written"},
      {{"[FE80::1]"}, "[fe80::1]", true, "IPv6 hex digits compare without case"},
      {{"127.0.0.1"}, "127.0.0.1", true, "IPv4"},
      {{""}, "", true, "an empty entry admits the empty host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_allowed(build_state(c.allow), c.host), c.allowed) << c.why;
  }
}

TEST(ConnectionSites, ValidEntriesAreKeptLowered) {
  auto s = validate_connection_sites(build_state({"a.example"}), {"*.Example.COM", "*.a-b.c0.io"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sites, (std::vector<std::string>{"example.com", "a-b.c0.io"}));
  EXPECT_EQ(s->allow.size(), 1u);
  // A site admits no host, neither the domain nor a subdomain.
  EXPECT_FALSE(host_allowed(*s, "api.example.com"));
  EXPECT_FALSE(host_allowed(*s, "example.com"));
}

TEST(ConnectionSites, BadEntriesStopWithTheExactText) {
  const std::pair<std::string, const char*> bad[] = {
      {"example.com", "no leading *."},
      {"*.", "nothing after *."},
      {"*", "too short"},
      {"", "empty"},
      {"*.example", "a single label"},
      {"*.a..example", "an empty label"},
      {"*.example.com.", "an empty last label"},
      {"*.ex_ample.com", "underscore"},
      {"*.exa mple.com", "space"},
      {"**.example.com", "second asterisk"},
      {"*.\xC3\xA9.com", "non-ASCII"},
  };
  for (const auto& [entry, why] : bad) {
    auto s = validate_connection_sites(EgressState{}, {entry});
    ASSERT_FALSE(s.has_value()) << why;
  }
  auto s = validate_connection_sites(EgressState{}, {"*.example"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "[egress].connection_sites entry \"*.example\" must look like \"*.example.com\"");
  EXPECT_TRUE(s.error().causes().empty());
}

TEST(ConnectionSites, TheEntryIsQuotedWithEscapes) {
  auto s = validate_connection_sites(EgressState{}, {"a\"b\\c\n"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "[egress].connection_sites entry \"a\\\"b\\\\c\\n\" must look like \"*.example.com\"");
}

TEST(ConnectionSites, FirstBadEntryStopsTheCheck) {
  auto s = validate_connection_sites(EgressState{}, {"*.ok.example", "*.one", "bad"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "[egress].connection_sites entry \"*.one\" must look like \"*.example.com\"");
}

struct TargetCase {
  std::string url;
  std::string host;
  std::uint16_t port;
  std::string sent;
};

TEST(ParseTarget, Table) {
  const TargetCase cases[] = {
      {"http://api.example.com/v1/x", "api.example.com", 80, "http://api.example.com/v1/x"},
      {"https://API.Example.COM:8443/v1?a=1&b=2", "api.example.com", 8443, "https://api.example.com:8443/v1?a=1&b=2"},
      {"HTTPS://h.example", "h.example", 443, "https://h.example/"},
      {"http://h.example:/x", "h.example", 80, "http://h.example/x"},
      {"http://h.example/x#frag", "h.example", 80, "http://h.example/x"},
      {"http://h.example?", "h.example", 80, "http://h.example/?"},
      {"http://127.0.0.1:9000/a", "127.0.0.1", 9000, "http://127.0.0.1:9000/a"},
      {"http://[::1]:8080/a", "[::1]", 8080, "http://[::1]:8080/a"},
      {"http://[::1]/a", "[::1]", 80, "http://[::1]/a"},
      {"http://[FE80::A]/", "[fe80::a]", 80, "http://[fe80::a]/"},
      {"http://exa%6Dple.com/", "example.com", 80, "http://example.com/"},
      {"http://my_host.local/", "my_host.local", 80, "http://my_host.local/"},
      // The path may hold bytes a URL cannot; they travel encoded.
      {"http://h.example/a{b}|c", "h.example", 80, "http://h.example/a%7Bb%7D%7Cc"},
      {"http://h.example/q?x=\"y\"", "h.example", 80, "http://h.example/q?x=%22y%22"},
      {"http://h.example/caf\xC3\xA9", "h.example", 80, "http://h.example/caf%C3%A9"},
      // Another host in the path is only a path.
      {"http://h.example//evil.example/x", "h.example", 80, "http://h.example//evil.example/x"},
      {"http://h.example#@evil.example", "h.example", 80, "http://h.example/"},
      {"http://h.example?@evil.example/", "h.example", 80, "http://h.example/?@evil.example/"},
  };
  for (const auto& c : cases) {
    auto t = parse_target(c.url);
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().message();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->url, c.sent) << c.url;
  }
}

TEST(ParseTarget, Refusals) {
  const std::tuple<std::string, TargetErrorCode, const char*> cases[] = {
      {"http://user@h.example/", TargetErrorCode::UserInfo, "user"},
      {"http://user:pw@h.example/", TargetErrorCode::UserInfo, "user and password"},
      {"http://@h.example/", TargetErrorCode::UserInfo, "bare @"},
      {"http://h.example@evil.example/", TargetErrorCode::UserInfo, "allowed host as user information"},
      {"http://h.example\\@evil.example/", TargetErrorCode::InvalidUrl, "backslash in the authority"},
      {"http:///x", TargetErrorCode::NoHost, "empty authority"},
      {"http://:80/x", TargetErrorCode::NoHost, "port only"},
      {"http:x", TargetErrorCode::NoHost, "no authority"},
      {"h.example/x", TargetErrorCode::InvalidUrl, "no scheme"},
      {"", TargetErrorCode::InvalidUrl, "empty"},
      {"ftp://h.example/", TargetErrorCode::UnsupportedScheme, "ftp"},
      {"file:///etc/passwd", TargetErrorCode::UnsupportedScheme, "file"},
      {"http://h.example:0/", TargetErrorCode::BadHost, "port 0"},
      {"http://h.example:65536/", TargetErrorCode::BadHost, "port too large"},
      {"http://h.example:99999/", TargetErrorCode::BadHost, "port that wraps in 16 bits"},
      {"http://[v1.x]/", TargetErrorCode::BadHost, "IPvFuture"},
      {"http://[::1%25eth0]/", TargetErrorCode::InvalidUrl, "zone id"},
      {"http://[::1/", TargetErrorCode::InvalidUrl, "unclosed literal"},
      {"http://h%2Fx.example/", TargetErrorCode::BadHost, "encoded slash in the host"},
      {"http://h%00.example/", TargetErrorCode::BadHost, "encoded NUL in the host"},
      {"http://b%C3%BCcher.example/", TargetErrorCode::BadHost, "non-ASCII host"},
      {"http://h.example/a b", TargetErrorCode::InvalidUrl, "space"},
      {"http://h.example/\r\nX: y", TargetErrorCode::InvalidUrl, "line break"},
      // The authority must end at "/", "?", "#" or the end of the URL.
      {"http://127.0.0.1.x.localhost:18101", TargetErrorCode::InvalidUrl, "an address that goes on as a name"},
      {"http://127.0.0.1.x.localhost:18101/v1", TargetErrorCode::InvalidUrl, "the same with a path"},
      {"http://127.0.0.1x:80/", TargetErrorCode::InvalidUrl, "letters after an address"},
      {"http://1.2.3.4.5/", TargetErrorCode::InvalidUrl, "a fifth number"},
      {"http://127.0.0.1%2e/", TargetErrorCode::InvalidUrl, "an encoded dot after an address"},
      {"http://h.example:80:90/", TargetErrorCode::InvalidUrl, "a second port"},
      {"http://[::1]x/", TargetErrorCode::InvalidUrl, "text after an IPv6 literal"},
      {"http://[::1]:80x/", TargetErrorCode::InvalidUrl, "text after a port"},
  };
  for (const auto& [url, code, why] : cases) {
    auto t = parse_target(url);
    ASSERT_FALSE(t.has_value()) << why << ": host " << t->host;
    EXPECT_EQ(t.error().code, code) << why << ": " << t.error().message();
    EXPECT_EQ(t.error().message().find("evil"), std::string::npos) << "the text never quotes the URL";
  }
}

TEST(ParseTarget, TextsNameWhatIsWrong) {
  EXPECT_EQ(parse_target("http://u@h/").error().message(), "URL carries user information");
  EXPECT_EQ(parse_target("http:///").error().message(), "URL has no host");
  EXPECT_EQ(parse_target("ftp://h/").error().message(), "scheme is not http or https");
  EXPECT_EQ(parse_target("http://127.0.0.1.x.localhost/").error().message(),
            "URL authority is not followed by \"/\", \"?\", \"#\" or the end");
}

TEST(HostOfAuthority, Table) {
  EXPECT_EQ(host_of_authority("API.example.com:443").value(), "api.example.com");
  EXPECT_EQ(host_of_authority("api.example.com").value(), "api.example.com");
  EXPECT_EQ(host_of_authority("[::1]:8080").value(), "[::1]");
  EXPECT_EQ(host_of_authority("[::1]").value(), "[::1]");
  EXPECT_EQ(host_of_authority("10.0.0.1:1").value(), "10.0.0.1");
  EXPECT_EQ(host_of_authority("u@h.example").error().code, TargetErrorCode::UserInfo);
  EXPECT_EQ(host_of_authority("").error().code, TargetErrorCode::NoHost);
  EXPECT_EQ(host_of_authority(":80").error().code, TargetErrorCode::NoHost);
  EXPECT_EQ(host_of_authority("h.example:70000").error().code, TargetErrorCode::BadHost);
  EXPECT_EQ(host_of_authority("h.example/x").error().code, TargetErrorCode::InvalidUrl);
  EXPECT_EQ(host_of_authority("h .example").error().code, TargetErrorCode::InvalidUrl);
}

TEST(Prepare, EnvironmentProxyOnlyForAdmittedHosts) {
  EgressState s = build_state({"allowed.example"});
  net::ClientRequest r;
  prepare(s, parse_target("http://ALLOWED.example:81/a").value(), r);
  EXPECT_EQ(r.url, "http://allowed.example:81/a");
  EXPECT_EQ(r.environment_proxy, std::optional<bool>(true));
  prepare(s, parse_target("https://other.example/").value(), r);
  EXPECT_EQ(r.url, "https://other.example/");
  EXPECT_EQ(r.environment_proxy, std::optional<bool>(false));
}

}  // namespace
}  // namespace zelm::pipeline::egress

namespace zelm::pipeline::egress {
namespace {

TEST(ParseWsTarget, SchemesAndDefaultPorts) {
  const TargetCase cases[] = {
      {"ws://h.example/stream?x=1", "h.example", 80, "ws://h.example/stream?x=1"},
      {"wss://H.example", "h.example", 443, "wss://h.example/"},
      {"ws://127.0.0.1:9001", "127.0.0.1", 9001, "ws://127.0.0.1:9001/"},
      {"wss://[::1]:8443/a", "[::1]", 8443, "wss://[::1]:8443/a"},
  };
  for (const auto& c : cases) {
    auto t = parse_ws_target(c.url);
    ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().message();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->url, c.sent) << c.url;
  }
  EXPECT_EQ(parse_ws_target("wss://h.example")->scheme, "wss");
}

TEST(ParseWsTarget, OtherSchemesAndUserInfoAreRefused) {
  for (std::string_view url : {"http://h.example/", "https://h.example/", "ftp://h.example/"}) {
    auto t = parse_ws_target(url);
    ASSERT_FALSE(t.has_value()) << url;
    EXPECT_EQ(t.error().code, TargetErrorCode::UnsupportedScheme) << url;
    EXPECT_EQ(t.error().message(), "scheme is not ws or wss") << url;
  }
  EXPECT_EQ(parse_ws_target("ws://user:pw@h.example/").error().code, TargetErrorCode::UserInfo);
  EXPECT_EQ(parse_target("ws://h.example/").error().message(), "scheme is not http or https");
}

}  // namespace
}  // namespace zelm::pipeline::egress

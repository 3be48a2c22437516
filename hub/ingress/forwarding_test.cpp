/*
 * Checks the passthrough steps one by one on literal paths and header lists, without a network.
 * One builder turns (id, prefix) pairs into a registry through build_passthrough_registry, so the
 * ordering and clean-up of prefixes is tested along with the matching; the other turns (name,
 * value) pairs into headers in the given order. Route tests compare the id and the remainder.
 * Several header tests feed the result of route_credential into forward_headers, because the
 * stripping depends on the two agreeing.
 */
#include "hub/ingress/forwarding.h"

#include <gtest/gtest.h>

#include "hub/config/env_ref.h"

namespace zelm::pipeline::proxy_passthrough {
namespace {

// value() throws if the builder refuses the prefixes, so a bad set-up fails the test instead of
// yielding an empty registry.
PassthroughRegistry registry(std::vector<std::pair<std::string, std::string>> prefixes) {
  std::vector<config::ProxyCfg> proxies;
  for (auto& [id, prefix] : prefixes) {
    config::ProxyCfg p;
    p.id = id;
    p.prefix = prefix;
    p.upstream = "http://127.0.0.1:9/" + id;
    proxies.push_back(p);
  }
  return build_passthrough_registry(proxies, config::fixed_env({})).value();
}

TEST(MatchRoute, LongestPrefixAndBoundaries) {
  // "short" is listed before the longer "long", so the first case relies on the builder sorting
  // the prefixes. "bare" has no leading slash, yet "/bare/y" must find it. "/x/" and "/" keep
  // their final slash, and the next character must then be "/" or "?" again: "/x/" matches itself
  // with an empty remainder, while "/x/api" and "/other" match nothing.
  auto r = registry({{"short", "/ollama"}, {"long", "/ollama/v1"}, {"slash", "/x/"}, {"root", "/"}, {"bare", "bare"}});
  struct Case {
    std::string path;
    // Nullopt when no route may match; `remainder` is then not looked at.
    std::optional<std::string> id;
    std::string remainder;
  };
  const Case cases[] = {
      {"/ollama/v1/chat/completions", "long", "/chat/completions"},
      {"/ollama/api/tags", "short", "/api/tags"},
      {"/ollama", "short", ""},
      {"/ollama/", "short", "/"},
      {"/ollamax", std::nullopt, ""},
      {"/ollama/v10", "short", "/v10"},
      {"/x/", "slash", ""},
      {"/x/api", std::nullopt, ""},
      {"/", "root", ""},
      {"/other", std::nullopt, ""},
      {"/bare/y", "bare", "/y"},
  };
  for (const auto& c : cases) {
    auto m = match_route(r, c.path);
    if (!c.id) {
      EXPECT_FALSE(m.has_value()) << c.path;
      continue;
    }
    // ASSERT leaves the test on failure, so the lines below never dereference an empty match.
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(m->route->id, *c.id) << c.path;
    EXPECT_EQ(m->remainder, c.remainder) << c.path;
  }
}

TEST(RouteOfPath, DotSegmentsAreResolvedBeforeThePrefixMatch) {
  // "deep" lies under "pt", which lets a path leave one route and still land on another.
  auto r = registry({{"pt", "/pt"}, {"deep", "/pt/deep"}, {"other", "/other"}});
  struct Case {
    std::string path;
    std::optional<std::string> id;  // nullopt: no route
    std::string remainder;
    // Stands for PathRefused, which is a different answer from finding no route.
    bool refused = false;
  };
  // "/pt/a/%2E%2e/b" resolves to "/pt/b" and stays on pt, so the remainder is "/b".
  // "/pt/%2E./other/x" is under pt as written but resolves to "/other/x", a different route, and
  // is refused. "/nowhere/../also" matches nothing before or after, so it is no refusal, only no
  // route. "/pt/a%2fb" passes because neither piece around the encoded slash is a dot segment.
  const Case cases[] = {
      {"/pt/v1/chat", "pt", "/v1/chat"},
      {"/pt/a/../b", "pt", "/b"},
      {"/pt/./b/.", "pt", "/b/"},
      {"/pt/a/%2E%2e/b", "pt", "/b"},
      {"/pt/a/.%2e", "pt", "/"},
      {"/x/../pt/b", "pt", "/b"},
      {"/pt/deep/../x", std::nullopt, "", true},  // leaves the longer route it was written under
      {"/pt/..a/b", "pt", "/..a/b"},
      {"/pt/...", "pt", "/..."},
      {"/pt/../secret", std::nullopt, "", true},
      {"/pt/%2e%2e/secret", std::nullopt, "", true},
      {"/pt/%2E./other/x", std::nullopt, "", true},
      {"/pt/..", std::nullopt, "", true},
      {"/pt/a/../../other", std::nullopt, "", true},
      {"/..", std::nullopt, "", true},
      {"/pt/..%2fsecret", std::nullopt, "", true},
      {"/pt/a%2F..%2F..%2Fsecret", std::nullopt, "", true},
      {"/pt/..%5csecret", std::nullopt, "", true},
      {"/pt/a%2fb", "pt", "/a%2fb"},
      {"/nowhere/../also", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Two layers: the outer one tells refused from handled, the inner one tells a route from none.
    auto got = route_of_path(r, c.path);
    if (c.refused) {
      EXPECT_FALSE(got.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path;
    if (!c.id) {
      EXPECT_FALSE(got->has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.path;
    EXPECT_EQ((*got)->route->id, *c.id) << c.path;
    EXPECT_EQ((*got)->remainder, c.remainder) << c.path;
  }
}

// Repeated names stay separate entries, which the two Accept fields below depend on.
net::Headers headers(std::vector<std::pair<std::string, std::string>> fields) {
  net::Headers h;
  for (auto& [n, v] : fields) h.add(n, v);
  return h;
}

TEST(RouteCredential, Table) {
  // With all three headers present, x-zelm-token wins whether zelm_auth is on or off.
  auto both = headers({{"Authorization", "Bearer bearer-key"}, {"x-api-key", "api-key"}, {"x-zelm-token", "zelm"}});
  EXPECT_EQ(route_credential(both, true).token, "zelm");
  EXPECT_EQ(route_credential(both, true).source, CredentialSource::ZelmToken);
  EXPECT_EQ(route_credential(both, false).token, "zelm");
  // The control byte makes the token header unusable, so the search goes on: with zelm_auth it
  // reaches the bearer, without it there is no credential.
  auto bad_token = headers({{"Authorization", "Bearer bearer-key"}, {"x-zelm-token", std::string("a\x01", 2)}});
  EXPECT_EQ(route_credential(bad_token, true).token, "bearer-key");
  EXPECT_EQ(route_credential(bad_token, true).source, CredentialSource::Authorization);
  EXPECT_EQ(route_credential(bad_token, false).token, "");
  EXPECT_EQ(route_credential(bad_token, false).source, CredentialSource::None);
  auto key = headers({{"x-api-key", "api-key"}});
  EXPECT_EQ(route_credential(key, true).token, "api-key");
  EXPECT_EQ(route_credential(key, true).source, CredentialSource::ApiKey);
  // An empty token header still counts as presented, so the source is ZelmToken and not None.
  auto empty = headers({{"x-zelm-token", ""}});
  EXPECT_EQ(route_credential(empty, true).token, "");
  EXPECT_EQ(route_credential(empty, true).source, CredentialSource::ZelmToken);
}

TEST(ForwardHeaders, DropsHopAndHubHeadersAndEndsWithTheRoutesOwn) {
  PassthroughRoute route;
  route.upstream = "http://up.example";
  // Of these eleven fields three survive: both Accept values and Content-Type. The client's own
  // upstream and stream headers are included to show that they are not taken over.
  auto in = headers({{"Host", "hub"},
                     {"Accept-Encoding", "gzip"},
                     {"X-Zelm-Token", "t"},
                     {"x-zelm-cache", "bypass"},
                     {"X-Zelm-Cache-Ttl", "5"},
                     {"X-Zelm-Upstream", "http://evil.example"},
                     {"x-zelm-stream", "1"},
                     {"Accept", "a"},
                     {"Accept", "b"},
                     {"X-Bin", std::string("v\x01", 2)},
                     {"Content-Type", "application/json"}});
  auto out = forward_headers(in, route, Credential{"t", CredentialSource::ZelmToken});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : out.fields()) got.emplace_back(f.name, f.value);
  // The whole list is compared, order included. Streaming is not switched on yet, so there is no
  // stream entry although the client sent one.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"accept", "a"},
                                                                  {"accept", "b"},
                                                                  {"content-type", "application/json"},
                                                                  {"x-zelm-upstream", "http://up.example"}}));
  route.stream_response = true;
  out = forward_headers(in, route, Credential{"t", CredentialSource::ZelmToken});
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(out.fields().size(), 2u);
  EXPECT_EQ(out.fields().back().name, "x-zelm-stream");
  EXPECT_EQ(out.fields().back().value, "1");
  EXPECT_EQ(out.fields()[out.fields().size() - 2].name, "x-zelm-upstream");
  // A count of one shows that the client's value was replaced and not merely joined by the
  // route's.
  EXPECT_EQ(out.count("x-zelm-upstream"), 1u);
  EXPECT_EQ(out.count("x-zelm-stream"), 1u);
}

TEST(ForwardHeaders, TheHubCredentialNeverTravels) {
  PassthroughRoute route;
  route.upstream = "http://up.example";
  // Two different values, so that losing one header can be told from losing both. With zelm_auth
  // the bearer is the hub credential and x-api-key is left for the upstream.
  auto in = headers({{"Authorization", "Bearer hub-key"}, {"x-api-key", "provider-key"}});
  auto with_auth = forward_headers(in, route, route_credential(in, true));
  EXPECT_FALSE(with_auth.contains("authorization"));
  EXPECT_EQ(with_auth.get("x-api-key").value_or(""), "provider-key");
  // zelm_auth off: both belong to the upstream.
  auto without = forward_headers(in, route, route_credential(in, false));
  // The credential is empty here, and an empty token matches no header value.
  EXPECT_EQ(without.get("authorization").value_or(""), "Bearer hub-key");
  EXPECT_EQ(without.get("x-api-key").value_or(""), "provider-key");
  // Alone, x-api-key is itself the hub credential and has to go.
  auto keyed = headers({{"x-api-key", "hub-key"}});
  EXPECT_FALSE(forward_headers(keyed, route, route_credential(keyed, true)).contains("x-api-key"));
}

TEST(ForwardHeaders, TheHubCredentialInAnyHeaderIsStripped) {
  PassthroughRoute route;
  route.upstream = "http://up.example";
  // The token appears as a bare value, after "Bearer ", and after a scheme with two spaces and a
  // trailing blank. "hub-key2" only begins with it and must pass, since the whole value has to
  // match.
  auto in = headers({{"X-Zelm-Token", "hub-key"},
                     {"Authorization", "Bearer hub-key"},
                     {"x-api-key", "hub-key"},
                     {"X-Other", "hub-key"},
                     {"Proxy-Auth-Ish", "Basic  hub-key "},
                     {"X-Near", "hub-key2"},
                     {"X-Provider", "Bearer provider-key"}});
  for (bool zelm_auth : {true, false}) {
    auto out = forward_headers(in, route, route_credential(in, zelm_auth));
    // find gives 0 for x-near, whose value starts with the token. For the other fields npos is
    // expected, so the token may not occur even as part of a longer value.
    for (const auto& f : out.fields()) EXPECT_EQ(f.value.find("hub-key"), f.name == "x-near" ? 0u : std::string::npos) << f.name;
    EXPECT_EQ(out.get("x-provider").value_or(""), "Bearer provider-key");
  }
  // No token header this time: the token comes from x-api-key, and x-copy is dropped only because
  // its value is the same.
  auto keyed = headers({{"x-api-key", "hub-key"}, {"x-copy", "hub-key"}});
  auto out = forward_headers(keyed, route, route_credential(keyed, true));
  EXPECT_FALSE(out.contains("x-api-key"));
  EXPECT_FALSE(out.contains("x-copy"));
}

TEST(ForwardHeaders, HopByHopHeadersStayOnTheirHop) {
  PassthroughRoute route;
  route.upstream = "http://up.example";
  // The uneven blanks and capitals matter: " X-Private " has to be trimmed and lowered before it
  // can match the x-private field below.
  auto in = headers({{"Connection", "keep-alive, X-Private ,Upgrade"},
                     {"Keep-Alive", "timeout=5"},
                     {"TE", "trailers"},
                     {"Trailer", "x-sum"},
                     {"Upgrade", "websocket"},
                     {"Expect", "100-continue"},
                     {"Proxy-Authorization", "Basic eA=="},
                     {"Proxy-Connection", "keep-alive"},
                     {"Transfer-Encoding", "chunked"},
                     {"x-private", "p"},
                     {"X-Kept", "k"}});
  // With an empty credential no field is dropped for carrying a token, so the hop rules are tested
  // on their own.
  auto out = forward_headers(in, route, Credential{});
  std::vector<std::string> names;
  for (const auto& f : out.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-kept", "x-zelm-upstream"}));
}

TEST(ContentType, SniffAndValidity) {
  EXPECT_EQ(sniff_content_type(" \n[1]"), "application/json");
  EXPECT_EQ(sniff_content_type("\t{}"), "application/json");
  EXPECT_EQ(sniff_content_type("abc"), "application/octet-stream");
  EXPECT_EQ(sniff_content_type(""), "application/octet-stream");
  // Blanks alone leave no byte to judge, so the result is the same as for an empty body.
  EXPECT_EQ(sniff_content_type(" \r\n"), "application/octet-stream");
  EXPECT_TRUE(valid_content_type("text/plain;\tcharset=utf-8"));
  // A line break would end the header and let the rest of the value pass as another one.
  EXPECT_FALSE(valid_content_type("text/plain\r\nx: y"));
  EXPECT_FALSE(valid_content_type("a\x7f"));
  EXPECT_EQ(answer_status(200), 200u);
  // Both ends of 100..999 are inside the range; one step beyond either gives 502.
  EXPECT_EQ(answer_status(100), 100u);
  EXPECT_EQ(answer_status(999), 999u);
  EXPECT_EQ(answer_status(1000), 502u);
  EXPECT_EQ(answer_status(99), 502u);
}

}  // namespace
}  // namespace zelm::pipeline::proxy_passthrough

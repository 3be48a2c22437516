/*
 * Tests manifest parsing through the public functions, then endpoint completion and the JSON form.
 * The plug-in cases show that undefined keys are refused and the connector cases that they are
 * ignored, while wrong types and incomplete sections fail for both. Error texts are matched by
 * fragments, so the wording around them may change.
 */
#include "hub/config/manifests.h"

#include <gtest/gtest.h>

namespace zelm::config {
namespace {

TEST(PluginManifest, DefaultsAndNesting) {
  auto m = parse_plugin_manifest(R"(name = "echo"
version = "1.0"
author = "a"
[budget]
max_memory_mb = 8
)");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "echo");
  EXPECT_TRUE(m->routes.empty());
  // Only max_memory_mb was written; the other two numbers are PluginBudget's own defaults.
  EXPECT_EQ(m->budget, (PluginBudget{8, 10000000, 30000}));
  EXPECT_TRUE(m->dependencies.connectors.empty());
  EXPECT_TRUE(m->egress.allowed_hosts.empty());

  // The first route is a table and the second an array of its values, so both notations are read
  // within one list.
  auto routes = parse_plugin_manifest(R"(name = "r"
version = "1"
author = "a"
routes = [{method = "post", path = "/x"}, ["GET", "/y"]]
dependencies = {connectors = ["c1", "c2"]}
)");
  ASSERT_TRUE(routes) << routes.error();
  ASSERT_EQ(routes->routes.size(), 2u);
  EXPECT_EQ(routes->routes[1], (PluginRouteEntry{"GET", "/y"}));
  EXPECT_EQ(routes->dependencies.connectors.size(), 2u);
}

TEST(PluginManifest, Refusals) {
  const std::string head = "name = \"p\"\nversion = \"1\"\nauthor = \"a\"\n";
  // Each `reason` only has to occur somewhere in the message. The value 4294967296 is one past the
  // largest 32-bit unsigned integer, so it tests the range check rather than the syntax.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {head + "extra = 1\n", "unknown field `extra`"},
      {head + "routes = [{method = \"POST\", path = \"/a\", third = 1}]\n", "unknown field `third`"},
      {head + "[budget]\nmax_memory_mb = 4294967296\n", "invalid value"},
      {head + "[budget]\nfuel_per_request = -1\n", "invalid value"},
      {"name = \"p\"\nversion = \"1\"\n", "missing field `author`"},
      {head + "routes = [[\"POST\"]]\n", "expected struct RouteEntry with 2 elements"},
      {head + "name = \"q\"\n", "at line"},  // a key given twice
      {head + "[budget]\nmax_memory_mb = \"8\"\n", "invalid type"},
  };
  for (const auto& c : cases) {
    auto m = parse_plugin_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.reason), std::string::npos) << c.text << " -> " << m.error();
  }
  // Only the refusal is checked. The document has an undefined key and lacks all three required
  // ones, and the test does not settle which is reported.
  auto positional = parse_plugin_manifest("x = 1");
  ASSERT_FALSE(positional);
}

TEST(ConnectorManifest, ReadsIgnoringUnknownKeys) {
  auto m = parse_connector_manifest(R"(id = "other"
model = "m"
unknown = 3
mode = { proxy = {} }
[capabilities]
streaming_response = true
whatever = "x"
[transport]
modes = ["post", "ws", "stream"]
[transport.post]
path = "/custom"
)");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->mode, ConnectorMode::Proxy);
  EXPECT_TRUE(m->capabilities.streaming_response);
  EXPECT_EQ(m->capabilities.input, "text");
  EXPECT_FALSE(m->health);
  // The id from the document is replaced before completion, and the paths expected below show that
  // the new one is used.
  m->id = "x";
  infer_route_lines(*m);
  EXPECT_EQ(m->transport.post->path, "/custom");
  // The post section was present without a limit, so its 0 stays instead of becoming the inferred
  // 10000000.
  EXPECT_EQ(m->transport.post->max_body_bytes, 0u);
  EXPECT_EQ(m->transport.ws->path, "/v1/stream/x");
  EXPECT_EQ(m->transport.stream->path, "/v1/infer/x");
}

// Ignoring unknown keys does not loosen the other rules: required keys, ranges and types still
// apply, and `mode` written as a table must hold exactly one key.
TEST(ConnectorManifest, Refusals) {
  const char* cases[] = {
      "[health]\ninterval_seconds = 5\n",          // health without check_url
      "mode = { wasm = {}, proxy = {} }\n",        // two keys
      "mode = {}\n",                               // none
      "mode = \"other\"\n",
      "[transport.post]\nmax_body_bytes = 1\n",    // post without path
      "[transport.ws]\npath = \"/w\"\nmin_chunk_ms = -1\n",
      "aliases = \"a\"\n",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_connector_manifest(text)) << text;
}

TEST(ConnectorManifest, DefaultAndJson) {
  ConnectorManifest m = default_connector_manifest("x");
  infer_route_lines(m);
  EXPECT_EQ(connector_manifest_json(m),
            R"({"id":"x","display_name":"","model":"","provider":"","version":"","mode":"wasm",)"
            R"("capabilities":{"input":"text","output":"text","modalities":[],"streaming_response":false},)"
            R"("transport":{"modes":["post"],"ws":null,"post":{"path":"/v1/infer/x","max_body_bytes":10000000},)"
            R"("stream":null},"health":null,"aliases":[]})");
  m.requires_connector_auth = true;
  // The quote inside the URL is there to show that values are escaped in the output.
  m.health = HealthConfig{"http://h/\"q", 30};
  const std::string json = connector_manifest_json(m);
  EXPECT_TRUE(json.ends_with(R"("health":{"check_url":"http://h/\"q","interval_seconds":30},"aliases":[],"requires_connector_auth":true})"))
      << json;
}

}  // namespace
}  // namespace zelm::config

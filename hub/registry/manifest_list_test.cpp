/*
 * Checks how manifests for proxy connectors are built and how they merge with configured ones into
 * a single list. Two small builders make the inputs, and the expectations compare whole fields and
 * the final order of ids. The alias tests capture the log, because an alias that leads nowhere
 * shows up as a warning and not in the returned list.
 */
#include "hub/registry/manifest_list.h"

#include <gtest/gtest.h>

#include "base/log/captured_log.h"

namespace zelm::registry {
namespace {

config::ProxyConnectorCfg proxy(std::string id, bool stream = false) {
  config::ProxyConnectorCfg p;
  p.id = std::move(id);
  p.upstream_url = "http://127.0.0.1:1/v1";
  p.stream_response = stream;
  return p;
}

// The display name is what tells a configured manifest from a proxy one with the same id, since a
// proxy without a display name shows its id.
config::ConnectorManifest configured(std::string id, std::string display) {
  config::ConnectorManifest m = config::default_connector_manifest(std::move(id));
  m.display_name = std::move(display);
  config::infer_route_lines(m);
  return m;
}

TEST(ManifestList, ProxyManifests) {
  auto plain = proxy_manifest(proxy("p"));
  EXPECT_EQ(plain.display_name, "p");
  EXPECT_EQ(plain.mode, config::ConnectorMode::Proxy);
  EXPECT_EQ(plain.capabilities.input, "text");
  EXPECT_EQ(plain.capabilities.output, "text");
  EXPECT_TRUE(plain.capabilities.modalities.empty());
  EXPECT_EQ(plain.transport.modes, (std::vector<std::string>{"post"}));
  ASSERT_TRUE(plain.transport.post);
  EXPECT_EQ(plain.transport.post->path, "/v1/infer/p");
  EXPECT_EQ(plain.transport.post->max_body_bytes, 10000000u);
  EXPECT_FALSE(plain.transport.stream);

  auto cfg = proxy("s", true);
  cfg.display_name = "Streamer";
  cfg.modalities = std::vector<std::string>{"image"};
  auto streaming = proxy_manifest(cfg);
  EXPECT_EQ(streaming.display_name, "Streamer");
  EXPECT_TRUE(streaming.capabilities.streaming_response);
  EXPECT_EQ(streaming.capabilities.modalities, (std::vector<std::string>{"image"}));
  // Streaming adds a mode in front and keeps "post", so the order of the two is part of the check.
  EXPECT_EQ(streaming.transport.modes, (std::vector<std::string>{"stream", "post"}));
  ASSERT_TRUE(streaming.transport.stream);
  EXPECT_EQ(streaming.transport.stream->path, "/v1/infer/s");
  EXPECT_EQ(streaming.transport.stream->content_type, "");
}

TEST(ManifestList, SortedWithConfiguredFirstAndTheAliasWarning) {
  log::CapturedLog captured;
  // The input is out of order and "b" occurs as both a configured and a proxy connector. Sorting
  // by id gives a, b, b, c: the duplicate stays, with the configured one ("first") ahead of the
  // proxy ("b").
  auto list = resolve_model_aliases({configured("b", "first"), configured("a", "wasm")}, {proxy("b"), proxy("c")},
                                    {{"fast", "c"}, {"lost", "gone"}, {"also", "nowhere"}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : list) got.emplace_back(m.id, m.display_name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "wasm"}, {"b", "first"}, {"b", "b"}, {"c", "c"}}));
  // "fast" finds "c"; "lost" and "also" find nothing. Both go into one warning with a count of 2,
  // ordered by alias and not by input.
  EXPECT_EQ(captured.count(kInvisibleAliases), 1);
  EXPECT_EQ(captured.count(R"("count":2)"), 1);
  EXPECT_EQ(captured.count(R"("aliases":"also -> nowhere, lost -> gone")"), 1) << captured.all();

  // No manifest at all: every alias is reported; none: nothing logged.
  log::CapturedLog empty;
  EXPECT_TRUE(resolve_model_aliases({}, {}, {{"x", "y"}}).empty());
  EXPECT_EQ(empty.count(R"("aliases":"x -> y")"), 1);
  log::CapturedLog quiet;
  (void)resolve_model_aliases({}, {proxy("p")}, {{"fast", "p"}});
  EXPECT_EQ(quiet.count(kInvisibleAliases), 0);
}

}  // namespace
}  // namespace zelm::registry

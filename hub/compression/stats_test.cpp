/*
 * Pins down how compression settings are validated, summarised and swapped, and how the counters
 * and the prefix table are reported. Each test that needs a CompressionStats builds its own with
 * null metrics, so its counters start at zero and the tests do not depend on each other. Within a
 * test the steps do build on earlier ones, since settings and counters carry over.
 */
#include "hub/compression/stats.h"

#include <gtest/gtest.h>

namespace zelm::ingress::compression {
namespace {

TEST(CompressionSettings, ValidationTable) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing; each edits a fresh
    // default configuration, so a row names only the fields it changes.
    void (*edit)(CompressionCfg&);
    std::optional<std::string> expect;
  } cases[] = {
      {[](CompressionCfg&) {}, std::nullopt},
      {[](CompressionCfg& c) { c.zstd_level = 0; }, "zstd_level 0 outside 1..=19"},
      {[](CompressionCfg& c) { c.zstd_level = 20; }, "zstd_level 20 outside 1..=19"},
      {[](CompressionCfg& c) { c.zstd_level = 19; }, std::nullopt},
      {[](CompressionCfg& c) { c.brotli_quality = 12; }, "brotli_quality 12 outside 0..=11"},
      {[](CompressionCfg& c) { c.gzip_level = 10; }, "gzip_level 10 outside 0..=9"},
      {[](CompressionCfg& c) { c.max_inflate_ratio = 0; }, "max_inflate_ratio must be >= 1"},
      {[](CompressionCfg& c) { c.max_inflate_ratio = 1; }, std::nullopt},
      {[](CompressionCfg& c) {
         // Two faults at once: the expected text names only zstd_level, which fixes the order of
         // the checks.
         c.zstd_level = 0;
         c.max_inflate_ratio = 0;
       },
       "zstd_level 0 outside 1..=19"},
  };
  for (const auto& c : cases) {
    CompressionCfg cfg;
    c.edit(cfg);
    EXPECT_EQ(validate_settings(cfg), c.expect);
  }
}

TEST(CompressionSettings, SummaryAndSwap) {
  EXPECT_EQ(summary(CompressionCfg{}),
            "enabled=false responses=true requests=true algorithms=[Zstd, Gzip, Br] min_size=1024 ratio=100 "
            "levels=zstd:3/br:4/gzip:6 overrides=0");
  CompressionStats stats(nullptr);
  CompressionCfg next;
  next.enabled = true;
  next.algorithms = {CompressionAlgorithm::Deflate};
  auto swapped = stats.swap_runtime_config(next);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->first.substr(0, 13), "enabled=false");
  EXPECT_NE(swapped->second.find("enabled=true"), std::string::npos);
  EXPECT_NE(swapped->second.find("algorithms=[Deflate]"), std::string::npos);
  // next still has enabled=true and Deflate from the accepted swap, so gzip_level is the only
  // reason for refusal.
  next.gzip_level = 10;
  auto refused = stats.swap_runtime_config(next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "gzip_level 10 outside 0..=9");
  EXPECT_TRUE(stats.settings()->enabled) << "refused swap leaves the running settings";
}

TEST(CompressionStats, StatsDocument) {
  CompressionStats stats(nullptr);
  EXPECT_EQ(json::to_string(stats.stats_json()),
            R"({"algorithms":["zstd","gzip","br"],"bomb_rejects":0,"by_algorithm":{},"bytes_raw":0,"bytes_wire":0,)"
            R"("enabled":false,"savings_pct":0.0,"unsupported_codings":0})");
  stats.record_transcode(Direction::Egress, CompressionAlgorithm::Gzip, 10000, 2500, 0, 1000);
  std::string doc = json::to_string(stats.stats_json());
  EXPECT_NE(doc.find(R"("by_algorithm":{"gzip":{"bytes_raw":10000,"bytes_wire":2500,"transcodes":1}})"),
            std::string::npos)
      << doc;
  // (10000 - 2500) / 10000 is 75 percent; the search stops after the digits, so "75.0" matches
  // too.
  EXPECT_NE(doc.find(R"("savings_pct":75)"), std::string::npos) << doc;

  for (auto coding : {CompressionAlgorithm::Zstd, CompressionAlgorithm::Deflate, CompressionAlgorithm::Br}) {
    stats.record_transcode(Direction::Ingress, coding, 10, 5, 0, 0);
  }
  doc = json::to_string(stats.stats_json());
  // The opening brace and bytes_raw in the pattern skip the same names in the "algorithms" array.
  auto at = [&](const char* key) { return doc.find(std::string("\"") + key + "\":{\"bytes_raw\""); };
  EXPECT_LT(at("br"), at("deflate")) << doc;
  EXPECT_LT(at("deflate"), at("gzip")) << doc;
  EXPECT_LT(at("gzip"), at("zstd")) << doc;
  // npos is the largest value, so a missing zstd entry would pass the comparison above.
  EXPECT_NE(at("zstd"), std::string::npos) << doc;
}

TEST(CompressionStats, PrefixTableLongestFirstStable) {
  CompressionStats stats(nullptr);
  // "/p" and "/q" tie at length 2, so "a" must stay ahead of "c".
  stats.install_overrides({{"/p", "a"}, {"/p/x", "b"}, {"/q", "c"}});
  auto t = stats.prefixes();
  ASSERT_EQ(t->size(), 3U);
  EXPECT_EQ((*t)[0].second, "b");
  EXPECT_EQ((*t)[1].second, "a");
  EXPECT_EQ((*t)[2].second, "c");
}

}  // namespace
}  // namespace zelm::ingress::compression

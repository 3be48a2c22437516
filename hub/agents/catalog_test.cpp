/*
 * Checks the agent and knowledge-base catalogs over an in-memory store, with captured logs and
 * injected store failures. put() and remove() leave the view alone, so the tests call rebuild()
 * before they look at it. Exact counts of log lines show what is logged once.
 */
#include "hub/agents/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/store/mem_kv.h"
#include "hub/store/testing/log_capture.h"

namespace zelm::agents {
namespace {

using ::testing::HasSubstr;

AgentManifest agent(std::string id, std::string name = "") {
  return AgentManifest{.id = std::move(id), .display_name = std::move(name)};
}

std::vector<std::string> ids(const AgentsView& view) {
  std::vector<std::string> out;
  for (const auto& m : view) out.push_back(m.id + ":" + std::string(source_word(m.source)));
  return out;
}

TEST(AgentsView, DynamicHidesStaticAndOrderIsBytewise) {
  // "B" is byte 0x42 and "a" is 0x61, so the capital sorts first; the b from the second list
  // replaces the static one.
  AgentsView view = build_agents_view({agent("b", "static b"), agent("a")}, {agent("b", "dyn b"), agent("B")});
  EXPECT_EQ(ids(view), (std::vector<std::string>{"B:dynamic", "a:static", "b:dynamic"}));
  EXPECT_EQ(view[2].display_name, "dyn b");
}

TEST(AgentCatalog, LoadPutListRemoveAndRebuild) {
  store::testing::LogCapture logs;
  auto kv = std::make_shared<store::MemKv>();
  // A row under key "k" whose id is "b" lists as b; a row that does not
  // decode is skipped with one warning, on every listing, once.
  ASSERT_TRUE(kv->put(kAgentsNamespace, "k", R"({"id":"b"})"));
  ASSERT_TRUE(kv->put(kAgentsNamespace, "bad", "not a manifest"));
  AgentCatalog catalog({agent("a"), agent("b"), agent("c")}, kv);
  ASSERT_TRUE(catalog.load());
  EXPECT_EQ(ids(*catalog.view()), (std::vector<std::string>{"a:static", "b:dynamic", "c:static"}));
  EXPECT_EQ(logs.count("agents loaded"), 1u);
  // The undecodable row is not counted as dynamic, and the dynamic b takes the place of the static
  // b, so 3 and 1 make 3, not 4.
  EXPECT_EQ(logs.count("static_count=3 dynamic_count=1 total=3"), 1u);

  AgentManifest stored = agent("d");
  // A static mark on the way in shows that put() and get() still yield dynamic.
  stored.source = AgentSource::Static;
  ASSERT_TRUE(catalog.put(stored));
  auto got = catalog.get("d");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->source, AgentSource::Dynamic);
  catalog.rebuild();
  EXPECT_EQ(catalog.view()->size(), 4u);
  // load() and rebuild() have both met the bad row by now.
  EXPECT_EQ(logs.count("stored row does not decode; skipped"), 1u);

  EXPECT_EQ(catalog.remove("d"), true);
  EXPECT_EQ(catalog.remove("d"), false);
  EXPECT_THAT(catalog.get("bad").error().one_line(), HasSubstr("decode agent manifest"));
  EXPECT_TRUE(catalog.is_static("a"));
  EXPECT_FALSE(catalog.is_static("d"));
}

TEST(AgentCatalog, FailuresCarryTheirContexts) {
  store::testing::LogCapture logs;
  auto kv = std::make_shared<store::MemKv>();
  AgentCatalog catalog({}, kv);
  // load() makes two store calls: failing the first hits the namespace step, failing the second,
  // further down, hits the scan.
  kv->fail_nth(1);
  EXPECT_THAT(catalog.load().error().one_line(), HasSubstr("open agent store: ensure dynamic_agents namespace"));
  kv->fail_nth(2);
  EXPECT_THAT(catalog.load().error().one_line(), HasSubstr("list dynamic agents: scan agents"));
  ASSERT_TRUE(catalog.load());
  ASSERT_TRUE(catalog.put(agent("x")));
  // Puts x into the view before the store starts to fail; without it the size checked at the end
  // would be 0.
  catalog.rebuild();
  kv->fail_all(true);
  EXPECT_THAT(catalog.put(agent("y")).error().one_line(), HasSubstr("put agent"));
  EXPECT_THAT(catalog.get("x").error().one_line(), HasSubstr("get agent"));
  EXPECT_THAT(catalog.remove("x").error().one_line(), HasSubstr("delete agent"));
  catalog.rebuild();  // keeps the view
  EXPECT_EQ(catalog.view()->size(), 1u);
  EXPECT_EQ(logs.count("rebuild_agents_view: list dynamic failed"), 1u);
}

TEST(OrderedView, AnOlderBuildNeverReplacesANewerOne) {
  OrderedView<std::vector<int>> view(std::vector<int>{});
  std::uint64_t older = view.begin_build();
  std::uint64_t newer = view.begin_build();
  view.install(newer, {2});
  // Generation 1 arrives after 2 is installed and is dropped.
  view.install(older, {1});
  EXPECT_EQ(*view.load(), std::vector<int>{2});
}

TEST(KbCatalog, LoadPutListRemove) {
  store::testing::LogCapture logs;
  auto kv = std::make_shared<store::MemKv>();
  // The array form fills the fields in declaration order, so the first member is the id and the
  // fourth the backend.
  ASSERT_TRUE(kv->put(kKbsNamespace, "z", R"(["z","Z","","pgvector","i",""])"));
  // A number stands where text is required: load() skips the row, leaving count=1, and get()
  // further down reports it as an error.
  ASSERT_TRUE(kv->put(kKbsNamespace, "y", "[1]"));
  KbCatalog catalog(kv);
  ASSERT_TRUE(catalog.load());
  EXPECT_EQ(logs.count("knowledge bases loaded"), 1u);
  EXPECT_EQ(logs.count("count=1"), 1u);
  ASSERT_TRUE(catalog.put(KnowledgeBase{.id = "a", .display_name = "A"}));
  catalog.rebuild();
  ASSERT_EQ(catalog.view()->size(), 2u);
  // The record a was stored last but sorts before z; y stays out of the view.
  EXPECT_EQ(catalog.view()->front().id, "a");
  EXPECT_EQ(catalog.remove("a"), true);
  EXPECT_THAT(catalog.get("y").error().one_line(), HasSubstr("decode kb"));
  kv->fail_all(true);
  EXPECT_THAT(catalog.put(KnowledgeBase{.id = "b"}).error().one_line(), HasSubstr("put kb"));
  catalog.rebuild();
  EXPECT_EQ(logs.count("rebuild_kbs_view: list failed"), 1u);
  EXPECT_THAT(catalog.remove("a").error().one_line(), HasSubstr("delete kb"));
}

}  // namespace
}  // namespace zelm::agents

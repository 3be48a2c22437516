/*
 * Pins how manifests are read from JSON and TOML, written as JSON and loaded from a directory. The
 * reader tests feed literal text in and compare the result with a manifest built in code, or look
 * for a fragment of the error text. The encoder test then reads its own output back. The loader
 * tests write real files into a scratch directory, and check the order and ids of the result and
 * how an error is wrapped with the step that failed.
 */
#include "hub/agents/manifest.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/store/testing/store_fixtures.h"

namespace zelm::agents {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A row compares the whole manifest, so a field that wrongly leaves its default fails it too.
// `[1,2]` for limits fills the first two fields in declaration order and leaves
// max_tool_calls_per_step at 3. 18446744073709551615 is 2^64 - 1, the largest value
// timeout_seconds can hold.
TEST(ManifestJson, DefaultsPositionalFormsAndIgnoredKeys) {
  struct Case {
    std::string_view text;
    AgentManifest want;
  } cases[] = {
      {"{}", AgentManifest{}},
      {R"({"id":"a","source":"dynamic","unknown":{"deep":[1,2]}})", AgentManifest{.id = "a"}},
      {R"(["a","A"])", AgentManifest{.id = "a", .display_name = "A"}},
      {R"({"llm":{"model":null}})", AgentManifest{}},
      {R"({"limits":{"max_iterations":5}})", AgentManifest{.limits = {.max_iterations = 5}}},
      {R"({"limits":[1,2]})", AgentManifest{.limits = {.max_iterations = 1, .timeout_seconds = 2}}},
      {R"({"llm":["c","m"],"tools":[["x","x"]],"prompt":["s"],"expose_mcp":true})",
       AgentManifest{.llm = {"c", "m"}, .tools = {{"x", "x"}}, .prompt = {"s"}, .expose_mcp = true}},
      {R"( {"limits":{"timeout_seconds":18446744073709551615}} )",
       AgentManifest{.limits = {.timeout_seconds = UINT64_MAX}}},
  };
  for (const Case& c : cases) {
    auto got = manifest_from_json(c.text);
    // ASSERT leaves the test here on an error, because `*got` below may be used only when a
    // manifest is present.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
    // This matters for the second row, whose text says "dynamic" and must still read as static.
    EXPECT_EQ(got->source, AgentSource::Static);
  }
}

// 4294967296 is 2^32, one past the largest u32. The array row has nine values where eight can be
// read: `source` is the ninth member but is not an input, so a value in its place is one too many.
TEST(ManifestJson, RefusesWrongShapes) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"limits":{"max_iterations":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"limits":{"max_iterations":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limits":{"max_iterations":"5"}})", "invalid type: string \"5\", expected u32"},
      {R"({"limits":{"max_iterations":1.5}})", "expected u32"},
      {R"({"display_name":7})", "invalid type: integer `7`, expected a string"},
      {R"(["a","b","c",{},{},{},{},false,"extra"])", "invalid length 9"},
      {R"("x")", "expected struct AgentManifest"},
      {R"({} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto got = manifest_from_json(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error(), HasSubstr(c.reason)) << c.text;
  }
  // Nesting past the reader's bound is refused, not recursed into.
  std::string deep = R"({"unknown":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The key is unknown, so its value is skipped rather than stored; skipping 200 nested arrays
  // must obey the depth bound as well.
  EXPECT_THAT(manifest_from_json(deep).error(), HasSubstr("recursion limit exceeded"));
}

// The quote in `id` and the newline in `system` must come out escaped, and the absent model must
// leave no key behind.
TEST(ManifestJson, EncodesInFixedOrderAndRoundTrips) {
  AgentManifest m{.id = "a\"b",
                  .display_name = "A",
                  .description = "d",
                  .llm = {"c", std::nullopt},
                  .tools = {{"t1", "t2"}},
                  .limits = {1, 2, 3},
                  .prompt = {"line\n"},
                  .expose_mcp = true,
                  .source = AgentSource::Dynamic};
  EXPECT_EQ(encode_manifest(m),
            R"({"id":"a\"b","display_name":"A","description":"d","llm":{"connector":"c"},"tools":{"allowed":["t1","t2"]},)"
            R"("limits":{"max_iterations":1,"timeout_seconds":2,"max_tool_calls_per_step":3},"prompt":{"system":"line\n"},)"
            R"("expose_mcp":true,"source":"dynamic"})");
  // Sets the one field the first encoding left out, so the round trip covers it too.
  m.llm.model = "mm";
  auto back = manifest_from_json(encode_manifest(m));
  ASSERT_TRUE(back);
  m.source = AgentSource::Static;  // never read back
  EXPECT_EQ(*back, m);
}

// The plain keys stand before `[limits]` because TOML gives keys after a header to that table.
// `tools` is positional: the outer array is the AgentTools value and its single element is the
// `allowed` list.
TEST(ManifestToml, TablesInlineTablesAndArrays) {
  auto got = manifest_from_toml(R"(
id = "other"
display_name = "Ops"
llm = { connector = "c" }
tools = [["a", "b"]]
[limits]
max_iterations = 5
[prompt]
system = "be brief"
)");
  ASSERT_TRUE(got) << got.error();
  // The text reader keeps the id it is given; replacing it with the file stem is the work of
  // load_static_agents.
  EXPECT_EQ(got->id, "other");
  EXPECT_EQ(got->llm.connector, "c");
  EXPECT_EQ(got->tools.allowed, (std::vector<std::string>{"a", "b"}));
  // The text gives max_iterations alone, so 120 and 3 are the defaults.
  EXPECT_EQ(got->limits, (AgentLimits{5, 120, 3}));
  EXPECT_EQ(got->prompt.system, "be brief");

  EXPECT_THAT(manifest_from_toml("[limits]\nmax_iterations = -1\n").error(), HasSubstr("expected u32"));
  // A date has no JSON counterpart, yet a known field must refuse it by type; the next check shows
  // the same date passing under an unknown key.
  EXPECT_THAT(manifest_from_toml("display_name = 1979-05-27\n").error(), HasSubstr("expected a string"));
  EXPECT_TRUE(manifest_from_toml("when = 1979-05-27\n"));  // unknown keys of any type are ignored
  EXPECT_THAT(manifest_from_toml("x = = 1\n").error(), HasSubstr("line 1"));
}

// The cut is at the last dot, so "a.b.toml" keeps its inner one. ".toml" would leave an empty id
// and gives none, and the extension is compared with case.
TEST(AgentFileStem, ExtensionRules) {
  EXPECT_EQ(agent_file_stem("support.toml"), "support");
  EXPECT_EQ(agent_file_stem("a.b.toml"), "a.b");
  EXPECT_EQ(agent_file_stem(".toml"), std::nullopt);
  EXPECT_EQ(agent_file_stem("x.TOML"), std::nullopt);
  EXPECT_EQ(agent_file_stem("notes.md"), std::nullopt);
  EXPECT_EQ(agent_file_stem("README"), std::nullopt);
}

TEST(LoadStaticAgents, LoadsSortsAndStampsIds) {
  store::testing::Scratch scratch;
  store::testing::write_all(scratch.path("zeta.toml"), "display_name = \"Z\"\n");
  store::testing::write_all(scratch.path("blank.toml"), "");
  store::testing::write_all(scratch.path("ops.toml"), "id = \"other\"\n");
  // This text would fail to parse, so the load succeeds only if the name rule skips the file
  // before it is read as TOML.
  store::testing::write_all(scratch.path("x.TOML"), "not toml at all [");
  store::testing::write_all(scratch.path("notes.md"), "# notes");
  auto got = load_static_agents(scratch.dir());
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_EQ(got->size(), 3u);
  // An empty file is a valid manifest of defaults, with its id taken from the name. The files were
  // written in the order zeta, blank, ops, so the positions here show the sort.
  EXPECT_EQ((*got)[0], (AgentManifest{.id = "blank"}));
  EXPECT_EQ((*got)[1].id, "ops");
  EXPECT_EQ((*got)[2].display_name, "Z");

  EXPECT_TRUE(load_static_agents(scratch.path("missing"))->empty());
}

TEST(LoadStaticAgents, FailuresStopTheLoad) {
  store::testing::Scratch scratch;
  // A directory whose name passes the rule is not skipped: reading it as a file fails, and that
  // fails the whole load.
  ASSERT_EQ(::mkdir(scratch.path("sub.toml").c_str(), 0700), 0);
  auto dir_entry = load_static_agents(scratch.dir());
  ASSERT_FALSE(dir_entry);
  EXPECT_EQ(dir_entry.error().message(), "load agent manifests");
  EXPECT_THAT(dir_entry.error().one_line(), HasSubstr("read agent manifest " + scratch.path("sub.toml")));

  // A fresh directory, since the one above would fail the load by itself.
  store::testing::Scratch bad;
  store::testing::write_all(bad.path("a.toml"), "[limits]\nmax_iterations = -1\n");
  auto parse = load_static_agents(bad.dir());
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().one_line(), StartsWith("load agent manifests: parse agent manifest " + bad.path("a.toml")));

  store::testing::Scratch latin;
  // A lone 0xe9 byte is not valid UTF-8. The error must name the read step, not the parse step.
  store::testing::write_all(latin.path("a.toml"), "display_name = \"\xe9\"\n");
  EXPECT_THAT(load_static_agents(latin.dir()).error().one_line(), HasSubstr("read agent manifest"));
}

}  // namespace
}  // namespace zelm::agents

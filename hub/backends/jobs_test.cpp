/*
 * Checks the lookup rule against small hand-built sets of installed models. A table of cases
 * covers names, a second test covers the default used when there is no name, and a third shows
 * that the answer points into the set rather than at a copy. Each test builds its own sets, so
 * none depends on another.
 */
#include "hub/backends/jobs.h"

#include <gtest/gtest.h>

namespace zelm::jobs {
namespace {

perf::LocalModels installed(std::initializer_list<const char*> names, std::optional<std::string> asr = {}) {
  perf::LocalModels m;
  for (const char* n : names) m.installed.emplace(n);
  m.default_asr_model = std::move(asr);
  return m;
}

TEST(ResolveLocalModel, NamedModels) {
  // phi3 is there both bare and with :latest to show which wins, and qwen2 only with a tag that is
  // not tried. whisper-medium is installed as well as the default, since a default counts only
  // when installed.
  const auto models = installed({"llama3:latest", "qwen2:7b", "phi3", "phi3:latest", "whisper-medium"},
                                "whisper-medium");
  struct Case {
    std::optional<std::string_view> name;
    bool allow_default;
    std::string_view key;
    const char* why;
  };
  const Case cases[] = {
      {"qwen2:7b", false, "qwen2:7b", "installed as named"},
      {"llama3", false, "llama3:latest", "the :latest tag is tried next"},
      {"  llama3\t", false, "llama3:latest", "white space trimmed first"},
      {"\u00a0qwen2:7b\u3000", false, "qwen2:7b", "Unicode white space trimmed"},
      {"phi3", false, "phi3", "the exact name wins over its :latest form"},
      {"qwen2", false, "(unknown)", "only :latest is tried, no other tag"},
      {"gpt-4o", false, "(unknown)", "a remote provider's model"},
      {"gpt-4o", true, "(unknown)", "a name never falls back to the default"},
      {"LLAMA3", false, "(unknown)", "names compare bytewise"},
      {"", true, "(unknown)", "an empty name is a name"},
      {"   ", false, "(unknown)", "blank trims to empty"},
      {std::nullopt, true, "whisper-medium", "no name: the installed default"},
      {std::nullopt, false, "(unknown)", "no name and no fallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_local_model(models, c.name, c.allow_default), c.key) << c.why;
  }
}

TEST(ResolveLocalModel, DefaultSpeechModel) {
  EXPECT_EQ(resolve_local_model(installed({"phi3"}), std::nullopt, true), "(unknown)") << "no default set";
  EXPECT_EQ(resolve_local_model(installed({"phi3"}, "whisper-large-v3"), std::nullopt, true), "(unknown)")
      << "a default that is not installed";
  EXPECT_EQ(resolve_local_model(installed({}), "x", true), "(unknown)") << "empty table: everything unknown";
  EXPECT_EQ(resolve_local_model(installed({}), std::nullopt, true), "(unknown)");
}

TEST(ResolveLocalModel, AnswerViewsTheInstalledName) {
  // A named local, since key views an element of this set and is read in the next statement; a
  // temporary set would be gone by then.
  const auto models = installed({"llama3:latest"});
  std::string_view key = resolve_local_model(models, " llama3 ", false);
  EXPECT_EQ(key.data(), models.installed.begin()->data()) << "no copy of the name";
}

}  // namespace
}  // namespace zelm::jobs

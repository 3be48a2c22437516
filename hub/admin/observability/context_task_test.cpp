#include "hub/admin/observability/context_task.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/backends/jobs.h"
#include "hub/observability/context_limits.h"
#include "hub/upstream/testing/fake_upstream.h"

namespace zelm::observability {
namespace {

namespace pt = pipeline::testing;

std::string_view model_key(const perf::LocalModels&, std::optional<std::string_view>, bool) { return "(unknown)"; }

// A local server: two installed models, B loaded with 8192 tokens, A's
// details naming architecture "x" with a trained length of 131072.
struct FakeOllama {
  std::string tags = R"({"models":[{"name":"A"},{"name":7,"model":"skipped"},{"model":"B"}]})";
  std::atomic<int> shows{0};
  std::atomic<int> tag_reads{0};
  pt::FakeUpstream server{[this](pt::UpstreamConn& conn) -> boost::asio::awaitable<void> {
    const std::string& target = conn.request().target;
    std::string body = "{}";
    if (target == "/api/tags") {
      ++tag_reads;
      body = tags;
    }
    if (target == "/api/ps") {
      body = R"({"models":[{"name":"B","context_length":8192},{"name":"A","context_length":8192.0}]})";
    }
    if (target == "/api/show") {
      ++shows;
      if (conn.request().body == R"({"model":"A"})") body = R"({"model_info":{"a.context_length":5,"general.architecture":"x","x.context_length":131072}})";
    }
    co_await conn.write(pt::answer(200, body));
  }};
};

struct Pass {
  std::shared_ptr<perf::PerfTable> perf = std::make_shared<perf::PerfTable>(&model_key);
  std::shared_ptr<state::ContextLimits> limits = std::make_shared<state::ContextLimits>();
  std::optional<std::string> planned;
  ContextSources sources(const std::string& health) {
    ContextSources s;
    config::LocalBackendCfg ollama;
    ollama.id = "ollama";
    ollama.health = health;
    s.backends = {ollama};
    s.models_dir = "models";
    s.local_models.applied_env = [this](std::string_view id, std::string_view name) -> std::optional<std::string> {
      if (id == "ollama" && name == "OLLAMA_CONTEXT_LENGTH") return planned;
      return std::nullopt;
    };
    s.local_models.asr_models = [](const std::string&) {
      return std::vector<AsrModelRow>{{"whisper-medium", true, true}, {"whisper-large-v3", false, false}};
    };
    s.perf = perf;
    s.limits = limits;
    s.fetch = http_json_fetch();
    return s;
  }
  void run(const ContextSources& s) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, context_limits_pass(s), boost::asio::use_future);
    io.run();
    done.get();
  }
  std::map<std::string, std::uint64_t> effective() {
    std::lock_guard lock(limits->mutex);
    return limits->limits;
  }
};

TEST(ContextLimitsPass, ProbedAndPlannedLimitsReachBothTables) {
  FakeOllama ollama;
  Pass pass;
  pass.planned = "+4096";
  ContextSources s = pass.sources(ollama.server.url("/health"));
  pass.run(s);
  EXPECT_EQ(pass.effective(), (std::map<std::string, std::uint64_t>{{"A", 4096}, {"B", 8192}}));
  pass.perf->with_lock([](perf::PerfData& d) {
    EXPECT_EQ(d.limits.at("A"), (perf::ContextLimit{4096, perf::LimitSource::Planned}));
    EXPECT_EQ(d.limits.at("B"), (perf::ContextLimit{8192, perf::LimitSource::Probed}));
    EXPECT_EQ(d.local.installed, (std::set<std::string, std::less<>>{"A", "B", "whisper-medium"}));
    EXPECT_EQ(d.local.default_asr_model, "whisper-medium");
  });
  // A and the speech model were asked for; A's trained length is
  // remembered, so the next pass asks only for the one that gave none.
  EXPECT_EQ(ollama.shows.load(), 2);
  pass.run(s);
  EXPECT_EQ(ollama.shows.load(), 3);
}

// The speech-recognition models of a real models directory reach the
// performance table, without any local server: the installed ones, and the
// active one as the default a call without a model is counted under.
TEST(ContextLimitsPass, SpeechModelsOfTheDirectoryAreInstalledAndTheActiveOneIsTheDefault) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> active_file;   // the "active" file's text
    std::optional<std::string> current_link;  // current.bin's target
    std::set<std::string, std::less<>> installed;
    std::optional<std::string> default_asr;
  };
  const std::vector<Case> cases = {
      {"nothing installed", {}, std::nullopt, std::nullopt, {}, std::nullopt},
      {"installed, none active", {"ggml-medium.bin"}, std::nullopt, std::nullopt, {"whisper-medium"}, std::nullopt},
      {"the active one", {"ggml-medium.bin"}, "ggml-medium.bin\n", std::nullopt, {"whisper-medium"},
       "whisper-medium"},
      {"both, the link names the active one", {"ggml-medium.bin", "ggml-large-v3.bin"}, std::nullopt,
       "ggml-large-v3.bin", {"whisper-large-v3", "whisper-medium"}, "whisper-large-v3"},
      {"the active one is not installed", {"ggml-medium.bin"}, "ggml-large-v3.bin", std::nullopt,
       {"whisper-medium"}, std::nullopt},
      {"a partial download is not installed", {"ggml-medium.bin.part"}, "ggml-medium.bin", std::nullopt, {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fs::path(::testing::TempDir()) / ("asr-models-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& file : c.files) std::ofstream(dir / file) << "weights";
    if (c.active_file) std::ofstream(dir / "active") << *c.active_file;
    if (c.current_link) fs::create_symlink(*c.current_link, dir / "current.bin");

    auto perf = std::make_shared<perf::PerfTable>(&jobs::resolve_local_model);
    ContextSources s;
    s.models_dir = dir.string();
    s.local_models.asr_models = asr_models_in;
    s.perf = perf;
    s.limits = std::make_shared<state::ContextLimits>();
    s.fetch = [](std::string, std::string, std::optional<std::string>)
        -> boost::asio::awaitable<std::optional<json::Value>> {
      ADD_FAILURE() << "no local server is configured";
      co_return std::nullopt;
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, context_limits_pass(s), boost::asio::use_future);
    io.run();
    done.get();
    perf->with_lock([&](perf::PerfData& d) {
      EXPECT_EQ(d.local.installed, c.installed);
      EXPECT_EQ(d.local.default_asr_model, c.default_asr);
      // A speech-recognition call that names no model.
      EXPECT_EQ(jobs::resolve_local_model(d.local, std::nullopt, true), c.default_asr.value_or("(unknown)"));
    });
    fs::remove_all(dir);
  }
}

TEST(ContextLimitsPass, WithoutAPlannedLengthOnlyProbedLimits) {
  FakeOllama ollama;
  Pass pass;
  pass.planned = "4096k";
  pass.run(pass.sources(ollama.server.url("/")));
  EXPECT_EQ(pass.effective(), (std::map<std::string, std::uint64_t>{{"B", 8192}}));
  EXPECT_EQ(ollama.shows.load(), 0);
}

TEST(ContextLimitsPass, AnUnusableTagsAnswerChangesNothing) {
  FakeOllama ollama;
  Pass pass;
  pass.run(pass.sources(ollama.server.url("/")));
  ollama.tags = "not json";
  pass.perf->with_lock([](perf::PerfData& d) { d.per_model.try_emplace("B"); });
  pass.run(pass.sources(ollama.server.url("/")));
  EXPECT_EQ(pass.effective(), (std::map<std::string, std::uint64_t>{{"B", 8192}}));
  pass.perf->with_lock([](perf::PerfData& d) { EXPECT_TRUE(d.per_model.contains("B")); });
  // No origin: the installed set is the speech models only, no request.
  pass.run(pass.sources("no-scheme"));
  pass.perf->with_lock([](perf::PerfData& d) {
    EXPECT_EQ(d.local.installed, (std::set<std::string, std::less<>>{"whisper-medium"}));
    EXPECT_FALSE(d.per_model.contains("B"));
  });
  EXPECT_EQ(pass.effective(), (std::map<std::string, std::uint64_t>{{"B", 8192}}));
}

TEST(ContextLimitsTask, PassesUntilThePauseSaysStop) {
  FakeOllama ollama;
  Pass pass;
  int pauses = 0;
  auto pause = [&pauses]() -> boost::asio::awaitable<bool> { co_return ++pauses < 3; };
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, context_limits_task(pass.sources(ollama.server.url("/")), pause),
                                    boost::asio::use_future);
  io.run();
  done.get();
  // Three passes, the first before any pause.
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(ollama.tag_reads.load(), 3);
  EXPECT_EQ(pass.effective(), (std::map<std::string, std::uint64_t>{{"B", 8192}}));
}

TEST(ContextLimits, AnswerReaders) {
  EXPECT_EQ(perf::url_origin("http://127.0.0.1:11434/api/tags"), "http://127.0.0.1:11434");
  EXPECT_EQ(perf::url_origin("http://u@h:1?q"), "http://u@h:1?q");
  EXPECT_FALSE(perf::url_origin("://h/x"));
  EXPECT_FALSE(perf::url_origin("http:///x"));
  EXPECT_FALSE(perf::url_origin("h/x"));
  EXPECT_EQ(perf::planned_length("+8192"), 8192u);
  for (std::string_view bad : {"", "+", "-1", " 1", "1k", "99999999999999999999"}) {
    EXPECT_FALSE(perf::planned_length(bad)) << bad;
  }
  auto show = [](std::string_view text) { return perf::trained_length(*json::parse(text)); };
  EXPECT_EQ(show(R"({"model_info":{"b.context_length":9,"a.context_length":7}})"), 7u);
  EXPECT_FALSE(show(R"({"model_info":{"a.context_length":"7","b.context_length":9}})"));
  EXPECT_EQ(show(R"({"model_info":{"general.architecture":"q","q.context_length":5}})"), 5u);
  // The first such key in key order decides, usable or not.
  EXPECT_FALSE(show(R"({"model_info":{"general.architecture":"q","q.context_length":-1,"z.context_length":3}})"));
  EXPECT_FALSE(show(R"({"model_info":{}})"));
}

}  // namespace
}  // namespace zelm::observability

/*
 * Checks the catalog from parsing up to the cache. The parse tests compare whole entries against
 * tables, the cache tests use a source that counts its fetches with either a manual clock or real
 * threads, and the source tests use temporary files and a loopback HTTP server. Coroutines are
 * driven to completion either by the run helper on a local io_context or by a started runtime.
 */
#include "hub/registry/catalog.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/testing/fake_upstream.h"
#include "base/fs/fs.h"
#include "net/runtime/test_support.h"

namespace zelm::registry::catalog {
namespace {

namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Drives one coroutine to its end on the calling thread. The restart is needed because an
  // io_context that ran out of work stays stopped: without it a second call would run nothing and
  // get() would wait forever.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

TEST(Catalog, BuiltinDocumentEntries) {
  auto document = json::parse(builtin_catalog());
  ASSERT_TRUE(document);
  CatalogMap map = parse_catalog(*document, kFixtureLabel);
  struct Row {
    const char* model;
    std::optional<std::uint64_t> context;
    std::vector<std::string> modalities;
    std::optional<double> in, out;
    const char* source;
  };
  const Row rows[] = {
      {"claude-sonnet-5", 200000, {"text-to-text", "image-to-text"}, 3.0, 15.0, "fixture:anthropic"},
      {"claude-haiku-4-5", 200000, {"text-to-text"}, 1.0, 5.0, "fixture:anthropic"},
      {"gpt-5", 400000, {"text-to-text", "image-to-text"}, 1.25, 10.0, "fixture:azure"},
      {"gpt-image-1", 0, {"text-to-image", "image-to-image"}, std::nullopt, std::nullopt, "fixture:azure"},
      {"kimi-k3", 262144, {"text-to-text"}, 0.6, 2.5, "fixture:moonshot"},
  };
  // The size check makes a model added to the built-in document fail here until it has a row; the
  // loop alone would not notice it.
  ASSERT_EQ(map.size(), std::size(rows));
  for (const Row& r : rows) {
    auto it = map.find(r.model);
    ASSERT_NE(it, map.end()) << r.model;
    EXPECT_EQ(it->second.context, r.context) << r.model;
    EXPECT_EQ(it->second.modalities, r.modalities) << r.model;
    EXPECT_EQ(it->second.price_in_per_1m, r.in) << r.model;
    EXPECT_EQ(it->second.price_out_per_1m, r.out) << r.model;
    EXPECT_EQ(it->second.source, r.source) << r.model;
  }
}

// Each case parses a small document under the label "t" and compares the full entry, so a field
// that should have stayed unset is caught too.
TEST(Catalog, ParseRules) {
  struct Case {
    const char* name;
    const char* document;
    const char* model;
    std::optional<CatalogEntry> entry;  // nullopt: no entry
  };
  auto entry = [](std::string model, std::optional<std::uint64_t> context, std::vector<std::string> modalities,
                  std::optional<double> in, std::optional<double> out, std::string source) {
    CatalogEntry e;
    e.model = std::move(model);
    e.context = context;
    e.modalities = std::move(modalities);
    e.price_in_per_1m = in;
    e.price_out_per_1m = out;
    e.source = std::move(source);
    return e;
  };
  // In the first case b stands before a in the text but sorts after it, so b's bare model replaces
  // a's and the context of 5 is gone. In the case without outputs, the 7 is dropped and "text" has
  // nothing to pair with.
  const Case cases[] = {
      {"last provider wins", R"({"b":{"models":{"m":{}}},"a":{"models":{"m":{"limit":{"context":5}}}}})", "m",
       entry("m", std::nullopt, {}, std::nullopt, std::nullopt, "t:b")},
      {"fractional context", R"({"a":{"models":{"m":{"limit":{"context":1.5}}}}})", "m",
       entry("m", std::nullopt, {}, std::nullopt, std::nullopt, "t:a")},
      {"negative context", R"({"a":{"models":{"m":{"limit":{"context":-1}}}}})", "m",
       entry("m", std::nullopt, {}, std::nullopt, std::nullopt, "t:a")},
      {"one price", R"({"a":{"models":{"m":{"cost":{"input":2}}}}})", "m",
       entry("m", std::nullopt, {}, 2.0, std::nullopt, "t:a")},
      {"inputs without outputs", R"({"a":{"models":{"m":{"modalities":{"input":["text",7]}}}}})", "m",
       entry("m", std::nullopt, {}, std::nullopt, std::nullopt, "t:a")},
      {"provider not an object", R"({"a":[1],"b":{"models":[]}})", "m", std::nullopt},
      {"not an object", "[1,2]", "m", std::nullopt},
  };
  for (const Case& c : cases) {
    auto document = json::parse(c.document);
    ASSERT_TRUE(document) << c.name;
    CatalogMap map = parse_catalog(*document, "t");
    auto it = map.find(c.model);
    // Here the document is valid JSON of the wrong shape, and the rule is a missing entry instead
    // of an error.
    if (!c.entry) {
      EXPECT_EQ(it, map.end()) << c.name;
      continue;
    }
    ASSERT_NE(it, map.end()) << c.name;
    EXPECT_EQ(it->second, *c.entry) << c.name;
  }
}

// Counts fetches; fails while `failing` is set.
class CountingSource final : public CatalogSource {
 public:
  // The count goes up before the failure check, so failed attempts use up a number. The single key
  // names the fetch that made the map: "m2" comes from the second fetch, even if the first one
  // failed.
  asio::awaitable<Result<SharedCatalog>> fetch() override {
    ++fetches;
    if (failing) co_return fail("down");
    auto map = std::make_shared<CatalogMap>();
    map->emplace("m" + std::to_string(fetches.load()), CatalogEntry{});
    co_return SharedCatalog(std::move(map));
  }
  // Atomic because the concurrent test runs lookups on several threads while the test thread holds
  // a reference to the source.
  std::atomic<int> fetches{0};
  std::atomic<bool> failing{false};
};

// Walks one cache through a cold failure, a first fill, a hit, a failed refresh and a successful
// one, with the fetch count showing which steps reached the source.
TEST(Catalog, CacheKeepsADayAndFallsBackToStale) {
  asio::io_context io;
  time::ManualClock clock;
  auto owned = std::make_unique<CountingSource>();
  // The reference is taken before ownership moves into the cache; it stays valid for as long as
  // the cache lives, since the object itself does not move.
  CountingSource& source = *owned;
  CatalogCache cache(std::move(owned), clock);

  source.failing = true;
  auto cold = run(io, cache.current());
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().message(), "down") << "a cold cache answers the error";
  source.failing = false;
  auto first = run(io, cache.current());
  ASSERT_TRUE(first);
  // The cold failure was fetch 1, so the first map comes from fetch 2.
  EXPECT_TRUE((*first)->contains("m2"));
  // Compares shared pointers, so it passes only if the very same map object is answered, not an
  // equal copy.
  EXPECT_EQ(*run(io, cache.current()), *first) << "within a day no fetch";
  EXPECT_EQ(source.fetches, 2);

  // Lands exactly on the limit, which already counts as expired because the age must be below a
  // day.
  clock.advance(std::chrono::hours(24));
  source.failing = true;
  EXPECT_EQ(*run(io, cache.current()), *first) << "a failed refetch answers the stale map";
  EXPECT_EQ(source.fetches, 3);
  source.failing = false;
  auto renewed = run(io, cache.current());
  EXPECT_EQ(source.fetches, 4) << "the failure was not remembered";
  EXPECT_TRUE((*renewed)->contains("m4"));
}

// Eight lookups are spread over four executors, two on each. Whether a lookup waits at the gate or
// arrives after the store, it must find the first map, so the count stays at 1.
TEST(Catalog, ConcurrentLookupsShareOneFetch) {
  auto runtime = runtime::testing::start_runtime(4);
  auto owned = std::make_unique<CountingSource>();
  CountingSource& source = *owned;
  CatalogCache cache(std::move(owned));
  std::vector<std::future<Result<SharedCatalog>>> lookups;
  for (int i = 0; i < 8; ++i) {
    lookups.push_back(asio::co_spawn(runtime->connection_executors()[i % 4], cache.current(), asio::use_future));
  }
  // Waiting on every future also ensures that no lookup is still using the cache when it is
  // destroyed at the end of the test.
  for (auto& f : lookups) EXPECT_TRUE(f.get());
  EXPECT_EQ(source.fetches, 1);
}

TEST(Catalog, FixtureSources) {
  asio::io_context io;
  auto client = net::HttpClient::create(io.get_executor());
  ASSERT_TRUE(client);
  std::string dir = ::testing::TempDir();
  std::string good = dir + "/catalog-good.json", bad = dir + "/catalog-bad.json";
  ASSERT_TRUE(fs::write_file_atomic(good, R"({"p":{"models":{"x":{}}}})", 0600));
  ASSERT_TRUE(fs::write_file_atomic(bad, "not json", 0600));
  // A missing file falls back to the public source (which this build may
  // not have); a fixture that is not JSON fails every lookup.
  auto fixture = make_catalog_source(*client, config::fixed_env({{std::string(kFixtureVar), good}}));
  auto map = run(io, fixture->fetch());
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ((*map)->at("x").source, "fixture:p");
  auto broken = make_catalog_source(*client, config::fixed_env({{std::string(kFixtureVar), bad}}));
  // Fetched twice to show that the bad fixture fails from its stored bytes each time and does not
  // switch to another source.
  EXPECT_FALSE(run(io, broken->fetch()));
  EXPECT_FALSE(run(io, broken->fetch()));
  // The body is empty as well, so getting the size message proves that the flag is tested before
  // any parsing.
  auto big = fixture_source({}, true);
  auto too_large = run(io, big->fetch());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "catalog exceeds 32 MiB");
}

TEST(Catalog, PublicFetchOverLoopback) {
  auto runtime = runtime::testing::start_runtime(2);
  auto client = net::HttpClient::create(runtime->io().get_executor());
  ASSERT_TRUE(client);
  struct Case {
    std::string answer;
    std::string error;  // empty: a map with model "x"
  };
  // The 404 carries valid JSON and must still fail on its status, while the HTML answer has a good
  // status and fails in the parser. The last body succeeds with an empty map, since its provider
  // is not an object.
  const Case cases[] = {
      {pipeline::testing::answer(200, R"({"p":{"models":{"x":{}}}})"), ""},
      {pipeline::testing::answer(503, "busy"), "catalog fetch answered HTTP 503"},
      {pipeline::testing::answer(404, "{}"), "catalog fetch answered HTTP 404"},
      {pipeline::testing::answer(200, "<html>"), "expected value at line 1 column 1"},
      {pipeline::testing::answer(200, R"({"p":[1]})"), ""},
  };
  for (const Case& c : cases) {
    // A new server is started for each case and lives until the end of the loop body, so it
    // outlasts the fetch that block_on waits for.
    pipeline::testing::FakeUpstream upstream([&](pipeline::testing::UpstreamConn& conn) -> asio::awaitable<void> {
      co_await conn.write(c.answer);
    });
    auto source = public_source(*client, upstream.url("/api.json"));
    auto fetched = runtime->block_on(source->fetch());
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().message();
      continue;
    }
    ASSERT_FALSE(fetched) << c.answer;
    EXPECT_EQ(fetched.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zelm::registry::catalog

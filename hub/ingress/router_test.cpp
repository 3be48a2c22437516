/*
 * Checks which binding a path selects, first on small routers built by hand, then with plug-in
 * routes added, then on the full table from build_route_table. No handler is ever run: the tests
 * look at the handler pointer, the captures, the limits, the Allow list and the fallback flag.
 * Setup steps use ASSERT because later lines rely on them. Expected error texts and route counts
 * are exact, so a change to the messages or to the built-in table has to be made here too.
 */
#include "hub/ingress/router.h"

#include <gtest/gtest.h>

#include "hub/ingress/routes.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

// The coroutine reads `name` from the closure, so anyone who did run such a handler would have to
// keep it alive until the awaitable finished.
Handler named(std::string name) {
  return [name](RouteRequest) -> asio::awaitable<net::Response> { co_return net::make_response(200, "", name); };
}

TEST(Router, LiteralBeatsCaptureAndSlashIsSignificant) {
  Router r;
  ASSERT_TRUE(r.add("DELETE", "/admin/models/jobs/{id}", named("job")));
  ASSERT_TRUE(r.add("DELETE", "/admin/models/{backend}/{name}", named("model")));
  ASSERT_TRUE(r.add("GET", "/admin/", named("admin")));
  // Both DELETE patterns fit this path. The literal "jobs" in third position decides, and the "id"
  // capture proves it, since the other pattern has only "backend" and "name".
  auto m = r.match("DELETE", "/admin/models/jobs/42");
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ(m.captures.at("id"), "42");
  EXPECT_EQ(r.match("DELETE", "/admin/models/ollama/x").captures.at("backend"), "ollama");
  // "/admin" has one segment and "/admin/" has two, the second empty, so they are different paths
  // to the router.
  EXPECT_TRUE(r.match("GET", "/admin").fallback);
  EXPECT_FALSE(r.match("GET", "/admin/").fallback);
}

// The listener's body plan matches without captures and dispatch matches with them. If the two
// chose different bindings, a body could be read under the wrong limit or discarded although its
// handler needs it.
TEST(Router, AMatchWithoutCapturesFindsTheSameBinding) {
  Router r;
  ASSERT_TRUE(r.add("POST", "/v1/infer/{connector}", named("infer"), 1024));
  ASSERT_TRUE(r.add("GET", "/v1/models", named("models")));
  // The four pairs cover a bound method, a 405, HEAD answered by a GET binding, and an unbound
  // path.
  for (auto [method, path] : {std::pair{"POST", "/v1/infer/x"}, std::pair{"GET", "/v1/infer/x"},
                              std::pair{"HEAD", "/v1/models"}, std::pair{"GET", "/nowhere"}}) {
    auto full = r.match(method, path);
    auto plan = r.match(method, path, false);
    // Equal pointers mean the same stored binding. For the 405 and the unbound path both are null,
    // so the fallback and Allow checks below tell those two apart.
    EXPECT_EQ(plan.handler, full.handler) << path;
    EXPECT_EQ(plan.body_limit, full.body_limit) << path;
    EXPECT_EQ(plan.reads_body, full.reads_body) << path;
    EXPECT_EQ(plan.fallback, full.fallback) << path;
    EXPECT_EQ(plan.allow, full.allow) << path;
    EXPECT_TRUE(plan.captures.empty()) << path;
  }
  EXPECT_EQ(r.match("POST", "/v1/infer/x").captures.at("connector"), "x");
}

TEST(Router, LongPathsAndPatterns) {
  Router r;
  std::string pattern;
  // Builds "/{s0}/{s1}" up to "/{s31}", exactly the 32 segments a pattern may have.
  for (int i = 0; i < 32; ++i) pattern += "/{s" + std::to_string(i) + "}";
  ASSERT_TRUE(r.add("GET", pattern, named("deep")));
  EXPECT_FALSE(r.add("GET", pattern + "/x", named("deeper"))) << "33 segments";
  std::string path;
  for (int i = 0; i < 32; ++i) path += "/a";
  EXPECT_EQ(r.match("GET", path).captures.at("s31"), "a");
  // With 33 segments the split gives up and the count becomes 0, which no pattern has.
  EXPECT_TRUE(r.match("GET", path + "/a").fallback);
  // Cutting off the final "a" leaves a trailing slash: still 32 segments, but the last is empty
  // and a capture does not take it.
  EXPECT_TRUE(r.match("GET", path.substr(0, path.size() - 1)).fallback) << "an empty last segment";
}

TEST(PluginRoutes, PostIsBoundOthersAreSkippedConflictsStop) {
  auto handler_for = [](const std::string& plugin) { return named("plugin " + plugin); };
  Router r;
  ASSERT_TRUE(r.add("GET", "/v1/tools", named("tools")));
  ASSERT_TRUE(r.add("POST", "/v1/infer/{connector}", named("infer")));
  ASSERT_TRUE(r.add("POST", "/admin/principals/{id}/status", named("ban")));
  ASSERT_TRUE(r.add("GET", "/v1/models/{id}", named("model")));
  // Beside a capture bound for another method only, and on paths no
  // bound pattern reaches, a plug-in's POST stays allowed.
  std::vector<state::PluginRoute> ok = {{"p1", "post", "/p1/run"},     {"p1", "GET", "/p1/peek"},
                                        {"p2", "Post", "/v1/tools"},   {"p2", "POST", "/v1/models/mine"},
                                        {"p2", "POST", "/v1/infer/x/y"}, {"p2", "POST", "/p2/..x"}};
  // "post" and "Post" are accepted because the method is compared without case and then bound as
  // "POST". "/v1/infer/x/y" passes as this small router has no four-segment infer pattern, and
  // "/p2/..x" because "..x" is not a dot segment.
  ASSERT_TRUE(bind_plugin_routes(r, ok, handler_for));
  EXPECT_NE(r.match("POST", "/p1/run").handler, nullptr);
  // The skipped route leaves no pattern behind, so its path is unbound rather than a 405.
  EXPECT_TRUE(r.match("GET", "/p1/peek").fallback) << "a GET route is skipped";
  EXPECT_NE(r.match("POST", "/v1/tools").handler, nullptr) << "beside the built-in GET";
  EXPECT_NE(r.match("GET", "/v1/tools").handler, nullptr);

  // The expected text also shows which check refused the route. Dot segments are tested first,
  // then overlap, and add() comes last; overlap passes over patterns of the same shape and invalid
  // ones, so the first three messages are add()'s own. "/{a}/{b}/{c}" meets several patterns, and
  // the message names the first one registered that binds POST.
  struct Case {
    state::PluginRoute route;
    const char* error;
  } cases[] = {
      {{"p3", "POST", "/p1/run"}, "POST /p1/run is already bound"},
      {{"p3", "POST", "/v1/infer/{c}"}, "route /v1/infer/{c} conflicts with /v1/infer/{connector}"},
      {{"p3", "POST", "p3/run"}, "invalid route pattern p3/run"},
      // A literal path under a bound capture would take its requests.
      {{"p3", "POST", "/v1/infer/conn"}, "plugin p3 route POST /v1/infer/conn shadows POST /v1/infer/{connector}"},
      {{"p3", "POST", "/v1/{x}/conn"}, "plugin p3 route POST /v1/{x}/conn shadows POST /v1/infer/{connector}"},
      {{"p3", "POST", "/{a}/{b}/{c}"}, "plugin p3 route POST /{a}/{b}/{c} shadows POST /v1/infer/{connector}"},
      {{"p3", "POST", "/admin/principals/key:app/status"},
       "plugin p3 route POST /admin/principals/key:app/status shadows POST /admin/principals/{id}/status"},
      {{"p3", "POST", "/p1/../v1/infer/x"}, "plugin p3 route POST /p1/../v1/infer/x has a dot segment"},
      {{"p3", "POST", "/p1/./run"}, "plugin p3 route POST /p1/./run has a dot segment"},
      {{"p3", "POST", "/p1/%2E%2e"}, "plugin p3 route POST /p1/%2E%2e has a dot segment"},
      {{"p3", "POST", "/p1/run/.."}, "plugin p3 route POST /p1/run/.. has a dot segment"},
  };
  // A refused route adds nothing to `r`, so every case meets the same bindings, whatever the order
  // of the rows.
  for (const auto& c : cases) {
    auto bound = bind_plugin_routes(r, {c.route}, handler_for);
    ASSERT_FALSE(bound) << c.route.path;
    EXPECT_EQ(bound.error().message(), c.error);
  }
}

TEST(RouteTable, PluginRoutesFromTheStateAreBoundOrStopTheTable) {
  state::HubState state;
  state.plugin_routes = std::make_shared<const std::vector<state::PluginRoute>>(
      std::vector<state::PluginRoute>{{"p1", "POST", "/p/run"}, {"p1", "GET", "/p/peek"}});
  auto table = build_route_table(state, std::nullopt, false);
  ASSERT_TRUE(table);
  // The GET plug-in route is skipped with a warning and adds no binding, hence 91 + 1.
  EXPECT_EQ((*table)->binding_count(), 92U) << "the built-in 91 and one plug-in POST";
  EXPECT_FALSE((*table)->match("POST", "/p/run").fallback);

  // The same path for two plug-ins: the overlap check ignores identical shapes, so the refusal
  // comes from add() and names no plug-in.
  state.plugin_routes = std::make_shared<const std::vector<state::PluginRoute>>(
      std::vector<state::PluginRoute>{{"p1", "POST", "/p/run"}, {"p2", "POST", "/p/run"}});
  auto clash = build_route_table(state, std::nullopt, false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "POST /p/run is already bound");

  // Over the built-in table: a plug-in may add POST beside a GET-only
  // path, never a path that a built-in POST pattern already reaches.
  struct Case {
    const char* path;
    const char* error;  // empty: bound
  } cases[] = {
      {"/v1/tools", ""},
      {"/v1/infer/conn", "plugin p1 route POST /v1/infer/conn shadows POST /v1/infer/{connector}"},
      {"/admin/principals/key:app/status",
       "plugin p1 route POST /admin/principals/key:app/status shadows POST /admin/principals/{id}/status"},
      {"/admin/registry/backends/x/probe",
       "plugin p1 route POST /admin/registry/backends/x/probe shadows POST /admin/registry/backends/{id}/probe"},
  };
  for (const auto& c : cases) {
    state.plugin_routes = std::make_shared<const std::vector<state::PluginRoute>>(
        std::vector<state::PluginRoute>{{"p1", "POST", c.path}});
    // The table is built afresh for each path, so a route bound in one case cannot clash with the
    // next.
    auto built = build_route_table(state, std::nullopt, false);
    if (*c.error == '\0') {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(built) << c.path << ": " << built.error().message();
    } else {
      ASSERT_FALSE(built) << c.path;
      EXPECT_EQ(built.error().message(), c.error);
    }
  }
}

TEST(Router, HeadFollowsGetAndOtherMethodsGetAllow) {
  Router r;
  ASSERT_TRUE(r.add("GET", "/healthz", named("h")));
  EXPECT_NE(r.match("HEAD", "/healthz").handler, nullptr);
  auto m = r.match("POST", "/healthz");
  // A null handler with `fallback` false is what marks a 405; dispatch then builds the Allow
  // header from `allow`.
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_FALSE(m.fallback);
  // HEAD is listed although it was never bound, because the GET binding answers it.
  EXPECT_EQ(m.allow, (std::vector<std::string>{"GET", "HEAD"}));
}

TEST(Router, RefusesBadPatternsConflictsAndDoubleBindings) {
  Router r;
  ASSERT_TRUE(r.add("POST", "/p/{a}", named("a")));
  struct Case {
    const char* method;
    const char* pattern;
    const char* error;
  } cases[] = {
      {"POST", "p", "invalid route pattern p"},
      {"POST", "/x/{a}{b}", "invalid route pattern /x/{a}{b}"},
      {"POST", "/p/{b}", "route /p/{b} conflicts with /p/{a}"},
      {"POST", "/p/{a}", "POST /p/{a} is already bound"},
  };
  // "/x/{a}{b}" begins with "{" and ends with "}" in its last segment, yet is not one whole
  // capture. "/p/{b}" is refused for its different capture name, before methods are compared.
  for (const auto& c : cases) {
    auto added = r.add(c.method, c.pattern, named("x"));
    ASSERT_FALSE(added) << c.pattern;
    EXPECT_EQ(added.error().message(), c.error);
  }
  // The same text with a new method joins the existing pattern, which also shows that the refused
  // calls left it usable.
  EXPECT_TRUE(r.add("GET", "/p/{a}", named("g"))) << "another method beside it";
}

TEST(RouteTable, HoldsEveryPathAndBinding) {
  // A default state is enough for counting: settings change which handler or body rule a row gets,
  // not which rows exist.
  state::HubState state;
  auto without = build_route_table(state, std::nullopt, false);
  ASSERT_TRUE(without);
  // Paths and bindings differ because one path can hold several methods; "/v1/agents" with GET and
  // POST is one path and two bindings.
  EXPECT_EQ((*without)->path_count(), 70U);
  EXPECT_EQ((*without)->binding_count(), 91U);
  // The guard adds a single GET route on a path of its own, so both counts grow by one.
  auto with = build_route_table(state, ProvisionGuard{"s", "f", "p"}, false);
  ASSERT_TRUE(with);
  EXPECT_EQ((*with)->path_count(), 71U);
  EXPECT_EQ((*with)->binding_count(), 92U);
  EXPECT_TRUE((*without)->match("GET", "/v1/getQuorAuthTmpForDemo").fallback);
  EXPECT_FALSE((*with)->match("GET", "/v1/getQuorAuthTmpForDemo").fallback);
  EXPECT_EQ((*without)->match("PUT", "/v1/agents/a1/bundle").body_limit, kBundleBodyLimit);
  EXPECT_EQ((*without)->match("POST", "/v1/installs/seen").body_limit, kInstallsSeenBodyLimit);
  // Unset means the binding has no limit of its own and the caller applies the global one.
  EXPECT_EQ((*without)->match("POST", "/v1/infer/c1").body_limit, std::nullopt);
  // The trailing slash makes a third, empty segment, which "{agent_id}" does not accept, so this
  // does not reach the single-agent route.
  EXPECT_TRUE((*without)->match("GET", "/v1/agents/").fallback);
  EXPECT_FALSE((*without)->match("GET", "/v1/agents").fallback);
}

}  // namespace
}  // namespace zelm::ingress

// The install beacon around the main listener's routes (routes.h): the
// context a handler is given, what is recorded once it has answered, and
// that the answer passes unchanged.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/ingress/routes.h"
#include "hub/observability/install_texts.h"
#include "hub/observability/install_tracker.h"
#include "hub/store/mem_kv.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

// A service with two supplied routes whose handler notes the context it
// got and, when `authenticate` holds, stores a principal in it.
struct Served {
  std::shared_ptr<installs::InstallTracker> tracker;
  std::optional<installs::InstallContext> seen;  // a copy, as the handler found it
  bool handled = false;
  bool authenticate = true;
  net::Service service;

  explicit Served(std::shared_ptr<store::KvStore> kv) {
    tracker = std::make_shared<installs::InstallTracker>(std::move(kv));
    state::HubState state;
    state.installs = tracker;
    auto handler = [this](RouteRequest routed) -> asio::awaitable<net::Response> {
      handled = true;
      seen.reset();
      if (routed.install != nullptr) {
        seen = *routed.install;
        if (authenticate) routed.install->principal = std::pair{std::string("key:alice"), std::optional<std::string>()};
      }
      net::Response r = net::make_response(201, "text/plain", "answer");
      r.headers.add("x-kept", "1");
      co_return r;
    };
    SuppliedRoutes supplied{{.method = "GET", .path = "/v1/things", .handler = handler},
                            {.method = "GET", .path = "/admin/things", .handler = handler}};
    service = build_public_router(state, 1 << 20, std::nullopt, false, std::nullopt, supplied).value();
  }

  net::Response get(std::string path, std::vector<std::pair<std::string, std::string>> headers) {
    net::Request r;
    r.method = "GET";
    r.path = path;
    r.target = std::move(path);
    r.peer = net::PeerAddress{"127.0.0.1", 40000};
    for (auto& [name, value] : headers) r.headers.add(name, value);
    asio::io_context io;
    auto answer = asio::co_spawn(io, service.handle(std::move(r)), asio::use_future);
    io.run();
    return answer.get();
  }

  std::optional<installs::InstallRow> row(std::string_view id) const { return installs::read_row(*tracker, id).value(); }
};

const std::vector<std::pair<std::string, std::string>> kClient = {
    {"x-quor-install", "inst-0001"},
    {"x-quor-build", "v1.4.2+9f8e7d6"},
    {"x-quor-platform", "Linux/6.8/X86_64"},
    {"user-agent", "quor-app/1.4"}};

TEST(BeaconLayer, GivesTheContextAndRecordsTheAuthenticatedCall) {
  Served s(store::make_memory_store());
  net::Response r = s.get("/v1/things", kClient);
  EXPECT_EQ(r.status, 201U);
  EXPECT_EQ(r.body, "answer");
  EXPECT_EQ(r.headers.get("x-kept"), "1") << "the answer passes unchanged";
  ASSERT_TRUE(s.seen);
  EXPECT_EQ(s.seen->install_id, "inst-0001");
  EXPECT_EQ(s.seen->build, (installs::BuildInfo{"1.4.2", "9f8e7d6", "unknown"}));
  EXPECT_EQ(s.seen->platform, (installs::Platform{"linux", "6.8", "x86_64"}));
  EXPECT_EQ(s.seen->user_agent, "quor-app/1.4");
  EXPECT_FALSE(s.seen->principal) << "the principal is authentication's to store";
  EXPECT_FALSE(s.seen->admin_path);

  // The recording job runs inline in a state without a blocking pool.
  auto row = s.row("inst-0001");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->principal, "key:alice");
  EXPECT_EQ(row->app_version, "1.4.2");
  EXPECT_EQ(row->install_id_source, installs::InstallIdSource::Header);
  EXPECT_EQ(row->requests, 1U);
}

TEST(BeaconLayer, NamesInAnyCaseAndTheFirstOfEachCounts) {
  Served s(store::make_memory_store());
  s.authenticate = false;
  EXPECT_EQ(s.get("/v1/things", {{"User-Agent", "first-agent/1"},
                                 {"X-Quor-Platform", "Linux/6.8/X86_64"},
                                 {"x-quor-install", "inst-0002"},
                                 {"X-QUOR-BUILD", "v1.4.2+9f8e7d6"},
                                 {"X-Quor-Install", "inst-late"},
                                 {"user-agent", "second-agent/2"},
                                 {"x-quor-build", "v9.9.9+0000000"},
                                 {"x-quor-platform", "Windows/11/ARM64"}})
                .status,
            201U);
  ASSERT_TRUE(s.seen);
  EXPECT_EQ(s.seen->install_id, "inst-0002");
  EXPECT_EQ(s.seen->build, (installs::BuildInfo{"1.4.2", "9f8e7d6", "unknown"}));
  EXPECT_EQ(s.seen->platform, (installs::Platform{"linux", "6.8", "x86_64"}));
  EXPECT_EQ(s.seen->user_agent, "first-agent/1");
}

TEST(BeaconLayer, WhatIsNotRecorded) {
  Served s(store::make_memory_store());
  struct Case {
    std::string path;
    std::string install;
    bool authenticate;
    bool recorded;
    const char* why;
  } cases[] = {
      {"/admin/things", "admin-0001", true, true, "an admin path with the client's own id"},
      {"/admin/things", "bad:id", true, false, "an admin path without a valid id"},
      {"/v1/things", "unauth-0001", false, false, "no principal"},
  };
  for (const Case& c : cases) {
    s.authenticate = c.authenticate;
    EXPECT_EQ(s.get(c.path, {{"x-quor-install", c.install}}).status, 201U) << c.why;
    ASSERT_TRUE(s.seen) << c.why;
    EXPECT_EQ(s.seen->admin_path, c.path.starts_with("/admin/")) << c.why;
    EXPECT_EQ(s.row(c.install).has_value(), c.recorded) << c.why;
  }
  auto listed = s.tracker->store()->scan(installs::kInstallsNamespace);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1U) << "only the admin path with its own id";
}

TEST(BeaconLayer, WithoutAStoreThereIsNoContext) {
  Served s(nullptr);
  EXPECT_EQ(s.get("/v1/things", kClient).status, 201U);
  EXPECT_TRUE(s.handled);
  EXPECT_FALSE(s.seen);
}

}  // namespace
}  // namespace zelm::ingress

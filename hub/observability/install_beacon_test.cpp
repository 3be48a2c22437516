#include "hub/observability/install_beacon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub/store/mem_kv.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::installs {
namespace {

TEST(InstallBeacon, ContextFromTheHeaders) {
  InstallContext c = read_install_context({.install = "inst.0001_x-y",
                                           .build = "1.4.0-beta.2 (9f8e7d6c)",
                                           .platform = "macOS 14.4 arm64",
                                           .user_agent = "\tapp/1.0  ",
                                           .path = "/v1/infer/c"});
  EXPECT_EQ(c.install_id, "inst.0001_x-y");
  EXPECT_EQ(c.build, (BuildInfo{"1.4.0-beta.2", "9f8e7d6c", "beta"}));
  EXPECT_EQ(c.platform, (Platform{"macos", "14.4", "arm64"}));
  EXPECT_EQ(c.user_agent, "app/1.0");
  EXPECT_FALSE(c.admin_path);
  EXPECT_FALSE(c.principal);

  const std::string long_id(65, 'a');
  const std::string max_id(64, 'a');
  struct Case {
    std::optional<std::string_view> install;
    bool kept;
  } ids[] = {{"abcdefg", false},   {"abcdefgh", true},  {max_id, true},
             {long_id, false},     {"abcd:efgh", false}, {"abcd efgh", false},
             {"abcdefgh\xC3\xA9", false}, {std::nullopt, false}};
  for (const Case& k : ids) {
    EXPECT_EQ(read_install_context({.install = k.install}).install_id.has_value(), k.kept) << k.install.value_or("-");
  }
  InstallContext bare = read_install_context({.build = "v1\xC3\xA9", .user_agent = " \t ", .path = "/admin/x"});
  EXPECT_EQ(bare.build, BuildInfo{}) << "a value with bytes outside the visible range is absent";
  EXPECT_EQ(bare.platform, (Platform{"unknown", "unknown", "unknown"}));
  EXPECT_FALSE(bare.user_agent) << "an empty cleaned agent is absent";
  EXPECT_FALSE(read_install_context({.user_agent = "app/1.0\x01"}).user_agent) << "a control byte: absent";
  EXPECT_TRUE(bare.admin_path);
  const std::string agent(200, 'u');
  EXPECT_EQ(read_install_context({.user_agent = agent}).user_agent->size(), 120U);
}

TEST(InstallBeacon, WhatIsRecorded) {
  InstallContext c = read_install_context({.build = "2.0.0 nightly", .user_agent = "ua", .path = "/v1/x"});
  EXPECT_FALSE(beacon_report(InstallContext(c))) << "no principal: nothing";
  c.principal = std::pair{std::string("key:alice"), std::optional<std::string>("a@example.com")};
  auto report = beacon_report(InstallContext(c));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->install_id, install_id_for(c, "key:alice").first);
  EXPECT_EQ(report->install_id.size(), 16U);
  EXPECT_EQ(report->install_id_source, InstallIdSource::Derived);
  EXPECT_EQ(report->principal, "key:alice");
  EXPECT_EQ(report->email, "a@example.com");
  EXPECT_EQ(report->app_version, "2.0.0");
  EXPECT_EQ(report->channel, "nightly");
  EXPECT_EQ(report->last_source, ActivitySource::Hub);

  c.admin_path = true;
  EXPECT_FALSE(beacon_report(InstallContext(c))) << "an admin path without the client's own id";
  c.install_id = "abcdefgh";
  ASSERT_TRUE(beacon_report(InstallContext(c)));
  EXPECT_EQ(beacon_report(InstallContext(c))->install_id, "abcdefgh");
  EXPECT_EQ(beacon_report(InstallContext(c))->install_id_source, InstallIdSource::Header);
}

TEST(InstallBeacon, AuditFields) {
  EXPECT_FALSE(install_audit_fields(nullptr, "key:a").install_id);
  InstallContext c = read_install_context({.build = "1.2.3", .path = "/v1/x"});
  InstallAuditFields f = install_audit_fields(&c, "key:a");
  EXPECT_EQ(f.install_id, install_id_for(c, "key:a").first);
  EXPECT_EQ(f.app_version, "1.2.3");
  EXPECT_FALSE(f.build_sha) << "unknown texts are left out";
  EXPECT_FALSE(f.channel);
}

ActivityReport report_of(std::string id) {
  ActivityReport r;
  r.install_id = std::move(id);
  r.principal = "key:alice";
  return r;
}

TEST(BeaconRecorder, RecordsEveryReportOnThePool) {
  runtime::BlockingPool pool(1);
  auto tracker = std::make_shared<InstallTracker>(store::make_memory_store());
  BeaconRecorder recorder(tracker, &pool);
  const std::vector<std::string> ids = {"first-0001", "second-001", "third-0001"};
  for (const std::string& id : ids) recorder.record(report_of(id));
  auto all_stored = [&] {
    for (const std::string& id : ids) {
      auto row = read_row(*tracker, id);
      if (!row || !*row) return false;
    }
    return true;
  };
  // Waits for the pool's job, with a bound only for a failing run.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_stored() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(all_stored());

  // A report of a cached install with nothing due is counted at once, on
  // this thread: with the pool shut down (a job would be dropped), the next
  // flush still writes it.
  ASSERT_TRUE(pool.shutdown(std::chrono::seconds(30)));
  recorder.record(report_of(ids[0]));
  const auto secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  record_activity(*tracker, report_of(ids[0]), secs + 120);
  auto counted = read_row(*tracker, ids[0]);
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ((*counted)->requests, 3u);

  BeaconRecorder inline_recorder(tracker, nullptr);
  inline_recorder.record(report_of("inline-0001"));
  auto row = read_row(*tracker, "inline-0001");
  ASSERT_TRUE(row && *row) << "without a pool the report is recorded at once";
  EXPECT_EQ((*row)->principal, "key:alice");
}

}  // namespace
}  // namespace zelm::installs

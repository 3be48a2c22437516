// Cost per call of the guards on the request path:
//   - Acl: policy::acl_allows for a caller with two groups, over a policy of
//     10,000 principal entries (5 grants and 2 deny patterns each) and 100
//     group entries; an allowed name (found in the own entry) and a refused
//     one (every entry and the tier overlay consulted);
//   - Deny: policy::content_denied over the same policy, for clean prompts
//     of 200 B and 1 KB (no pattern hits: the principal's and both groups'
//     sets run over the whole text) and for a 1 KB one that hits half-way;
//   - Qos: qos::admit on 1 and 8 threads, all callers on one hot principal
//     key, or spread over 10,000 principal keys; every call is admitted
//     (the buckets are large), so each one runs the full check-and-take.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time/clock.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"

namespace {

namespace guards = zelm::guards;

constexpr int kPrincipals = 10000;
constexpr int kGroups = 100;

std::string principal(int i) { return fmt::format("key:principal-{:05}", i); }

std::shared_ptr<guards::PolicyState> big_policy() {
  guards::PolicyDoc doc;
  for (int i = 0; i < kPrincipals; ++i) {
    guards::PrincipalPolicy& p = doc.principals[principal(i)];
    for (int c = 0; c < 5; ++c) p.connectors.insert(fmt::format("connector-{}", (i + c) % 50));
    p.deny_patterns = {fmt::format("forbidden-{}", i), "(?i)drop\\s+table\\s+\\w+"};
  }
  for (int g = 0; g < kGroups; ++g) {
    guards::PrincipalPolicy& p = doc.principals[fmt::format("group:team-{}", g)];
    p.connectors.insert("search");
    p.deny_patterns = {fmt::format("team-{}-secret-[0-9]{{4}}", g)};
  }
  auto compiled = guards::compile_policy(doc);
  auto state = std::make_shared<guards::PolicyState>(std::move(*compiled), doc, guards::PolicyDoc{});
  std::map<std::string, std::set<std::string>> tiers;
  for (int i = 0; i < 100; ++i) tiers[fmt::format("key:tiered-{}", i)] = {"premium"};
  state->tier_overlay.store(guards::make_tier_overlay(tiers));
  return state;
}

const std::shared_ptr<guards::PolicyState>& policy() {
  static const auto state = big_policy();
  return state;
}

std::string prompt(std::size_t size, bool hit) {
  std::string text;
  while (text.size() < size) text += "Please summarise the quarterly figures for the northern region. ";
  text.resize(size);
  if (hit) text.replace(size / 2, 16, "DROP TABLE users");
  return text;
}

const std::vector<std::string> kCallerGroups = {"team-7", "team-42"};

void BM_AclAllowed(benchmark::State& state) {
  const auto& p = policy();
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) names.push_back(principal((i * 7919) % kPrincipals));
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string& who = names[n++ & 1023];
    bool ok = guards::acl_allows(*p, who, kCallerGroups, "connector-3") ||
              guards::acl_allows(*p, who, kCallerGroups, "search");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_AclAllowed);

void BM_AclRefused(benchmark::State& state) {
  const auto& p = policy();
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) names.push_back(principal((i * 7919) % kPrincipals));
  std::size_t n = 0;
  for (auto _ : state) {
    bool ok = guards::acl_allows(*p, names[n++ & 1023], kCallerGroups, "admin:write");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_AclRefused);

void BM_Deny(benchmark::State& state) {
  const auto& p = policy();
  const std::string text = prompt(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) names.push_back(principal((i * 7919) % kPrincipals));
  std::size_t n = 0;
  for (auto _ : state) {
    bool denied = guards::content_denied(*p, names[n++ & 1023], kCallerGroups, text);
    benchmark::DoNotOptimize(denied);
  }
  state.SetLabel(fmt::format("{} B prompt, {}", state.range(0), state.range(1) != 0 ? "hit" : "clean"));
}
BENCHMARK(BM_Deny)->Args({200, 0})->Args({1024, 0})->Args({1024, 1});

guards::QosLimiter& limiter() {
  static guards::QosLimiter shared([] {
    guards::QosPolicy p;
    p.default_principal_rps = guards::BucketConfig{.burst = 4000000000u, .refill_per_sec = 1e9};
    return p;
  }(), zelm::time::system_clock());
  return shared;
}

const std::vector<std::string> kNoGroups;

void BM_QosHotKey(benchmark::State& state) {
  auto& q = limiter();
  for (auto _ : state) {
    auto admitted = q.admit("key:hot", kNoGroups, "chat");
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_QosHotKey)->Threads(1)->Threads(8)->UseRealTime();

void BM_QosManyKeys(benchmark::State& state) {
  auto& q = limiter();
  std::vector<std::string> keys;
  keys.reserve(kPrincipals);
  for (int i = 0; i < kPrincipals; ++i) keys.push_back(principal(i));
  std::size_t n = static_cast<std::size_t>(state.thread_index()) * 1237;
  for (auto _ : state) {
    auto admitted = q.admit(keys[n++ % kPrincipals], kNoGroups, "chat");
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_QosManyKeys)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

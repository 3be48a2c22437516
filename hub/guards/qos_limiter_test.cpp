/*
 * Checks the limiter's arithmetic and its shared state, mostly on a hand-driven clock so that
 * waits and refills come out exact. The fixture builds a limiter from a policy, and its helper
 * counts how many of a run of calls get through. Most tests then move the clock or swap the policy
 * and compare the count or the reported wait with a worked-out number. One test uses a clock that
 * steps backwards, and one runs threads against shared buckets.
 */
#include "hub/guards/qos_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelm::guards {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::vector<std::string> kNoGroups;

// Joins two parts with a NUL, the form in which the limiter looks up its pair entries.
std::string pair(std::string_view a, std::string_view b) {
  std::string key(a);
  key.push_back('\0');
  key.append(b);
  return key;
}

struct Limiter : ::testing::Test {
  time::ManualClock clock;
  // Declared after `clock`, so it is destroyed first; the limiter keeps a reference to the clock.
  std::unique_ptr<QosLimiter> limiter;

  void make(QosPolicy policy) { limiter = std::make_unique<QosLimiter>(std::move(policy), clock); }
  // Returns how many of the `calls` were admitted. It changes only its own locals and the limiter,
  // so threads may run it side by side.
  int admitted(int calls, std::string_view principal = "key:a", std::span<const std::string> groups = kNoGroups,
               std::string_view scope = "chat") {
    int n = 0;
    for (int i = 0; i < calls; ++i) n += limiter->admit(principal, groups, scope) == Admission::Admitted;
    return n;
  }
};

TEST_F(Limiter, DefaultBucketBurstsThenRefills) {
  make(seed_qos_policy(config::RateLimitCfg{}));
  EXPECT_EQ(admitted(60), 60);
  EXPECT_EQ(limiter->admit("key:a", kNoGroups, "chat"), Admission::Throttled);
  // The bucket is empty and refills one token a second, so a whole token is 1 s away.
  EXPECT_EQ(limiter->retry_after("key:a", "chat"), seconds(1));
  clock.advance(milliseconds(1000));
  EXPECT_EQ(admitted(2), 1);
  EXPECT_EQ(admitted(60, "key:b"), 60);  // each principal has its own bucket
}

TEST_F(Limiter, OwnEntryReplacesTheDefault) {
  QosPolicy p = seed_qos_policy(config::RateLimitCfg{});
  p.principal_rps["key:a"] = {2, 1.0};
  make(p);
  EXPECT_EQ(admitted(10), 2);
  EXPECT_EQ(admitted(10, "key:b"), 10);
}

TEST_F(Limiter, BurstZeroAlwaysThrottles) {
  QosPolicy p;
  p.principal_rps["key:a"] = {0, 1.0};
  make(p);
  EXPECT_EQ(admitted(3), 0);
  clock.advance(seconds(100));
  // The refill is capped at the burst, so 100 s at one token a second still leaves 0.
  EXPECT_EQ(admitted(1), 0);
}

TEST_F(Limiter, ARefusalTakesNothingFromTheOtherBuckets) {
  QosPolicy p;
  p.principal_rps["key:a"] = {10, 1.0};
  p.principal_connector_rps[pair("key:a", "chat")] = {2, 1.0};
  p.group_rps["eng"] = {1, 1.0};
  make(p);
  const std::vector<std::string> eng = {"eng"};
  // Leaves 9 tokens with the principal, 1 in the pair bucket and 0 in the group bucket.
  EXPECT_EQ(admitted(1, "key:a", eng), 1);
  EXPECT_EQ(admitted(5, "key:a", eng), 0);  // the group bucket is empty
  // Nothing was taken from the principal or the pair bucket by the refusals.
  EXPECT_EQ(admitted(5, "key:a", kNoGroups, "chat"), 1);
  // The call just before took one more, 9 - 1 = 8. The scope "other" has no pair entry, so only
  // the principal's bucket limits it.
  EXPECT_EQ(admitted(20, "key:a", kNoGroups, "other"), 8);
  // Group throttles have no wait to report.
  EXPECT_EQ(limiter->retry_after("key:z", "chat"), std::chrono::nanoseconds::zero());
}

TEST_F(Limiter, MappedGroupCountsOnce) {
  QosPolicy p;
  p.group_rps["eng"] = {3, 1.0};
  p.principal_groups["key:a"] = "eng";
  make(p);
  const std::vector<std::string> eng_twice = {"eng", "eng"};
  // The mapping and both list entries name the same group, and each call takes one token. Charging
  // every mention would use up all 3 on the first call.
  EXPECT_EQ(admitted(10, "key:a", eng_twice), 3);
  EXPECT_EQ(admitted(1, "key:b", eng_twice), 0);  // one bucket shared by the group
}

TEST_F(Limiter, RetryAfterOfAPartialToken) {
  QosPolicy p;
  p.principal_rps["key:a"] = {1, 0.5};
  make(p);
  EXPECT_EQ(admitted(1), 1);
  clock.advance(milliseconds(500));  // 0.25 tokens
  EXPECT_EQ(admitted(1), 0);
  // The missing 0.75 tokens at 0.5 per second take 1.5 s. The refused call had already refilled
  // the bucket to 0.25.
  EXPECT_EQ(limiter->retry_after("key:a", "chat"), milliseconds(1500));
}

TEST_F(Limiter, PairBucketWaitIsTheLarger) {
  QosPolicy p;
  p.principal_rps["key:a"] = {5, 1.0};
  p.principal_connector_rps[pair("key:a", "chat")] = {1, 0.1};
  make(p);
  EXPECT_EQ(admitted(2), 1);
  // The principal still holds 4 tokens and needs no wait; the empty pair bucket needs 1 / 0.1 = 10
  // s.
  EXPECT_EQ(limiter->retry_after("key:a", "chat"), seconds(10));
}

TEST_F(Limiter, LoweredBurstCutsTokens) {
  QosPolicy p;
  p.principal_rps["key:a"] = {60, 1.0};
  make(p);
  EXPECT_EQ(admitted(1), 1);
  p.principal_rps["key:a"] = {10, 1.0};
  limiter->replace_policy(p);
  // The 59 tokens left are cut to 10 at the first call under the new policy.
  EXPECT_EQ(admitted(60), 10);
}

TEST_F(Limiter, AnEmptyPolicyLimitsNothing) {
  make(QosPolicy{});
  EXPECT_EQ(admitted(1000), 1000);
  EXPECT_EQ(limiter->bucket_count(), 0u);
}

TEST_F(Limiter, TinyRatesGiveABoundedWait) {
  QosPolicy p;
  p.principal_rps["key:a"] = {1, 1e-300};
  make(p);
  EXPECT_EQ(admitted(2), 1);
  // 1 / 1e-300 is 1e300 seconds, far beyond what nanoseconds in 64 bits can hold.
  EXPECT_EQ(limiter->retry_after("key:a", "chat"), kMaxQosWait);
}

TEST_F(Limiter, UpstreamBucketsUseTheLowerCaseHost) {
  QosPolicy p;
  p.upstream_rps["api.example.com"] = {2, 1.0};
  p.upstream_rps["Mixed.example.com"] = {0, 1.0};  // never matches: keys are not lower-cased
  p.principal_upstream_rps[pair("key:a", "other.example.com")] = {1, 1.0};
  make(p);
  EXPECT_EQ(limiter->admit_upstream("key:a", "API.Example.com:8443"), Admission::Admitted);
  EXPECT_EQ(limiter->admit_upstream("key:b", "api.example.com"), Admission::Admitted);
  // Ports are dropped for buckets and the host bucket is shared by all principals, so the two
  // calls above have used both tokens.
  EXPECT_EQ(limiter->admit_upstream("key:c", "api.example.com:443"), Admission::Throttled);
  EXPECT_EQ(limiter->admit_upstream("key:a", "mixed.example.com"), Admission::Admitted);
  EXPECT_EQ(limiter->admit_upstream("key:a", "other.example.com"), Admission::Admitted);
  EXPECT_EQ(limiter->admit_upstream("key:a", "other.example.com"), Admission::Throttled);
  // The pair entry names key:a only, so nothing applies to key:b here.
  EXPECT_EQ(limiter->admit_upstream("key:b", "other.example.com"), Admission::Admitted);
}

TEST_F(Limiter, CooldownsGrowAndRestart) {
  QosPolicy p;
  p.upstream_rps["h"] = {100, 1.0};
  make(p);
  const std::vector<std::string> key = {"H:8443"};
  limiter->record_upstream_failure(key);
  EXPECT_TRUE(limiter->cooling_down("h:8443"));
  EXPECT_EQ(limiter->admit_upstream("key:a", "h:8443"), Admission::Throttled);
  clock.advance(milliseconds(500));
  // Now at 0.5 s, so the doubled cooldown runs until 2.5 s.
  limiter->record_upstream_failure(key);  // active: 1 * 2
  clock.advance(milliseconds(1999));
  EXPECT_TRUE(limiter->cooling_down("h:8443"));
  clock.advance(milliseconds(1));
  EXPECT_FALSE(limiter->cooling_down("h:8443"));
  clock.advance(milliseconds(1000));
  // Now at 3.5 s, one second after the end, so the length is the base again and runs until 4.5 s.
  limiter->record_upstream_failure(key);  // expired: starts again at 1
  clock.advance(milliseconds(999));
  EXPECT_TRUE(limiter->cooling_down("h:8443"));
  clock.advance(milliseconds(1));
  EXPECT_EQ(limiter->admit_upstream("key:a", "h:8443"), Admission::Admitted);
  // The throttled call took no token from the host bucket.
  EXPECT_EQ(limiter->bucket_count(), 1u);
}

TEST_F(Limiter, CooldownSequenceCapsAtTheMaximum) {
  make(QosPolicy{});
  const std::vector<std::string> key = {"u"};
  // Each failure lands 1 ms before the current cooldown ends.
  for (int length : {1, 2, 4, 8, 16, 32, 60, 60}) {
    // The seventh failure would double 32 to 64 and is cut to 60; the eighth stays at 60.
    limiter->record_upstream_failure(key);
    clock.advance(milliseconds(length * 1000 - 1));
    EXPECT_TRUE(limiter->cooling_down("u")) << length;
  }
  clock.advance(milliseconds(1));
  EXPECT_FALSE(limiter->cooling_down("u"));

  // A huge multiplier is bounded, not an overflow.
  QosPolicy wild;
  wild.upstream_cooldown = {1e300, 1e308, 1e300};
  limiter->replace_policy(wild);
  limiter->record_upstream_failure(key);
  limiter->record_upstream_failure(key);
  EXPECT_TRUE(limiter->cooling_down("u"));
  // The clock stood still between the two failures, so the cooldown ends exactly the maximum
  // length after them.
  clock.advance(kMaxQosWait);
  EXPECT_FALSE(limiter->cooling_down("u"));
}

TEST_F(Limiter, ClearCallbackAndUpstreamKeys) {
  auto shared = std::make_shared<QosLimiter>(QosPolicy{}, clock);
  const std::vector<std::string> key = {"localhost:11434"};
  shared->record_upstream_failure(key);
  auto clear = clear_cooldown_for_url(shared);
  clear("not a url");
  EXPECT_TRUE(shared->cooling_down("localhost:11434"));
  // The host is lower-cased and the path dropped, which gives the key recorded above.
  clear("http://LocalHost:11434/api/tags");
  EXPECT_FALSE(shared->cooling_down("localhost:11434"));

  EXPECT_EQ(upstream_host("[::1]:8080"), "[::1]");
  EXPECT_EQ(upstream_host("[::1"), "[::1");
  EXPECT_EQ(upstream_host("host:"), "host:");
  EXPECT_EQ(upstream_host("a:b"), "a:b");
  EXPECT_EQ(upstream_host("h:443"), "h");
  EXPECT_EQ(upstream_key("h", std::nullopt), "h");
  EXPECT_EQ(upstream_key("[::1]", "8080"), "[::1]:8080");
  EXPECT_EQ(upstream_of_url("https://user@API.example.com:8443/v1?x"), "api.example.com:8443");
  EXPECT_EQ(upstream_of_url("https://api.example.com/v1"), "api.example.com");
  EXPECT_EQ(upstream_of_url("http://[::1]:99/"), "[::1]:99");
  EXPECT_EQ(upstream_of_url("http:///path"), std::nullopt);
  EXPECT_EQ(upstream_of_url("/relative"), std::nullopt);
  EXPECT_EQ(upstream_of_url("http://h:port/"), std::nullopt);
}

TEST_F(Limiter, ClockGoingBackRefillsNothing) {
  struct BackClock final : time::Clock {
    // Starts at 1000 s, which leaves room to step back.
    std::atomic<std::int64_t> us{1'000'000'000};
    time::WallTime wall_now() const override { return time::WallTime{}; }
    time::MonotonicTime monotonic_now() const override {
      return time::MonotonicTime(std::chrono::microseconds(us.load()));
    }
  } back;
  QosPolicy p;
  p.principal_rps["key:a"] = {1, 1.0};
  QosLimiter l(p, back);
  EXPECT_EQ(l.admit("key:a", kNoGroups, "c"), Admission::Admitted);
  back.us -= 5'000'000;
  // At 995 s, before the last touch: no refill, and the bucket keeps 1000 s as its time.
  EXPECT_EQ(l.admit("key:a", kNoGroups, "c"), Admission::Throttled);
  back.us += 5'500'000;  // half a second after the first call
  EXPECT_EQ(l.admit("key:a", kNoGroups, "c"), Admission::Throttled);
  back.us += 500'000;
  // The call at 1000.5 s left half a token, and the next half second makes it whole.
  EXPECT_EQ(l.admit("key:a", kNoGroups, "c"), Admission::Admitted);
}

TEST_F(Limiter, ConcurrentBurstNeverExceedsCapacity) {
  QosPolicy p;
  p.principal_rps["key:a"] = {1000, 1.0};
  p.group_rps["eng"] = {700, 1.0};
  make(p);
  const std::vector<std::string> eng = {"eng"};
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // 8 x 500 = 4000 calls compete for 700 group tokens. The clock never moves, so nothing is
    // refilled meanwhile.
    threads.emplace_back([&] { total += admitted(500, "key:a", eng); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), 700);
  // The principal bucket lost exactly the admitted tokens.
  EXPECT_EQ(admitted(1000, "key:a", kNoGroups), 300);
}

}  // namespace
}  // namespace zelm::guards

/*
 * Drives PolicyPuller with answers served from a map and a clock moved by hand, so time-outs and
 * staleness are tested without a network or waiting. The fixture starts from a policy that grants
 * key:file the connector chat; the usual bundle grants key:a instead, so asking for either
 * principal shows which policy is in force. The fake source records the requests, and each pull
 * runs to its end on an event loop of its own.
 */
#include "hub/guards/policy_files.h"
#include "hub/guards/policy_pull.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>

#include "hub/guards/internal/test_support.h"

namespace zelm::guards {
namespace {

using internal::signature_of;
using internal::TempDir;
using internal::test_keypair;

// The query shows where the signature suffix goes: after v=1, not after the file name.
constexpr std::string_view kUrl = "http://bundles.test/policy.toml?v=1";
constexpr std::string_view kBundle = "[principals.\"key:a\"]\nconnectors = [\"chat\", \"code\"]\n";
const std::vector<std::string> kNoGroups;

// Serves answers by URL; an unknown URL fails to connect.
class FakeSource final : public BundleSource {
 public:
  std::map<std::string, std::expected<Answer, Error>, std::less<>> answers;
  // Entries here and in `limits` share their index: after a first full pull, 0 is the bundle
  // request and 1 the signature request.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> requests;
  std::vector<std::uint64_t> limits;

  boost::asio::awaitable<std::expected<Answer, Error>> get(std::string url, std::chrono::milliseconds timeout,
                                                           std::uint64_t max_body) override {
    requests.emplace_back(url, timeout);
    limits.push_back(max_body);
    auto it = answers.find(url);
    if (it == answers.end()) co_return std::unexpected(Error{Failure::Fetch, "connect: refused"});
    co_return it->second;
  }
};

// The puller keeps a reference to `clock`, which is declared before it and so destroyed after it.
struct Pull : ::testing::Test {
  TempDir dir;
  time::ManualClock clock;
  crypto::Ed25519KeyPair pair = test_keypair();
  // Owned by the puller; valid until make() replaces that puller.
  FakeSource* source = nullptr;
  std::shared_ptr<PolicyState> state;
  std::unique_ptr<PolicyPuller> puller;

  void SetUp() override { make({}); }

  // Replaces state, source and puller together, so a test that calls it again starts with no
  // answers and an untouched policy. It does not reset the clock.
  void make(std::optional<std::string> local_file, std::chrono::seconds interval = std::chrono::seconds(60)) {
    auto file_doc = *parse_policy_doc("[principals.\"key:file\"]\nconnectors = [\"chat\"]\n");
    state = std::make_shared<PolicyState>(*compile_policy(file_doc), file_doc, PolicyDoc{});
    auto fake = std::make_unique<FakeSource>();
    source = fake.get();
    puller = std::make_unique<PolicyPuller>(
        PullSettings{.remote_url = std::string(kUrl), .local_file = std::move(local_file), .pull_interval = interval,
                     .staleness_threshold = std::chrono::seconds(100)},
        state, std::move(fake), pair.public_key, clock);
  }
  // The signature is taken as given, which lets tests serve one that does not fit the bundle.
  void serve(std::string_view bundle, std::string signature) {
    source->answers[std::string(kUrl)] = BundleSource::Answer{200, std::string(bundle)};
    source->answers[std::string(kUrl) + ".sig"] = BundleSource::Answer{200, std::move(signature)};
  }
  void serve_signed(std::string_view bundle) { serve(bundle, signature_of(pair, bundle)); }

  Result<void> pull() {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, puller->pull_once(), boost::asio::use_future);
    io.run();
    // io.run() returns once the coroutine has finished, so get() finds its result ready.
    return done.get();
  }
  bool allows(std::string_view principal, std::string_view name) {
    return acl_allows(*state, principal, kNoGroups, name);
  }
};

TEST_F(Pull, AppliesAVerifiedBundle) {
  serve_signed(kBundle);
  auto pulled = pull();
  ASSERT_TRUE(pulled.has_value()) << pulled.error().report();
  EXPECT_TRUE(allows("key:a", "code"));
  // The bundle replaces the global document whole, so an entry it does not name is gone.
  EXPECT_FALSE(allows("key:file", "chat"));
  EXPECT_EQ(state->global.load()->principals.count("key:a"), 1u);
  ASSERT_EQ(source->requests.size(), 2u);
  EXPECT_EQ(source->requests[1].first, std::string(kUrl) + ".sig");  // after the query
  // The manual clock stands still, so the first request gets the full limit: the smaller of 30 s
  // and the 60 s interval.
  EXPECT_EQ(source->requests[0].second, std::chrono::seconds(30));
  EXPECT_EQ(source->limits, (std::vector<std::uint64_t>{kMaxPolicyBytes, kMaxSignatureBody}));
}

TEST_F(Pull, ShortIntervalBoundsThePull) {
  make({}, std::chrono::seconds(5));
  serve_signed(kBundle);
  ASSERT_TRUE(pull().has_value());
  EXPECT_EQ(source->requests[0].second, std::chrono::seconds(5));
}

TEST_F(Pull, EveryFailureNamesItsStepAndChangesNothing) {
  struct Case {
    std::function<void(Pull&)> setup;
    std::string_view error;
  };
  using Answer = BundleSource::Answer;
  using Err = BundleSource::Error;
  const std::string url(kUrl);
  const std::string sig_url = url + ".sig";
  const Case cases[] = {
      {[](Pull&) {}, "fetch policy bundle: connect: refused"},
      {[&](Pull& p) { p.source->answers[url] = Answer{500, "oops"}; }, "policy bundle status: HTTP status 500"},
      {[&](Pull& p) { p.source->answers[url] = std::unexpected(Err{BundleSource::Failure::Body, "too large"}); },
       "read policy bundle body: too large"},
      {[&](Pull& p) {
         p.serve_signed(kBundle);
         // serve_signed filled in both answers; only the signature's is replaced, so the bundle
         // request still succeeds.
         p.source->answers[sig_url] = Answer{404, ""};
       },
       "policy signature status: HTTP status 404"},
      {[&](Pull& p) {
         p.serve_signed(kBundle);
         p.source->answers.erase(sig_url);
       },
       "fetch policy signature: connect: refused"},
      {[](Pull& p) { p.serve(kBundle, signature_of(p.pair, kBundle) + "\n"); }, "signature must be 64 bytes"},
      {[](Pull& p) { p.serve(kBundle, signature_of(test_keypair(9), kBundle)); },
       "policy signature verify: Ed25519 signature does not verify"},
      {[](Pull& p) { p.serve_signed("[principals.\"\xff\"]\n"); }, "policy bundle not UTF-8"},
      {[](Pull& p) { p.serve_signed("garbage = ["); }, "parse policy bundle: "},
      {[](Pull& p) { p.serve_signed("[principals.x]\ndeny_patterns = [\"(\"]\n"); },
       "compile pulled bundle: compile deny_patterns for principal x: "},
  };
  for (const Case& c : cases) {
    make({});
    auto before = state->enforced.load();
    c.setup(*this);
    auto pulled = pull();
    ASSERT_FALSE(pulled.has_value()) << c.error;
    // Only a prefix is compared, as some rows stop before text that comes from the parser or the
    // regular-expression engine.
    EXPECT_EQ(pulled.error().one_line().substr(0, c.error.size()), c.error);
    // Compares pointers: the policy has to be the same object, not an equal one built anew.
    EXPECT_EQ(state->enforced.load(), before) << c.error;
    EXPECT_TRUE(allows("key:file", "chat"));
  }
}

TEST_F(Pull, ReReadsTheSignedLocalFile) {
  std::string local = dir.file("local.toml");
  make(local);
  serve_signed(kBundle);
  ASSERT_TRUE(pull().has_value());  // no local file: empty local document
  EXPECT_TRUE(allows("key:a", "code"));

  const std::string tighter = "[principals.\"key:a\"]\nconnectors = [\"chat\"]\n";
  dir.write("local.toml", tighter);
  // The bundle is good and the local file exists without its signature, so the local step alone
  // fails.
  auto unsigned_local = pull();
  ASSERT_FALSE(unsigned_local.has_value());
  EXPECT_EQ(unsigned_local.error().message(), "reload signed local policy");

  dir.write("local.toml.sig", signature_of(pair, tighter));
  ASSERT_TRUE(pull().has_value());
  // The bundle's chat and code merged with the local chat leave chat.
  EXPECT_FALSE(allows("key:a", "code"));
  EXPECT_TRUE(allows("key:a", "chat"));
  EXPECT_EQ(state->local.load()->principals.size(), 1u);
}

TEST_F(Pull, FailsClosedOnceBeyondTheThresholdAndRecovers) {
  Error failure("fetch policy bundle");
  clock.advance(std::chrono::seconds(100));
  puller->after_failed_pull(failure);  // exactly at the threshold: not yet
  EXPECT_FALSE(puller->fail_closed());
  EXPECT_TRUE(allows("key:file", "chat"));
  // The staleness is now 100.001 s, just past the threshold of 100 s; the logged whole seconds
  // still read 100.
  clock.advance(std::chrono::milliseconds(1));
  puller->after_failed_pull(failure);
  EXPECT_TRUE(puller->fail_closed());
  EXPECT_FALSE(allows("key:file", "chat"));
  EXPECT_EQ(principal_count(*state), 0u);
  EXPECT_TRUE(state->global.load()->principals.empty());
  // Only the tier overlay still grants.
  state->tier_overlay.store(make_tier_overlay({{"key:file", {"tiered"}}}));
  EXPECT_TRUE(allows("key:file", "tiered"));
  puller->after_failed_pull(failure);  // stays closed, no second switch
  EXPECT_TRUE(puller->fail_closed());

  serve_signed(kBundle);
  ASSERT_TRUE(pull().has_value());
  EXPECT_FALSE(puller->fail_closed());
  EXPECT_TRUE(allows("key:a", "chat"));
  // Staleness counts again from this success.
  clock.advance(std::chrono::seconds(50));
  // 150.001 s have passed since construction but only 50 s since the success, so the threshold is
  // not reached.
  puller->after_failed_pull(failure);
  EXPECT_FALSE(puller->fail_closed());
}

}  // namespace
}  // namespace zelm::guards

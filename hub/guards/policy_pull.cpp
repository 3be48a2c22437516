/*
 * Fetches the signed policy bundle, swaps it into the shared PolicyState, and empties that state
 * once pulls have failed for too long. run_loop calls pull_once on its ticks and gives a failure
 * to after_failed_pull, which measures the time since the last success. pull_once fetches, checks
 * and compiles the bundle before its first store, so an error up to there leaves the policy in
 * force as it was. status_mutex_ covers the time of the last success and the fail-closed flag, not
 * the policy cells.
 */
#include "hub/guards/policy_pull.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/guards/policy_files.h"
#include "net/runtime/periodic.h"

namespace zelm::guards {
namespace {

constexpr std::string_view kTarget = "zelm_hub::policy";

// One error text for each way a request can fail, so a single fetch routine serves both the bundle
// and its signature.
struct StepTexts {
  std::string_view fetch;
  std::string_view status;
  std::string_view body;
};
constexpr StepTexts kBundleSteps = {"fetch policy bundle", "policy bundle status", "read policy bundle body"};
constexpr StepTexts kSignatureSteps = {"fetch policy signature", "policy signature status",
                                       "read policy signature body"};

// Drops the fraction and turns a negative duration into 0: 1.9 s gives 1, -5 s gives 0.
std::int64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::max(d, std::chrono::nanoseconds::zero())).count();
}

}  // namespace

PolicyPuller::PolicyPuller(PullSettings settings, std::shared_ptr<PolicyState> state,
                           std::unique_ptr<BundleSource> source, crypto::Ed25519PublicKey key,
                           const time::Clock& clock)
    : settings_(std::move(settings)),
      state_(std::move(state)),
      source_(std::move(source)),
      key_(key),
      clock_(clock),
      last_success_(clock.monotonic_now()) {}

std::chrono::milliseconds PolicyPuller::pull_limit() const {
  // With a 60 s interval the limit is 30 s, with a 5 s interval it is 5 s.
  return std::min<std::chrono::milliseconds>(kPullRequestTimeout, settings_.pull_interval);
}

time::MonotonicTime PolicyPuller::last_success() const {
  std::lock_guard lock(status_mutex_);
  return last_success_;
}

bool PolicyPuller::fail_closed() const {
  std::lock_guard lock(status_mutex_);
  return fail_closed_;
}

boost::asio::awaitable<Result<void>> PolicyPuller::pull_once() {
  const time::MonotonicTime deadline = clock_.monotonic_now() + pull_limit();
  // Both requests share the pull's time limit.
  auto fetch = [&](std::string url, const StepTexts& texts,
                   std::uint64_t max_body) -> boost::asio::awaitable<Result<std::string>> {
    // If the bundle took 20 s of a 30 s limit, the signature request gets the remaining 10 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.monotonic_now());
    // A deadline already passed, or less than 1 ms away, would otherwise give a zero or negative
    // time-out.
    left = std::max(left, std::chrono::milliseconds(1));
    auto answer = co_await source_->get(std::move(url), left, max_body);
    if (!answer) {
      const bool body = answer.error().failure == BundleSource::Failure::Body;
      co_return std::unexpected(Error(std::string(body ? texts.body : texts.fetch)).caused_by(answer.error().text));
    }
    if (answer->status >= 400 && answer->status <= 599) {
      co_return std::unexpected(
          Error(std::string(texts.status)).caused_by(fmt::format("HTTP status {}", answer->status)));
    }
    co_return std::move(answer->body);
  };

  // Named arguments: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  std::string bundle_url = settings_.remote_url;
  std::string signature_url = settings_.remote_url + std::string(kSignatureSuffix);
  Result<std::string> bundle = co_await fetch(std::move(bundle_url), kBundleSteps, kMaxPolicyBytes);
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  Result<std::string> signature = co_await fetch(std::move(signature_url), kSignatureSteps, kMaxSignatureBody);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  if (signature->size() != crypto::kEd25519SignatureLen) co_return fail(signature_length_text());
  // Verified over the raw bytes before anything decodes them, so the UTF-8 check and the parser
  // see signed content only.
  if (auto ok = verify_detached(key_, *bundle, *signature); !ok) {
    co_return std::unexpected(Error("policy signature verify").caused_by(ok.error().message()));
  }
  if (!text::is_valid_utf8(*bundle)) co_return fail(std::string(kNotUtf8));
  auto doc = parse_policy_doc(*bundle);
  if (!doc) co_return std::unexpected(Error("parse policy bundle").caused_by(std::move(doc.error())));

  PolicyDoc local;
  if (settings_.local_file && path_metadata_readable(*settings_.local_file)) {
    // Read before the first store, so a bad local file fails the pull with the old policy still in
    // force.
    auto reloaded = read_signed_file(*settings_.local_file, key_);
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()).context("reload signed local policy"));
    local = std::move(*reloaded);
  }

  std::shared_ptr<const PolicyDoc> installed_local = state_->local.load();
  auto compiled = compile_policy(build_state(*doc, *installed_local));
  if (!compiled) co_return std::unexpected(std::move(compiled.error()).context("compile pulled bundle"));
  state_->enforced.store(std::move(*compiled));
  // install_local_doc merges with the document in state_->global, so the new one has to be stored
  // before that call.
  state_->global.store(std::move(*doc));
  if (auto installed = install_local_doc(*state_, std::move(local)); !installed) {
    co_return std::unexpected(std::move(installed.error()).context("recompile after local reload"));
  }
  {
    std::lock_guard lock(status_mutex_);
    last_success_ = clock_.monotonic_now();
    fail_closed_ = false;
  }
  log::info(kTarget, kPulledAndApplied, {{"url", settings_.remote_url}});
  co_return Result<void>{};
}

void PolicyPuller::after_failed_pull(const Error& error) {
  // last_success() takes status_mutex_ itself, so it is called before this function locks it;
  // std::mutex cannot be locked twice by one thread.
  const std::chrono::nanoseconds staleness = clock_.monotonic_now() - last_success();
  const std::int64_t staleness_s = whole_seconds(staleness);
  log::warn(kTarget, kPullFailed, {{"error", error.one_line()}, {"staleness_s", staleness_s}});
  if (staleness <= settings_.staleness_threshold) return;
  std::lock_guard lock(status_mutex_);
  // From the second failure past the threshold on, only the warning above is logged.
  if (fail_closed_) return;
  log::error(kTarget, kEnteringFailClosed, {{"staleness_s", staleness_s}});
  auto empty = compile_policy(PolicyDoc{});
  if (empty) {
    state_->enforced.store(std::move(*empty));
    state_->global.store(PolicyDoc{});
    state_->local.store(PolicyDoc{});
  } else {
    log::error(kTarget, kFailClosedSwapErrored, {{"error", empty.error().one_line()}});
  }
  fail_closed_ = true;
}

boost::asio::awaitable<void> PolicyPuller::run_loop() {
  bool first = true;
  // The lambda holds a reference to `first`, which stays alive in this coroutine's frame while
  // run_periodic is awaited.
  auto tick = [this, &first]() -> boost::asio::awaitable<void> {
    // The first tick comes at once, right after the start-up's own pull.
    if (first) {
      first = false;
      co_return;
    }
    Result<void> pulled = co_await pull_once();
    // The error is dealt with here, so a failed pull does not end the loop.
    if (!pulled) after_failed_pull(pulled.error());
  };
  co_await runtime::run_periodic(settings_.pull_interval, std::move(tick));
}

}  // namespace zelm::guards

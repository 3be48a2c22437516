// hub/guards/policy_pull.h: the remote policy pull and the fail-closed
// switch.
//
// When `[policy] remote_url` is set, the global document comes from a signed
// bundle fetched over HTTP: once at start-up, then every pull interval. The
// bundle's signature is fetched from the same URL with ".sig" appended (also
// after a query). A pull that gets a good, verified, compilable bundle
// installs it as the global document and re-reads the local file.
//
// Every pull has a time limit: the smaller of 30 s and the pull interval,
// shared by its two requests, so a source that hangs makes the pull fail
// rather than stall the loop. Bodies are bounded (the bundle by
// kMaxPolicyBytes, the signature by a few KiB).
//
// When pulls keep failing for longer than the staleness threshold (counted
// from the puller's construction until the first success, then from the
// last success), the loop fails closed: it installs empty documents, so that
// only the routing registry's tier overlay still grants anything, and logs
// the switch once. The next successful pull restores the bundle and clears
// the state.
//
// Nothing a failed pull fetched is ever applied: a pull changes the policy
// only after the bundle verified, parsed and compiled.
//
// Threads: one puller is driven by one task at a time (the start-up's first
// pull finishes before the loop starts); the policy cells it writes are read
// concurrently by request handlers without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/crypto/ed25519.h"
#include "base/error.h"
#include "base/time/clock.h"
#include "hub/guards/policy_state.h"

namespace zelm::guards {

// The user agent of the pull's own requests.
inline constexpr std::string_view kPullUserAgent = "zelm-hub/0.50.7";
// The per-request time-out of the pull's client, and the upper bound of a
// whole pull.
inline constexpr std::chrono::seconds kPullRequestTimeout{30};
// A signature body longer than this is not read further.
inline constexpr std::uint64_t kMaxSignatureBody = 4096;

// Log texts of the pull.
inline constexpr std::string_view kPulledAndApplied = "policy bundle pulled and applied";
inline constexpr std::string_view kPullFailed = "policy pull failed";
inline constexpr std::string_view kEnteringFailClosed = "policy stale beyond threshold; entering fail-closed mode";
inline constexpr std::string_view kFailClosedSwapErrored = "fail-closed swap errored";
inline constexpr std::string_view kInitialPullFailed =
    "initial policy pull failed; serving file-bootstrap policy until next interval";

// One HTTP GET as the pull sees it. The seam between the pull's logic and
// the HTTP client, so tests can serve bundles without a network.
class BundleSource {
 public:
  enum class Failure {
    Fetch,  // no answer head: transport error, refused connection, time-out
    Body,   // the answer head arrived but its body could not be read whole
  };
  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  struct Error {
    Failure failure = Failure::Fetch;
    std::string text;
  };

  virtual ~BundleSource() = default;

  // GETs `url`, with no body and no header but the user agent, within
  // `timeout`, reading at most `max_body` bytes of the body (more is a Body
  // failure).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Answer, Error>> get(
      std::string url, std::chrono::milliseconds timeout, std::uint64_t max_body) = 0;
};

// The production source over the process's HTTP client: user agent
// kPullUserAgent, at most kPullRequestTimeout per request. Error: the
// client could not be built ("build policy pull HTTP client" around the
// client's text).
[[nodiscard]] Result<std::unique_ptr<BundleSource>> make_http_bundle_source(
    const boost::asio::any_io_executor& executor);

struct PullSettings {
  std::string remote_url;
  std::optional<std::string> local_file;
  std::chrono::seconds pull_interval{60};
  std::chrono::seconds staleness_threshold{86400};
};

class PolicyPuller {
 public:
  // `state` is shared with the request path; `clock` (monotonic time for
  // staleness) must outlive the puller. `last_success` starts now.
  PolicyPuller(PullSettings settings, std::shared_ptr<PolicyState> state, std::unique_ptr<BundleSource> source,
               crypto::Ed25519PublicKey key, const time::Clock& clock);

  // One pull. Errors, each with its cause: "fetch policy bundle", "policy
  // bundle status" (400-599), "read policy bundle body", the same three for
  // the signature ("fetch policy signature", ...), "signature must be 64
  // bytes", "policy signature verify", "policy bundle not UTF-8", "parse
  // policy bundle", "reload signed local policy", "compile pulled bundle",
  // "recompile after local reload" (the bundle stays applied). On success
  // the staleness clock restarts, fail-closed is cleared and "policy bundle
  // pulled and applied" is logged with the field `url`.
  [[nodiscard]] boost::asio::awaitable<Result<void>> pull_once();

  // What the loop does after a failed pull: logs "policy pull failed" with
  // `error` and `staleness_s`, and, when the staleness is strictly above the
  // threshold and the switch was not made yet, fails closed.
  void after_failed_pull(const Error& error);

  // The loop body: ticks every pull interval (the first tick, at once, pulls
  // nothing), pulls, and handles failures. Ends only when cancelled.
  [[nodiscard]] boost::asio::awaitable<void> run_loop();

  [[nodiscard]] bool fail_closed() const;
  [[nodiscard]] const PullSettings& settings() const { return settings_; }
  // The time limit of one pull.
  [[nodiscard]] std::chrono::milliseconds pull_limit() const;

 private:
  [[nodiscard]] time::MonotonicTime last_success() const;

  PullSettings settings_;
  std::shared_ptr<PolicyState> state_;
  std::unique_ptr<BundleSource> source_;
  crypto::Ed25519PublicKey key_;
  const time::Clock& clock_;
  mutable std::mutex status_mutex_;
  time::MonotonicTime last_success_;  // GUARDED_BY(status_mutex_)
  bool fail_closed_ = false;          // GUARDED_BY(status_mutex_)
};

}  // namespace zelm::guards

// hub/plugins/vault/wasm_vault.h: the vault's second tier: the scanner and
// masker components of `[[vault.wasm]]`, their calls, time limits and
// circuit breakers.
//
// load_wasm_vault() compiles every entry in configuration order (a missing
// path or a file that is no component stops start-up) into a WasmVault,
// the vault stage's ComponentTier. run_scanners() calls every scanner whose
// breaker lets it, all at once, each on the blocking pool under its own
// `timeout_ms`; run_maskers() calls the mask-capable ones one after the
// other, each on the body the one before left. Every call instantiates the
// component afresh in a store capped at kVaultMemoryMiB; the deadline
// covers instantiation and the call and holds for the guest's own code as
// well as its waits on the host. Failures are classified, counted, logged
// and fed to the component's breaker; a failing or skipped scanner blocks
// when its `fail_closed` is set, a failing masker leaves the body as it was.
//
// Answers are bounded: at most kMaxEntities entities (or tokens) per answer
// are kept; entity types that are no rule id are counted as "invalid"; a
// masker token is kept only in the "<VAULT:rule:8 hex>" form and when it
// occurs in the masked body.
//
// Outgoing requests of the components are held against the egress
// allow-list and carry only the component's own credentials.
//
// Threads: run_* from any coroutine, concurrently; set_* once at start-up.
// A breaker's lock is held for one operation, never across a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/metrics/hub_metrics.h"
#include "base/time/clock.h"
#include "hub/config/config.h"
#include "hub/egress/egress.h"
#include "hub/guards/vault/components.h"
#include "hub/plugins/egress_auth.h"
#include "hub/plugins/egress_client.h"
#include "net/runtime/blocking_pool.h"
#include "wasm/component/component.h"

namespace zelm::plugins::wasm_vault {

inline constexpr std::uint32_t kVaultMemoryMiB = 256;
inline constexpr std::size_t kMaxEntities = 1024;
inline constexpr std::string_view kInvalidEntityType = "invalid";

enum class BreakerState { Closed, Open, HalfOpen };
[[nodiscard]] std::string_view breaker_text(BreakerState s);

// One component's breaker, on the monotonic clock of `clock`.
class CircuitBreaker {
 public:
  CircuitBreaker(config::CircuitBreakerCfg cfg, const time::Clock* clock) : cfg_(cfg), clock_(clock) {}
  // The state after the cooldown check; the caller skips on Open.
  BreakerState allows();
  void success();
  void failure();
  [[nodiscard]] BreakerState state() const;

 private:
  config::CircuitBreakerCfg cfg_;
  const time::Clock* clock_;
  mutable std::mutex mu_;
  BreakerState state_ = BreakerState::Closed;             // GUARDED_BY(mu_)
  std::deque<time::MonotonicTime> failures_;              // GUARDED_BY(mu_)
  std::optional<time::MonotonicTime> opened_at_;          // GUARDED_BY(mu_)
};

struct VaultComponent {
  config::WasmVaultCfg cfg;
  std::shared_ptr<const wasm::component::Component> component;
  std::shared_ptr<CircuitBreaker> breaker;
  bool mask_capable = false;
};

struct VaultHostOptions {
  runtime::BlockingPool* blocking = nullptr;  // REQUIRES: set, outlives the vault
  std::shared_ptr<const pipeline::egress::EgressState> egress;  // null: no host allowed
  std::shared_ptr<const EgressClient> client;                   // null: sends fail
  std::uint64_t max_request_body = 16 * 1024 * 1024;
  std::uint32_t memory_mib = kVaultMemoryMiB;
  const time::Clock* clock = &time::system_clock();
};

// What a scanner answered, bounded.
struct Entity {
  std::string rule;  // the entity type, or kInvalidEntityType
  float score = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};
struct ScanAnswer {
  bool block = false;
  std::vector<Entity> entities;
  std::uint32_t duration_ms = 0;
};
struct MaskAnswer {
  std::string body;
  std::vector<zelm::vault::MaskerToken> tokens;
  std::uint32_t duration_ms = 0;
};

// One scan or mask call, run to its end on the calling thread (which may
// block). Errors: "scanner '{}' timed out after {}ms", "instantiate vault
// scanner" / "instantiate vault masker" (over the cause), "call scan" /
// "call mask" (over the trap), "scanner returned error: {}", "masker
// returned error: {}".
[[nodiscard]] Result<ScanAnswer> call_vault_scanner(const VaultComponent& c, const std::string& text,
                                                    const VaultHostOptions& options,
                                                    std::shared_ptr<const EgressAuthTable> credentials);
[[nodiscard]] Result<MaskAnswer> call_vault_masker(const VaultComponent& c, const std::string& body,
                                                   const VaultHostOptions& options,
                                                   std::shared_ptr<const EgressAuthTable> credentials);

// The metric kind of a failure's top-level text.
enum class FailureKind { Timeout, HttpError, ParseError, Panic };
[[nodiscard]] FailureKind classify_failure(std::string_view message);

// One row of the status views.
struct ScannerStatus {
  std::string name;
  std::uint32_t timeout_ms = 0;
  bool fail_closed = true;
  BreakerState state = BreakerState::Closed;
};

class WasmVault final : public zelm::vault::ComponentTier {
 public:
  WasmVault(std::vector<VaultComponent> components, VaultHostOptions options);

  boost::asio::awaitable<zelm::vault::MaskRun> run_maskers(std::string body) override;
  boost::asio::awaitable<zelm::vault::ScanRun> run_scanners(std::string body) override;

  // Start-up, once each.
  void set_metrics(std::shared_ptr<metrics::HubMetrics> metrics);
  void set_credentials(const EgressAuthTable& table, const std::function<bool(std::string_view)>& is_connector);

  [[nodiscard]] const std::vector<VaultComponent>& components() const { return components_; }
  // Each component's breaker as it stands, changing nothing.
  [[nodiscard]] std::vector<ScannerStatus> breaker_state() const;

  struct Wired;  // the start-up items, as a call sees them

 private:
  [[nodiscard]] std::shared_ptr<const Wired> wired() const;

  std::vector<VaultComponent> components_;
  VaultHostOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<const Wired> wired_;  // GUARDED_BY(mu_)
};

// The components of `entries`, each logged "vault scanner loaded", then
// "wasm vault scanners loaded" when any. Errors, under "load wasm vault
// scanners": "vault scanner not found: {}", "load vault scanner {}" (over
// the cause).
[[nodiscard]] Result<std::shared_ptr<WasmVault>> load_wasm_vault(const std::vector<config::WasmVaultCfg>& entries,
                                                                 const VaultHostOptions& options);

}  // namespace zelm::plugins::wasm_vault

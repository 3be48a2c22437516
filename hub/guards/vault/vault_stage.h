// hub/guards/vault/vault_stage.h: the vault stages of a model call.
//
// The request pipeline runs this unit after QoS admission and before the
// context-window check. It decides how the vault treats the prompt:
//   - effective mode off: nothing is looked at;
//   - observe: tier-1 matches are logged ("vault match") and counted
//     (`vault_matches`), the scanners run, the body passes unchanged;
//   - block: as observe, but any tier-1 match refuses the call;
//   - mask: tier 1 replaces its matches by tokens, the maskers run on the
//     result, and every token is kept in the call's token entry for the
//     answer's unmasking; no scanner runs.
// A scanner pass that blocks refuses the call in observe and in block mode.
// A refusal carries the rule ids, their number and a copy of the body
// masked under the prefix "blocked-request" (no token of it is kept).
//
// The effective mode is the principal's policy mode when the policy names
// one of the four modes, else the hub-wide mode. Tier 1 masks in effective
// mode mask whatever the hub-wide mode is. Tier-1 matching in observe and
// block follows the hub-wide mode: with the hub-wide mode off the rules
// report nothing (start-up warns about such principals, see
// ignored_policy_modes).
//
// The stage records nothing else: the pipeline writes the refusal's usage
// row and the audit event, using `VaultFacts` for the verdict label.
//
// Threads: a VaultStage is immutable after construction and shared by all
// calls; run() may be called concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/metrics/hub_metrics.h"
#include "hub/guards/policy_doc.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/vault/components.h"
#include "hub/guards/vault/token_store.h"
#include "hub/guards/vault/vault.h"

namespace zelm::vault {

inline constexpr std::string_view kVaultMatch = "vault match";
inline constexpr std::string_view kVaultBypass = "vault bypass: principal mode override";
inline constexpr std::string_view kScannerBlocked = "wasm vault scanner blocked";
inline constexpr std::string_view kBlockedPrefix = "blocked-request";
inline constexpr std::string_view kNoBypassReason = "(no reason given)";
inline constexpr std::string_view kIgnoredPolicyModes =
    "vault mode is off: the rule tier ignores the observe and block modes the policy gives these principals";

// What the policy says about one principal's vault.
struct PrincipalVaultPolicy {
  std::optional<std::string> mode;           // the mode text of its entry or a group's
  std::optional<std::string> bypass_reason;  // `vault_bypass_reason`
};

// "Vault mode of this principal". policy_vault_source() answers it from
// the guards' policy state; a stage without one serves every principal in
// the hub-wide mode.
class VaultPolicySource {
 public:
  virtual ~VaultPolicySource() = default;
  // The policy of `principal` (its PrincipalId text) with `groups`, in the
  // order authentication gave them. Must not block.
  [[nodiscard]] virtual PrincipalVaultPolicy vault_policy_for(std::string_view principal,
                                                              std::span<const std::string> groups) const = 0;
};

// The vault settings of the policy in force in `state` (its enforced
// document, read anew on every call). A mode only the local policy gives
// counts as no less than `configured` (see guards/vault_mode_floor.h).
[[nodiscard]] std::shared_ptr<const VaultPolicySource> policy_vault_source(
    std::shared_ptr<const guards::PolicyState> state, VaultMode configured);

// The per-call facts the verdict label is made from.
struct VaultFacts {
  VaultMode global = VaultMode::Off;
  VaultMode effective = VaultMode::Off;
  // The principal's mode weakens the vault: it differs from the hub-wide
  // mode, is off or observe, and the hub-wide mode is block or mask.
  bool bypass = false;
  std::optional<std::string> bypass_reason;
  bool masked = false;  // at least one value of the body was replaced
};

// The audit `vault_verdict` of a call: "off", "observe", "block:denied"
// when the call ended vault-blocked (`vault_blocked`), else
// "block:allowed", "mask:applied" or "mask:clean"; with bypass, followed
// by ":bypass:reason=" and the reason or "(no reason given)".
[[nodiscard]] std::string verdict_label(const VaultFacts& facts, bool vault_blocked);

// A refusal: the pipeline's VaultBlocked.
struct VaultBlock {
  std::vector<std::string> rules;
  std::uint64_t matches = 0;
  std::optional<std::string> masked_body;
};

struct VaultOutcome {
  VaultFacts facts;
  std::optional<VaultBlock> blocked;  // set: the call is refused
  // The body for the later stages when it differs from the request body
  // (mask mode with a replacement); absent: the request body as sent.
  std::optional<std::string> body;
  // Mask mode: the call's tokens, for unmasking the answer; their entry
  // leaves the store when this handle (or its last move) is destroyed.
  CallTokens tokens;
};

// One call's input. `body` is borrowed: it must stay alive and unchanged
// until run()'s awaitable completes.
struct VaultCall {
  std::string_view principal;
  std::span<const std::string> groups;
  std::string_view body;
  // Other texts of the request that reach the upstream (a passthrough's
  // path segments, query values and header values), matched as written:
  // in observe and block their matches count as the body's do; in mask
  // mode they are masked in place and their tokens kept. Scanner and
  // masker components see only the body.
  std::span<std::string> texts{};
  // Called with VaultTier1 and VaultTier2 as the stages end (never on a
  // refusal); may be empty.
  std::function<void(metrics::PipelineStage)> mark;
};

class VaultStage {
 public:
  struct Parts {
    std::shared_ptr<const Vault> vault;            // required
    std::shared_ptr<VaultTokenStore> tokens;       // required
    std::shared_ptr<const VaultPolicySource> policy;  // null: no overrides
    std::shared_ptr<ComponentTier> components;     // null: no tier 2
    std::shared_ptr<metrics::HubMetrics> metrics;  // null: nothing counted
  };
  explicit VaultStage(Parts parts) : parts_(std::move(parts)) {}

  // Runs the vault stages for one call. Never fails: a refusal is an
  // outcome. Suspends only while tier-2 components run.
  [[nodiscard]] boost::asio::awaitable<VaultOutcome> run(VaultCall call) const;

 private:
  Parts parts_;
};

// The entries of `doc` (principals and "group:" keys, in byte order) whose
// policy mode is observe or block while the hub-wide mode is off: the rule
// tier reports no match for them. Empty when the hub-wide mode is not off.
[[nodiscard]] std::vector<std::string> ignored_policy_modes(VaultMode global, const guards::PolicyDoc& doc);

// Logs kIgnoredPolicyModes once, with the field `principals` (the names
// joined by ", "), when ignored_policy_modes finds any. Start-up calls it
// once the policy is loaded.
void warn_ignored_policy_modes(VaultMode global, const guards::PolicyDoc& doc);

}  // namespace zelm::vault

/*
 * Decides for one model call how far the vault looks at its texts, and returns either changed
 * texts with their tokens, a refusal or an unchanged pass. run() settles the effective mode first
 * and then takes one of three ways: off returns at once, mask rewrites and stores tokens, observe
 * and block share one matching path. In the last two, the in-process rules go before the component
 * tier, so maskers get text that is already masked and a tier-1 refusal spares the scanners. The
 * facts gathered on the way are what verdict_label() later turns into the audit text. The rest
 * connects the guards' policy state to the stage and warns about policy modes that a hub-wide off
 * leaves without effect.
 */
#include "hub/guards/vault/vault_stage.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/guards/vault/unmask.h"
#include "hub/guards/vault_mode_floor.h"

namespace zelm::vault {
namespace {

constexpr std::string_view kTierWasm = "wasm";
// At most this many "vault match" lines per call; every match is still
// counted. A body full of card numbers must not turn into a log flood.
constexpr std::size_t kMatchLogLimit = 64;

// One recorder serves one call, and both tiers draw on the same line budget: after 60 rule matches
// the maskers have 4 lines left. It keeps views, so it must not outlive the call's principal.
class MatchRecorder {
 public:
  MatchRecorder(std::string_view principal, VaultMode mode, metrics::HubMetrics* metrics)
      : principal_(principal), mode_(config::to_string(mode)), metrics_(metrics) {}

  void tier1(const Match& m) {
    // The increment comes after the comparison, so matches 1 to 64 are logged and the 65th is the
    // first silent one. Counting stays outside the condition.
    if (logged_++ < kMatchLogLimit) {
      log::warn(kLogTarget, kVaultMatch,
                {{"principal", principal_}, {"rule", m.rule}, {"start", m.start}, {"end", m.end}, {"mode", mode_}});
    }
    count(m.rule);
  }

  void masker(std::string_view rule) {
    if (logged_++ < kMatchLogLimit) {
      // The tier field tells this line apart from a tier-1 line, which has start and end instead.
      log::warn(kLogTarget, kVaultMatch,
                {{"principal", principal_}, {"rule", rule}, {"mode", mode_}, {"tier", kTierWasm}});
    }
    count(rule);
  }

 private:
  void count(std::string_view rule) {
    if (metrics_ != nullptr) metrics_->vault_matches.get({.mode = mode_, .rule = rule}).inc();
  }

  std::string_view principal_;
  std::string_view mode_;
  metrics::HubMetrics* metrics_;
  std::size_t logged_ = 0;
};

void mark(const VaultCall& call, metrics::PipelineStage stage) {
  // Calling an empty std::function throws, so callers that want no marks depend on this check.
  if (call.mark) call.mark(stage);
}

// The refusal's copy of the body: every tier-1 match masked under the
// fixed prefix, whatever the modes; no token of it is kept.
std::optional<std::string> blocked_copy(const Vault& vault, std::string_view body) {
  // The prefix stands where mask mode passes the principal, so the copy's tokens do not depend on
  // who made the call.
  ScanOutcome masked = vault.scan_and_mask_body(body, kBlockedPrefix, true);
  // Tier 1 passes invalid UTF-8 unscanned, so such a text may still hold its values. A scanner can
  // refuse that body too, and the refusal then carries no copy.
  if (!text::is_valid_utf8(masked.text)) return std::nullopt;
  return std::move(masked.text);
}

}  // namespace

// vault_blocked is read in block mode only: a call that a scanner refused under observe is still
// labelled "observe".
std::string verdict_label(const VaultFacts& facts, bool vault_blocked) {
  std::string label;
  switch (facts.effective) {
    case VaultMode::Off:
      label = "off";
      break;
    case VaultMode::Observe:
      label = "observe";
      break;
    case VaultMode::Block:
      label = vault_blocked ? "block:denied" : "block:allowed";
      break;
    case VaultMode::Mask:
      label = facts.masked ? "mask:applied" : "mask:clean";
      break;
  }
  if (!facts.bypass) return label;
  return fmt::format("{}:bypass:reason={}", label, facts.bypass_reason.value_or(std::string(kNoBypassReason)));
}

// The coroutine frame owns its copy of the call struct across both co_awaits, but the memory
// behind the views and spans stays the caller's. The stage is used after suspension as well, so it
// has to outlive the awaitable.
boost::asio::awaitable<VaultOutcome> VaultStage::run(VaultCall call) const {
  const Vault& vault = *parts_.vault;
  VaultOutcome out;
  VaultFacts& facts = out.facts;

  facts.global = vault.mode();
  PrincipalVaultPolicy policy;
  if (parts_.policy) policy = parts_.policy->vault_policy_for(call.principal, call.groups);
  // A missing or unknown mode text gives no value here, and the hub-wide mode then applies.
  std::optional<VaultMode> override_mode = guards::parse_vault_mode(policy.mode);
  facts.effective = override_mode.value_or(facts.global);
  facts.bypass_reason = std::move(policy.bypass_reason);
  // The comparisons rely on the enumerators' order, with off and observe below block and mask.
  // Hub-wide block with a principal on observe is a bypass; hub-wide mask with a principal on
  // block is not.
  facts.bypass = facts.effective != facts.global && facts.effective <= VaultMode::Observe &&
                 facts.global >= VaultMode::Block;
  if (facts.bypass) {
    log::info(kLogTarget, kVaultBypass,
              {{"principal", call.principal},
               {"global_mode", config::to_string(facts.global)},
               {"effective_mode", config::to_string(facts.effective)},
               {"reason", facts.bypass_reason.value_or(std::string(kNoBypassReason))}});
  }

  if (facts.effective == VaultMode::Off) {
    // Both marks are given although no tier ran, so a call that is not refused reports the same
    // two stages in every mode.
    mark(call, metrics::PipelineStage::VaultTier1);
    mark(call, metrics::PipelineStage::VaultTier2);
    co_return out;
  }

  MatchRecorder record(call.principal, facts.effective, parts_.metrics.get());

  if (facts.effective == VaultMode::Mask) {
    ScanOutcome masked = vault.scan_and_mask_body(call.body, call.principal, true);
    for (const Match& m : masked.matches) record.tier1(m);
    // The entry is opened even when the body had no match, because the texts and the maskers below
    // put their tokens into the same handle.
    out.tokens = parts_.tokens->open_call(std::string(call.principal));
    out.tokens.put(masked.replacements);
    facts.masked = !masked.replacements.empty();
    if (facts.masked) out.body = std::move(masked.text);
    // Masking writes through the span into the caller's strings. A match here sets facts.masked
    // even if the body had none and out.body stays absent.
    for (std::string& text : call.texts) {
      ScanOutcome part = vault.scan_and_mask(text, call.principal, true);
      if (part.replacements.empty()) continue;
      for (const Match& m : part.matches) record.tier1(m);
      out.tokens.put(part.replacements);
      facts.masked = true;
      text = std::move(part.text);
    }
    mark(call, metrics::PipelineStage::VaultTier1);
    if (parts_.components) {
      // Moving leaves out.body engaged but with unspecified content until run.body is assigned
      // below.
      std::string working = out.body ? std::move(*out.body) : std::string(call.body);
      MaskRun run = co_await parts_.components->run_maskers(std::move(working));
      std::vector<Replacement> pairs;
      pairs.reserve(run.tokens.size());
      for (MaskerToken& t : run.tokens) {
        record.masker(t.rule);
        pairs.push_back(Replacement{.token = std::move(t.token), .original = std::move(t.original), .rule = t.rule});
      }
      out.tokens.put(pairs);
      // A masker run without tokens must not clear what tier 1 has set.
      facts.masked = facts.masked || !pairs.empty();
      out.body = std::move(run.body);
    }
    mark(call, metrics::PipelineStage::VaultTier2);
    co_return out;
  }

  // Observe or block.
  std::vector<Match> matches = vault.matched_rules_in_body(call.body);
  for (const std::string& text : call.texts) {
    std::vector<Match> found = vault.matched_rules(text);
    matches.insert(matches.end(), found.begin(), found.end());
  }
  for (const Match& m : matches) record.tier1(m);
  // This refusal leaves before the tier-1 mark and before the scanners start.
  if (!matches.empty() && facts.effective == VaultMode::Block) {
    VaultBlock block;
    block.matches = matches.size();
    block.rules.reserve(matches.size());
    // Rules are listed once per match, body first and then texts, so two ssn matches give "ssn"
    // twice and a count of 2.
    for (const Match& m : matches) block.rules.emplace_back(m.rule);
    block.masked_body = blocked_copy(vault, call.body);
    out.blocked = std::move(block);
    co_return out;
  }
  mark(call, metrics::PipelineStage::VaultTier1);

  if (parts_.components) {
    ScanRun scan = co_await parts_.components->run_scanners(std::string(call.body));
    if (scan.blocked) {
      for (const ScannerResult& r : scan.results) {
        if (!r.blocked) continue;
        log::warn(kLogTarget, kScannerBlocked,
                  {{"principal", call.principal},
                   {"scanner", r.scanner},
                   {"entities", r.entities},
                   {"duration_ms", r.duration_ms},
                   {"error", r.error.value_or("")}});
      }
      VaultBlock block;
      // A scanner may block without naming an entity, and max(1, 0) still reports one match. The
      // size is read before the next line moves the entities away.
      block.matches = std::max<std::uint64_t>(1, scan.entities.size());
      block.rules = std::move(scan.entities);
      block.masked_body = blocked_copy(vault, call.body);
      out.blocked = std::move(block);
      co_return out;
    }
  }
  mark(call, metrics::PipelineStage::VaultTier2);
  co_return out;
}

std::vector<std::string> ignored_policy_modes(VaultMode global, const guards::PolicyDoc& doc) {
  std::vector<std::string> names;
  if (global != VaultMode::Off) return names;
  for (const auto& [name, entry] : doc.principals) {
    std::optional<VaultMode> mode = guards::parse_vault_mode(entry.vault_mode);
    // An empty optional equals neither mode, so entries without a known mode drop out. Mask
    // entries are left out because masking works under a hub-wide off.
    if (mode == VaultMode::Observe || mode == VaultMode::Block) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void warn_ignored_policy_modes(VaultMode global, const guards::PolicyDoc& doc) {
  std::vector<std::string> names = ignored_policy_modes(global, doc);
  if (names.empty()) return;
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  log::warn(kLogTarget, kIgnoredPolicyModes, {{"principals", joined}});
}

namespace {

// The state is dereferenced on each call instead of being copied at construction, so a policy
// installed later applies to the next call. The state pointer must not be null.
class PolicyVaultSource final : public VaultPolicySource {
 public:
  PolicyVaultSource(std::shared_ptr<const guards::PolicyState> state, VaultMode configured)
      : state_(std::move(state)), configured_(configured) {}
  PrincipalVaultPolicy vault_policy_for(std::string_view principal,
                                        std::span<const std::string> groups) const override {
    return {guards::vault_mode_for(*state_, principal, groups, configured_),
            guards::vault_bypass_reason_for(*state_, principal, groups)};
  }

 private:
  std::shared_ptr<const guards::PolicyState> state_;
  VaultMode configured_;
};

}  // namespace

std::shared_ptr<const VaultPolicySource> policy_vault_source(std::shared_ptr<const guards::PolicyState> state,
                                                             VaultMode configured) {
  return std::make_shared<PolicyVaultSource>(std::move(state), configured);
}

}  // namespace zelm::vault

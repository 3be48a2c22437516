/*
 * Turns one text and the vault's mode into an HTTP status and a JSON body. Observe and Block only
 * match the text, while Mask also rewrites it. A text with nothing to report gets the same plain
 * allow body in each mode. Block is the only mode that answers 403.
 */
#include "hub/guards/vault/scan_api.h"

#include "base/json/json.h"

namespace zelm::vault {
namespace {

std::string allow() { return R"({"verdict":"allow"})"; }

// Keeps match order and repeats, so the list is as long as the count reported beside it.
json::Array rule_ids(const std::vector<Match>& matches) {
  json::Array rules;
  rules.reserve(matches.size());
  for (const Match& m : matches) rules.emplace_back(m.rule);
  return rules;
}

// Adds one per match, not per text: two hits of one rule raise its counter by two.
void count(metrics::HubMetrics* metrics, std::string_view mode, const std::vector<Match>& matches) {
  if (metrics == nullptr) return;
  for (const Match& m : matches) metrics->vault_matches.get({.mode = mode, .rule = m.rule}).inc();
}

}  // namespace

ScanAnswer scan_answer(const Vault& vault, metrics::HubMetrics* metrics, std::string_view principal,
                       std::string_view text) {
  // Members are emplaced in ascending key order, so member order is the
  // byte order the answer promises.
  json::Object body;
  switch (vault.mode()) {
    case VaultMode::Off:
      return {200, allow()};
    // Matches are reported but never passed to count(), so this mode leaves the metrics untouched.
    case VaultMode::Observe: {
      std::vector<Match> matches = vault.matched_rules_in_body(text);
      if (matches.empty()) return {200, allow()};
      body.emplace_back("observed_matches", matches.size());
      body.emplace_back("rules", rule_ids(matches));
      body.emplace_back("verdict", "allow");
      return {200, json::to_string(json::Value(std::move(body)))};
    }
    case VaultMode::Block: {
      std::vector<Match> matches = vault.matched_rules_in_body(text);
      if (matches.empty()) return {200, allow()};
      count(metrics, "block", matches);
      body.emplace_back("matches", matches.size());
      body.emplace_back("rules", rule_ids(matches));
      body.emplace_back("verdict", "block");
      return {403, json::to_string(json::Value(std::move(body)))};
    }
    case VaultMode::Mask: {
      ScanOutcome masked = vault.scan_and_mask_body(text, principal, false);
      // Decided by what was replaced; the count and rule list below come from `matches`.
      if (masked.replacements.empty()) return {200, allow()};
      count(metrics, "mask", masked.matches);
      std::size_t n = masked.matches.size();
      json::Array rules = rule_ids(masked.matches);
      body.emplace_back("body", std::move(masked.text));
      body.emplace_back("matches", n);
      body.emplace_back("rules", std::move(rules));
      body.emplace_back("verdict", "mask");
      return {200, json::to_string(json::Value(std::move(body)))};
    }
  }
  // Reached only if mode() holds a value outside the four enumerators.
  return {200, allow()};
}

}  // namespace zelm::vault

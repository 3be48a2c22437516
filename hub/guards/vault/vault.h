// hub/guards/vault/vault.h: the personal-data vault's rule tier.
//
// `Vault` is the compiled first tier: the configured rules (a regular
// expression and a validator each, in configuration order), the hub-wide
// vault mode and the key of the masking tokens. Start-up builds it once
// from `[vault]`; it never changes afterwards and is shared read-only by
// every request (the pipeline's vault stages, the scan API, and whatever
// else matches text).
//
// Matching runs one pass of a pattern set over the text to learn which
// rules occur at all, then finds the successive matches of only those
// rules, then applies their validators. Patterns are of the linear-time
// kind (no back-references, no look-around), case-sensitive unless a
// pattern sets an inline flag, '.' not matching a line break, '^' and '$'
// anchoring the whole text; Perl classes such as \d, \w and \b are ASCII.
//
// Masking replaces each masked span by a `VaultToken`:
//   "<VAULT:" rule-id ":" 8 lowercase hex digits ">"
// whose digits are the first 4 bytes of BLAKE3 keyed with the vault's
// token key over the caller's prefix, ":" and the masked text. The same
// value under the same prefix gives the same token; another prefix gives
// another one. Rule ids are restricted at build time to ASCII letters,
// digits, '_' and '-', so every token the tier writes can be found again
// (and needs no escaping inside a JSON string).
//
// Threads: a built Vault is immutable; every method is safe from any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/random.h"
#include "base/error.h"
#include "hub/config/config.h"

namespace zelm::vault {

using config::RuleValidator;
// Ordered off < observe < block < mask (the enumerators' order).
using config::VaultMode;

// The start-up failure of a pattern that does not compile.
inline constexpr std::string_view kCompileRulesFailed =
    "compile vault rules (INV-VAULT-004: fail-closed on bad regex)";
// The start-up failure of a rule id that tokens could not carry.
inline constexpr std::string_view kBadRuleId =
    "vault rule ids may hold only ASCII letters, digits, \"_\" and \"-\"";
inline constexpr std::string_view kTokenOpen = "<VAULT:";
inline constexpr std::size_t kTokenHexDigits = 8;

// True when `id` is non-empty and made of ASCII letters, digits, '_' and
// '-' only: the ids a token can carry.
[[nodiscard]] bool valid_rule_id(std::string_view id);

// One validated match. `rule` points into the Vault's own rule list and is
// valid as long as the Vault is; offsets are bytes into the scanned text,
// `end` exclusive.
struct Match {
  std::string_view rule;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// One masked span: its token, the exact text it replaced, and the rule.
struct Replacement {
  std::string token;
  std::string original;
  std::string rule;
  friend bool operator==(const Replacement&, const Replacement&) = default;
};

// What scan_and_mask gives. `matches` are the masked spans, ordered by
// start, highest first; `replacements` pair with them one to one.
struct ScanOutcome {
  std::string text;
  std::vector<Match> matches;
  std::vector<Replacement> replacements;
};

// A rule as configured, for listings.
struct RuleInfo {
  std::string id;
  std::string pattern;
  RuleValidator validator = RuleValidator::None;
};

class Vault;

namespace internal {
// Vault::build with the pattern set's memory budget in bytes; for tests
// that push the set past its budget.
[[nodiscard]] Result<std::shared_ptr<const Vault>> build_vault(const config::VaultCfg& cfg, crypto::Random& random,
                                                               std::int64_t set_memory);
}  // namespace internal

class Vault {
 public:
  // Compiles `cfg.rules` in configuration order and draws a 32-byte token
  // key from `random`. Errors, each stopping start-up:
  //   - kBadRuleId, caused by `vault.rules[i] has id "…"`, for an id that
  //     valid_rule_id refuses (checked before the rule's pattern);
  //   - kCompileRulesFailed, caused by `vault.rules[i] (id "…"): ` and the
  //     engine's message, for the first pattern that does not compile;
  //   - "draw vault token key", caused by the random source's message.
  // No rule is ever skipped.
  [[nodiscard]] static Result<std::shared_ptr<const Vault>> build(const config::VaultCfg& cfg,
                                                                  crypto::Random& random);
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // The hub-wide mode of `[vault]`.
  [[nodiscard]] VaultMode mode() const;
  [[nodiscard]] std::span<const RuleInfo> rules() const;

  // Every validated match of every rule, rule by rule in configuration
  // order and, within a rule, left to right without overlap. Matches of
  // different rules may overlap. Empty when the hub-wide mode is off, when
  // there are no rules, or when `text` is not valid UTF-8. Empty matches
  // are never reported: they hold no data.
  [[nodiscard]] std::vector<Match> matched_rules(std::string_view text) const;

  // `text` with its validated matches masked, when `force` is set or the
  // hub-wide mode is mask, there is a rule, and `text` is valid UTF-8;
  // otherwise an unchanged copy without matches. Matches are collected as
  // matched_rules does, whatever the hub-wide mode. Overlapping matches
  // are masked as their union under one token, so no byte of any match
  // stays in the clear; the union carries the rule of its leftmost match
  // (at equal starts, the earlier rule). Spans that only touch stay apart.
  // Two different values never share a token within one outcome: a value
  // whose token is taken gets the next free derivation instead.
  [[nodiscard]] ScanOutcome scan_and_mask(std::string_view text, std::string_view prefix, bool force) const;

  // matched_rules and scan_and_mask for a request body. A JSON object or
  // array is matched on its string values as a JSON reader decodes them
  // (json::decode_strings: "\u0034" is a "4"); match offsets are then into
  // that decoded text, a replacement's original is the decoded value, and
  // the masked text is JSON again, each changed string escaped anew. A body
  // without escapes, or not JSON, is matched as written, without a copy.
  [[nodiscard]] std::vector<Match> matched_rules_in_body(std::string_view body) const;
  [[nodiscard]] ScanOutcome scan_and_mask_body(std::string_view body, std::string_view prefix, bool force) const;

  // The token of `value` masked by `rule` under `prefix`.
  [[nodiscard]] std::string token_for(std::string_view rule, std::string_view prefix, std::string_view value) const;

 private:
  struct Impl;
  friend Result<std::shared_ptr<const Vault>> internal::build_vault(const config::VaultCfg&, crypto::Random&,
                                                                    std::int64_t);
  explicit Vault(std::unique_ptr<Impl> impl);
  [[nodiscard]] std::vector<Match> collect(std::string_view text) const;
  [[nodiscard]] std::string derive_token(std::string_view rule, std::string_view prefix, std::string_view value,
                                         unsigned attempt) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelm::vault

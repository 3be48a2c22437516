#include "hub/guards/vault/vault.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "base/crypto/blake3.h"
#include "base/json/decoded_strings.h"
#include "base/text/utf8.h"
#include "hub/guards/vault/validators.h"

namespace zelm::vault {

struct Vault::Impl {
  struct Rule {
    std::unique_ptr<re2::RE2> re;
    RuleValidator validator;
  };
  VaultMode mode = VaultMode::Off;
  std::vector<RuleInfo> infos;
  std::vector<Rule> rules;  // pairs with infos
  // Which rules occur anywhere, in one pass. Absent for a single rule, or
  // when the set could not be compiled within its memory budget: every
  // rule is then searched.
  std::unique_ptr<re2::RE2::Set> set;
  crypto::Blake3Key token_key{};
};

namespace {

constexpr std::int64_t kDefaultSetMemory = 64 << 20;

// An id for an error message: printable ASCII as is, other bytes as \xNN,
// so a hostile id cannot break the report's lines.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

re2::RE2::Options rule_options() {
  re2::RE2::Options options;  // UTF-8, case-sensitive, leftmost-first
  options.set_log_errors(false);
  return options;
}

// Length of the UTF-8 sequence starting at `text[at]`, at least 1.
// REQUIRES: `text` is valid UTF-8 and at < text.size().
std::size_t char_length(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  if (lead < 0xe0) return 2;
  if (lead < 0xf0) return 3;
  return 4;
}

}  // namespace

bool valid_rule_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

namespace internal {

Result<std::shared_ptr<const Vault>> build_vault(const config::VaultCfg& cfg, crypto::Random& random,
                                                 std::int64_t set_memory) {
  auto impl = std::make_unique<Vault::Impl>();
  impl->mode = cfg.mode;
  re2::RE2::Options options = rule_options();
  for (std::size_t i = 0; i < cfg.rules.size(); ++i) {
    const config::RawRule& raw = cfg.rules[i];
    if (!valid_rule_id(raw.id)) {
      return std::unexpected(
          Error(std::string(kBadRuleId)).caused_by(fmt::format("vault.rules[{}] has id {}", i, quoted(raw.id))));
    }
    auto re = std::make_unique<re2::RE2>(raw.pattern, options);
    if (!re->ok()) {
      return std::unexpected(Error(std::string(kCompileRulesFailed))
                                 .caused_by(fmt::format("vault.rules[{}] (id {}): {}", i, quoted(raw.id), re->error())));
    }
    impl->infos.push_back(RuleInfo{.id = raw.id, .pattern = raw.pattern, .validator = raw.validator});
    impl->rules.push_back(Vault::Impl::Rule{.re = std::move(re), .validator = raw.validator});
  }
  // With one rule the set would only repeat that rule's own search.
  if (impl->rules.size() > 1) {
    re2::RE2::Options set_options = rule_options();
    set_options.set_max_mem(set_memory);
    auto set = std::make_unique<re2::RE2::Set>(set_options, re2::RE2::UNANCHORED);
    bool added = true;
    for (const auto& info : impl->infos) added = added && set->Add(info.pattern, nullptr) >= 0;
    // Each pattern compiled alone above, so Add cannot refuse one; a set
    // that does not fit its budget is simply not used.
    if (added && set->Compile()) impl->set = std::move(set);
  }
  std::array<std::uint8_t, crypto::kBlake3KeyLen> key{};
  if (auto drawn = random.fill(key); !drawn) {
    return std::unexpected(Error("draw vault token key").caused_by(drawn.error().message));
  }
  impl->token_key = key;
  return std::shared_ptr<const Vault>(new Vault(std::move(impl)));
}

}  // namespace internal

Result<std::shared_ptr<const Vault>> Vault::build(const config::VaultCfg& cfg, crypto::Random& random) {
  return internal::build_vault(cfg, random, kDefaultSetMemory);
}

Vault::Vault(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Vault::~Vault() = default;

VaultMode Vault::mode() const { return impl_->mode; }

std::span<const RuleInfo> Vault::rules() const { return impl_->infos; }

namespace {

// Appends the validated, non-empty matches of `rule` to `out`, left to
// right; each search starts where the previous match ended, and an empty
// match moves on by one character.
void collect_rule(const re2::RE2& re, RuleValidator validator, std::string_view rule_id, std::string_view text,
                  std::vector<Match>& out) {
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  re2::StringPiece found;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &found, 1)) {
    auto start = static_cast<std::size_t>(found.data() - text.data());
    std::size_t end = start + found.size();
    if (end == start) {
      if (start >= text.size()) break;
      pos = start + char_length(text, start);
      continue;
    }
    if (validator == RuleValidator::None || validate_match(text.substr(start, end - start), validator)) {
      out.push_back(Match{.rule = rule_id, .start = start, .end = end});
    }
    pos = end;
  }
}

}  // namespace

std::vector<Match> Vault::collect(std::string_view text) const {
  const Impl& impl = *impl_;
  std::vector<Match> out;
  const re2::StringPiece piece(text.data(), text.size());
  if (impl.set) {
    // Most texts hold no data: a first pass that only asks whether any
    // rule matches allocates nothing, and a clean text ends here.
    re2::RE2::Set::ErrorInfo any_info{re2::RE2::Set::kNoError};
    if (!impl.set->Match(piece, nullptr, &any_info) && any_info.kind == re2::RE2::Set::kNoError) return out;
  }
  std::vector<bool> candidate(impl.rules.size(), impl.set == nullptr);
  if (impl.set) {
    std::vector<int> hits;
    re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
    if (!impl.set->Match(piece, &hits, &info) && info.kind != re2::RE2::Set::kNoError) {
      // The set's automaton ran out of room on this text: search every
      // rule rather than report a text with data as clean.
      candidate.assign(impl.rules.size(), true);
    }
    for (int hit : hits) candidate[static_cast<std::size_t>(hit)] = true;
  }
  for (std::size_t i = 0; i < impl.rules.size(); ++i) {
    if (!candidate[i]) continue;
    collect_rule(*impl.rules[i].re, impl.rules[i].validator, impl.infos[i].id, text, out);
  }
  return out;
}

std::vector<Match> Vault::matched_rules(std::string_view text) const {
  if (impl_->mode == VaultMode::Off || impl_->rules.empty() || !text::is_valid_utf8(text)) return {};
  return collect(text);
}

std::string Vault::derive_token(std::string_view rule, std::string_view prefix, std::string_view value,
                                unsigned attempt) const {
  auto hasher = crypto::Blake3Hasher::keyed(impl_->token_key);
  hasher.update(prefix);
  hasher.update(":");
  hasher.update(value);
  if (attempt > 0) {
    // A later derivation for a value whose first token another value
    // already holds; the NUL keeps it apart from any plain value's input.
    std::array<std::uint8_t, 5> tail{0, static_cast<std::uint8_t>(attempt >> 24),
                                     static_cast<std::uint8_t>(attempt >> 16),
                                     static_cast<std::uint8_t>(attempt >> 8), static_cast<std::uint8_t>(attempt)};
    hasher.update(tail);
  }
  crypto::Blake3Digest digest = hasher.finalize();
  std::string token;
  token.reserve(kTokenOpen.size() + rule.size() + 2 + kTokenHexDigits);
  token += kTokenOpen;
  token += rule;
  token += ':';
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kTokenHexDigits / 2; ++i) {
    token += kHex[digest[i] >> 4];
    token += kHex[digest[i] & 0xf];
  }
  token += '>';
  return token;
}

std::string Vault::token_for(std::string_view rule, std::string_view prefix, std::string_view value) const {
  return derive_token(rule, prefix, value, 0);
}

ScanOutcome Vault::scan_and_mask(std::string_view text, std::string_view prefix, bool force) const {
  ScanOutcome outcome;
  if ((!force && impl_->mode != VaultMode::Mask) || impl_->rules.empty() || !text::is_valid_utf8(text)) {
    outcome.text = std::string(text);
    return outcome;
  }
  std::vector<Match> found = collect(text);
  if (found.empty()) {
    outcome.text = std::string(text);
    return outcome;
  }
  // Union of overlapping spans, left to right; equal starts keep rule
  // order (stable sort), so the earlier rule names the union.
  std::stable_sort(found.begin(), found.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
  std::vector<Match> spans;
  for (const Match& m : found) {
    if (!spans.empty() && m.start < spans.back().end) {
      spans.back().end = std::max(spans.back().end, m.end);
    } else {
      spans.push_back(m);
    }
  }
  std::reverse(spans.begin(), spans.end());

  // token -> the value it stands for in this outcome, to keep tokens apart.
  std::unordered_map<std::string, std::string_view> taken;
  outcome.replacements.reserve(spans.size());
  for (const Match& span : spans) {
    std::string_view value = text.substr(span.start, span.end - span.start);
    std::string token;
    for (unsigned attempt = 0;; ++attempt) {
      token = derive_token(span.rule, prefix, value, attempt);
      auto [at, inserted] = taken.try_emplace(token, value);
      if (inserted || at->second == value) break;
    }
    outcome.replacements.push_back(
        Replacement{.token = std::move(token), .original = std::string(value), .rule = std::string(span.rule)});
  }
  // Built front to back in one copy: spans are disjoint and sorted.
  std::size_t size = text.size();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    size = size - (spans[i].end - spans[i].start) + outcome.replacements[i].token.size();
  }
  outcome.text.reserve(size);
  std::size_t at = 0;
  for (std::size_t i = spans.size(); i-- > 0;) {
    outcome.text.append(text.substr(at, spans[i].start - at));
    outcome.text.append(outcome.replacements[i].token);
    at = spans[i].end;
  }
  outcome.text.append(text.substr(at));
  outcome.matches = std::move(spans);
  return outcome;
}

std::vector<Match> Vault::matched_rules_in_body(std::string_view body) const {
  if (impl_->mode == VaultMode::Off || impl_->rules.empty()) return {};
  std::optional<json::DecodedStrings> decoded = json::decode_strings(body);
  return matched_rules(decoded ? std::string_view(decoded->text) : body);
}

ScanOutcome Vault::scan_and_mask_body(std::string_view body, std::string_view prefix, bool force) const {
  std::optional<json::DecodedStrings> decoded;
  if ((force || impl_->mode == VaultMode::Mask) && !impl_->rules.empty()) decoded = json::decode_strings(body);
  if (!decoded) return scan_and_mask(body, prefix, force);
  ScanOutcome outcome = scan_and_mask(decoded->text, prefix, force);
  if (outcome.matches.empty()) {
    outcome.text = std::string(body);
    return outcome;
  }
  std::vector<json::Substitution> subs;
  subs.reserve(outcome.matches.size());
  for (std::size_t i = outcome.matches.size(); i-- > 0;) {
    subs.push_back({.begin = outcome.matches[i].start,
                    .end = outcome.matches[i].end,
                    .text = outcome.replacements[i].token});
  }
  outcome.text = json::write_back(body, *decoded, subs);
  return outcome;
}

}  // namespace zelm::vault

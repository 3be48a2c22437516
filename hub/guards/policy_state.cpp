/*
 * Merges a global and a local policy document, compiles the result into a CompiledPolicy, and
 * answers access, content and vault-mode questions from it. build_state feeds compile_policy,
 * which indexes group entries by bare name and builds a DenySet for each entry with patterns. A
 * replacement is built whole before it is stored in a cell of PolicyState, so a query that loaded
 * the old pointer keeps a complete policy. Queries look at the principal's own entry first, then
 * at its groups; acl_allows also asks the tier overlay, which is kept apart from the documents.
 */
#include "hub/guards/policy_state.h"
#include "hub/guards/vault_mode_floor.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/crypto/blake3.h"
#include "base/json/decoded_strings.h"

namespace zelm::guards {
namespace {

constexpr std::string_view kCompileContext = "compile deny_patterns for principal ";

// Writes n as eight little-endian bytes, whatever the host's byte order: 258 becomes 2, 1 and six
// zeros. The prefix keeps neighbouring strings apart, so "ab", "c" and "a", "bc" feed different
// bytes.
void feed_length(crypto::Blake3Hasher& hasher, std::uint64_t n) {
  std::array<std::uint8_t, 8> le{};
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  hasher.update(le);
}

// Covers the deny patterns and their keys alone, so changing connectors or vault modes keeps the
// digest. Keys are sorted because the map's order is not fixed; patterns are hashed as stored, so
// reordering them changes the result.
std::array<std::uint8_t, 32> deny_digest(const PolicyDoc& doc) {
  std::vector<const std::pair<const std::string, PrincipalPolicy>*> entries;
  for (const auto& entry : doc.principals) {
    if (!entry.second.deny_patterns.empty()) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  crypto::Blake3Hasher hasher;
  for (const auto* entry : entries) {
    feed_length(hasher, entry->first.size());
    hasher.update(entry->first);
    feed_length(hasher, entry->second.deny_patterns.size());
    for (const std::string& pattern : entry->second.deny_patterns) {
      feed_length(hasher, pattern.size());
      hasher.update(pattern);
    }
  }
  return hasher.finalize();
}

// Returns a pointer into `policy`, so the caller must hold the shared pointer it loaded while it
// uses the entry. The same goes for group_of.
const PrincipalPolicy* own_entry(const CompiledPolicy& policy, std::string_view principal) {
  auto it = policy.doc.principals.find(principal);
  return it == policy.doc.principals.end() ? nullptr : &it->second;
}

// Takes the bare group name, since compile_policy files group entries without their prefix.
const PrincipalPolicy* group_of(const CompiledPolicy& policy, std::string_view group) {
  auto it = policy.groups.find(group);
  return it == policy.groups.end() ? nullptr : it->second;
}

bool grants(const NameSet& names, std::string_view name) { return names.find(name) != names.end(); }

bool overlay_grants(const std::unordered_map<std::string, NameSet, StringHash, std::equal_to<>>& sets,
                    std::string_view key, std::string_view name) {
  auto it = sets.find(key);
  return it != sets.end() && grants(it->second, name);
}

}  // namespace

// ---- DenySet -----------------------------------------------------------------

struct DenySet::Impl {
  explicit Impl(const std::string& alternation, const RE2::Options& options) : any(alternation, options) {}
  RE2 any;  // every pattern of the entry, as one alternation
};

DenySet::DenySet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DenySet::~DenySet() = default;

// Builds "(?:a|b)|(?:c)" from the patterns "a|b" and "c". `patterns` must not be empty: the
// alternation would be the empty expression, which matches every text.
std::expected<std::shared_ptr<const DenySet>, std::string> DenySet::compile(
    const std::vector<std::string>& patterns) {
  // The engine's defaults: UTF-8, case-sensitive unless a pattern says
  // otherwise, linear-time matching without look-around or back-references.
  RE2::Options options;
  options.set_log_errors(false);
  // Each pattern is checked alone first, so an error names its own fault;
  // a pattern that compiles alone is a whole expression, so the group around
  // it keeps its meaning (flags set inside it stay inside it). One
  // alternation is searched in one pass that stops at the first hit, which
  // a pattern set (that must scan for every member) cannot do.
  std::string alternation;
  for (const std::string& pattern : patterns) {
    RE2 alone(pattern, options);
    if (!alone.ok()) return std::unexpected(alone.error());
    if (!alternation.empty()) alternation += '|';
    alternation += "(?:" + pattern + ")";
  }
  auto impl = std::make_unique<Impl>(alternation, options);
  // Patterns that each fit RE2's memory limit alone can exceed it together.
  if (!impl->any.ok()) return std::unexpected(impl->any.error());
  return std::shared_ptr<const DenySet>(new DenySet(std::move(impl)));
}

bool DenySet::matches(std::string_view text) const {
  // An unanchored search: a pattern hits anywhere in the text unless it carries its own anchors.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), impl_->any);
}

// ---- merging and compiling -------------------------------------------------------

TierOverlay make_tier_overlay(const std::map<std::string, std::set<std::string>>& tiers) {
  TierOverlay overlay;
  for (const auto& [name, connectors] : tiers) {
    NameSet set(connectors.begin(), connectors.end());
    if (name.starts_with(kGroupPrefix)) {
      overlay.by_group.emplace(name.substr(kGroupPrefix.size()), std::move(set));
    } else {
      overlay.by_principal.emplace(name, std::move(set));
    }
  }
  return overlay;
}

PolicyState::PolicyState(std::shared_ptr<const CompiledPolicy> enforced_policy, PolicyDoc global_doc,
                         PolicyDoc local_doc)
    : enforced(std::move(enforced_policy)),
      global(std::move(global_doc)),
      local(std::move(local_doc)),
      tier_overlay(TierOverlay{}) {}

// Lets the local document narrow the global one. The result has exactly the global document's
// keys: an entry only in global is copied, one only in local is dropped, so a local file cannot
// introduce a principal. Where both have the key, connectors are intersected, deny patterns
// united, and the vault mode of higher rank is kept, the global one on a tie.
PolicyDoc build_state(const PolicyDoc& global, const PolicyDoc& local) {
  PolicyDoc merged;
  merged.principals.reserve(global.principals.size());
  for (const auto& [key, g] : global.principals) {
    auto found = local.principals.find(key);
    if (found == local.principals.end()) {
      merged.principals.emplace(key, g);
      continue;
    }
    const PrincipalPolicy& l = found->second;
    PrincipalPolicy out;
    for (const std::string& name : g.connectors) {
      if (l.connectors.contains(name)) out.connectors.insert(name);
    }
    out.deny_patterns = g.deny_patterns;
    out.deny_patterns.insert(out.deny_patterns.end(), l.deny_patterns.begin(), l.deny_patterns.end());
    // std::unique drops only neighbouring duplicates, so the sort has to come first: b, a and b
    // become a, b.
    std::sort(out.deny_patterns.begin(), out.deny_patterns.end());
    out.deny_patterns.erase(std::unique(out.deny_patterns.begin(), out.deny_patterns.end()),
                            out.deny_patterns.end());
    if (g.vault_mode && l.vault_mode) {
      out.vault_mode = vault_mode_rank(*l.vault_mode) > vault_mode_rank(*g.vault_mode) ? l.vault_mode : g.vault_mode;
    } else {
      out.vault_mode = g.vault_mode ? g.vault_mode : l.vault_mode;
    }
    // Unlike the other fields, a local reason simply replaces the global one.
    out.vault_bypass_reason = l.vault_bypass_reason ? l.vault_bypass_reason : g.vault_bypass_reason;
    merged.principals.emplace(key, std::move(out));
  }
  return merged;
}

Result<std::shared_ptr<const CompiledPolicy>> compile_policy(PolicyDoc merged) {
  auto compiled = std::make_shared<CompiledPolicy>();
  // The document is moved in before any entry's address is taken, because `groups` points into it;
  // its entries must not change afterwards.
  compiled->doc = std::move(merged);
  // Entries are compiled in key order so the entry named by a failure does
  // not depend on the map's layout.
  std::vector<const std::pair<const std::string, PrincipalPolicy>*> entries;
  for (const auto& entry : compiled->doc.principals) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    const auto& [key, policy] = *entry;
    if (key.starts_with(kGroupPrefix)) compiled->groups.emplace(key.substr(kGroupPrefix.size()), &policy);
    // More than a shortcut: an empty list would compile to an expression that matches every body.
    if (policy.deny_patterns.empty()) continue;
    auto set = DenySet::compile(policy.deny_patterns);
    if (!set) return std::unexpected(Error(std::move(set.error())).context(std::string(kCompileContext) + key));
    if (key.starts_with(kGroupPrefix)) compiled->group_deny_sets.emplace(key.substr(kGroupPrefix.size()), *set);
    compiled->deny_sets.emplace(key, std::move(*set));
  }
  compiled->deny_digest = deny_digest(compiled->doc);
  return std::shared_ptr<const CompiledPolicy>(std::move(compiled));
}

// Compiles first and stores after, so a failure leaves both cells as they were. The merge still
// needs `local`, which is why it is moved only at the end.
Result<void> install_local_doc(PolicyState& state, PolicyDoc local) {
  std::shared_ptr<const PolicyDoc> global = state.global.load();
  auto compiled = compile_policy(build_state(*global, local));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  state.enforced.store(std::move(*compiled));
  state.local.store(std::move(local));
  return {};
}

// ---- queries -------------------------------------------------------------------

bool document_allows(const PolicyState& state, std::string_view principal, std::span<const std::string> groups,
                     std::string_view name) {
  std::shared_ptr<const CompiledPolicy> policy = state.enforced.load();
  if (const PrincipalPolicy* own = own_entry(*policy, principal); own && grants(own->connectors, name)) {
    return true;
  }
  for (const std::string& group : groups) {
    if (const PrincipalPolicy* entry = group_of(*policy, group); entry && grants(entry->connectors, name)) {
      return true;
    }
  }
  return false;
}

// The overlay can only add grants: it is asked after the documents have not granted the name, and
// a local document does not narrow it.
bool acl_allows(const PolicyState& state, std::string_view principal, std::span<const std::string> groups,
                std::string_view name) {
  if (document_allows(state, principal, groups, name)) return true;
  std::shared_ptr<const TierOverlay> overlay = state.tier_overlay.load();
  if (overlay_grants(overlay->by_principal, principal, name)) return true;
  for (const std::string& group : groups) {
    if (overlay_grants(overlay->by_group, group, name)) return true;
  }
  return false;
}

bool content_denied(const PolicyState& state, std::string_view principal, std::span<const std::string> groups,
                    std::string_view body) {
  std::shared_ptr<const CompiledPolicy> policy = state.enforced.load();
  // Saves decoding the body when no entry has patterns. Group sets are covered too, as
  // compile_policy puts them in deny_sets as well.
  if (policy->deny_sets.empty()) return false;
  std::optional<json::DecodedStrings> decoded = json::decode_strings(body);
  // `text` may point into `decoded`, which therefore has to live until the last match. A body that
  // cannot be decoded is searched as it came.
  const std::string_view text = decoded ? std::string_view(decoded->text) : body;
  if (auto it = policy->deny_sets.find(principal); it != policy->deny_sets.end() && it->second->matches(text)) {
    return true;
  }
  for (const std::string& group : groups) {
    auto it = policy->group_deny_sets.find(group);
    if (it != policy->group_deny_sets.end() && it->second->matches(text)) return true;
  }
  return false;
}

namespace {

// The word of `entry` (the merged entry under `key`), raised to `floor`
// when the global document's entry names no mode: the word is then the
// local document's alone.
std::string entry_mode(const PolicyDoc& global, std::string_view key, const std::string& word,
                       std::optional<config::VaultMode> floor) {
  if (!floor) return word;
  auto it = global.principals.find(key);
  // build_state gave this word at least the global entry's rank, so the floor is not applied, even
  // when it is higher.
  if (it != global.principals.end() && it->second.vault_mode) return word;
  std::string_view least(config::to_string(*floor));
  return vault_mode_rank(word) < vault_mode_rank(least) ? std::string(least) : word;
}

// The principal's own mode settles the matter, whatever its groups say. Otherwise the group word
// of lowest rank wins: ranks 1 and 3 give the 1, and a tie keeps the earlier group. A floor is
// applied to each group's word before the comparison. The result is empty when neither the
// principal nor a group names a mode.
std::optional<std::string> mode_for(const PolicyState& state, std::string_view principal,
                                    std::span<const std::string> groups, std::optional<config::VaultMode> floor) {
  std::shared_ptr<const CompiledPolicy> policy = state.enforced.load();
  std::shared_ptr<const PolicyDoc> global = floor ? state.global.load() : nullptr;
  if (const PrincipalPolicy* own = own_entry(*policy, principal); own && own->vault_mode) {
    return floor ? entry_mode(*global, principal, *own->vault_mode, floor) : *own->vault_mode;
  }
  std::optional<std::string> least;
  for (const std::string& group : groups) {
    const PrincipalPolicy* entry = group_of(*policy, group);
    if (entry == nullptr || !entry->vault_mode) continue;
    std::string word = floor ? entry_mode(*global, std::string(kGroupPrefix) + group, *entry->vault_mode, floor)
                             : *entry->vault_mode;
    if (!least || vault_mode_rank(word) < vault_mode_rank(*least)) least = std::move(word);
  }
  return least;
}

}  // namespace

std::optional<std::string> vault_mode_for(const PolicyState& state, std::string_view principal,
                                          std::span<const std::string> groups) {
  return mode_for(state, principal, groups, std::nullopt);
}

std::optional<std::string> vault_mode_for(const PolicyState& state, std::string_view principal,
                                          std::span<const std::string> groups, config::VaultMode configured) {
  return mode_for(state, principal, groups, configured);
}

// Here `configured` is a fallback, not a floor: it counts when no entry names a mode or the word
// does not parse.
config::VaultMode effective_vault_mode(const PolicyState& state, std::string_view principal,
                                       std::span<const std::string> groups, config::VaultMode configured) {
  std::optional<std::string> word = vault_mode_for(state, principal, groups);
  if (!word) return configured;
  return parse_vault_mode(*word).value_or(configured);
}

// Among groups the first with a reason wins, so the order of `groups` matters here, whereas
// mode_for goes by rank.
std::optional<std::string> vault_bypass_reason_for(const PolicyState& state, std::string_view principal,
                                                   std::span<const std::string> groups) {
  std::shared_ptr<const CompiledPolicy> policy = state.enforced.load();
  if (const PrincipalPolicy* own = own_entry(*policy, principal); own && own->vault_bypass_reason) {
    return own->vault_bypass_reason;
  }
  for (const std::string& group : groups) {
    const PrincipalPolicy* entry = group_of(*policy, group);
    if (entry != nullptr && entry->vault_bypass_reason) return entry->vault_bypass_reason;
  }
  return std::nullopt;
}

// Group entries count as well; names known only to the tier overlay do not.
std::size_t principal_count(const PolicyState& state) { return state.enforced.load()->doc.principals.size(); }

// Searches a plain document, where group entries keep their prefix, unlike group_of. The pointer
// is valid while `doc` lives unchanged.
const PrincipalPolicy* group_entry(const PolicyDoc& doc, std::string_view group) {
  std::string key(kGroupPrefix);
  key += group;
  auto it = doc.principals.find(key);
  return it == doc.principals.end() ? nullptr : &it->second;
}

}  // namespace zelm::guards

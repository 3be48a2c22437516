// hub/guards/policy_state.h: the policy in force and every question asked
// of it.
//
// A global and a local `PolicyDoc` are merged (the global document decides
// which entries exist; the local one can only remove grants, add deny
// patterns, make the vault mode stricter and replace the bypass reason),
// compiled (each entry's deny patterns into one expression), and published in
// a `PolicyState`: four cells, each replaced whole by an atomic swap.
//
// The request path asks, per call:
//   acl_allows()              may the caller use a connector or scope word;
//   content_denied()          does a text hit one of the caller's deny patterns;
//   vault_mode_for()          the vault-mode word that applies (turn it into a
//                             mode with parse_vault_mode; none means the
//                             configured `[vault] mode`);
//   vault_bypass_reason_for() the reason to log when that mode is weaker.
// Each query takes one snapshot of the cells it reads and never locks, waits
// or fails; a missing entry grants nothing, denies nothing, sets nothing.
// A caller is its principal id and its groups in the order authentication
// produced them.
//
// Writers (start-up, the remote pull, the fail-closed switch, the local
// policy upload, the routing registry's tier overlay) build a complete value
// first and then swap it in. A rejected document never replaces the one in
// force: compile_policy() runs before anything is stored.
//
// Threads: every function here may be called from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "hub/guards/policy_doc.h"
#include "net/runtime/swappable.h"

namespace zelm::guards {

// One entry's deny patterns compiled together (one alternation), matched
// unanchored in one pass that stops at the first hit. Shared so a compiled
// policy stays cheap to copy around.
class DenySet {
 public:
  // The set of `patterns`; error: the engine's message for the first pattern
  // it refuses, or for a set beyond its size limits (the engine's default
  // memory budget).
  [[nodiscard]] static std::expected<std::shared_ptr<const DenySet>, std::string> compile(
      const std::vector<std::string>& patterns);

  // True when any pattern occurs somewhere in `text`.
  [[nodiscard]] bool matches(std::string_view text) const;

  ~DenySet();
  DenySet(const DenySet&) = delete;
  DenySet& operator=(const DenySet&) = delete;

 private:
  struct Impl;
  explicit DenySet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The enforced policy: never changed after it is built.
struct CompiledPolicy {
  // The merged document.
  PolicyDoc doc;
  // Entry key -> its compiled deny patterns; only entries with a pattern.
  std::unordered_map<std::string, std::shared_ptr<const DenySet>, StringHash, std::equal_to<>> deny_sets;
  // BLAKE3 over the deny patterns in force (entries with patterns in key
  // order: key length as 8 bytes little-endian, key, pattern count, then
  // each pattern's length and bytes). The response cache rotates its key
  // epoch when this changes.
  std::array<std::uint8_t, 32> deny_digest{};
  // Group name (the key without "group:") -> its entry in `doc`, so a group
  // lookup builds no key text. Points into `doc`.
  std::unordered_map<std::string, const PrincipalPolicy*, StringHash, std::equal_to<>> groups;
  // The same for the deny sets of group entries.
  std::unordered_map<std::string, std::shared_ptr<const DenySet>, StringHash, std::equal_to<>> group_deny_sets;

  CompiledPolicy() = default;
  CompiledPolicy(const CompiledPolicy&) = delete;
  CompiledPolicy& operator=(const CompiledPolicy&) = delete;
};

// Tier name -> connector ids it grants, as the routing registry writes it at
// every snapshot install; tiers named with a principal id or "group:" plus a
// group are what the ACL matches.
struct TierOverlay {
  std::unordered_map<std::string, NameSet, StringHash, std::equal_to<>> by_principal;
  std::unordered_map<std::string, NameSet, StringHash, std::equal_to<>> by_group;  // without "group:"
};

// The overlay of the registry's tier rows (tier name -> connector ids).
[[nodiscard]] TierOverlay make_tier_overlay(const std::map<std::string, std::set<std::string>>& tiers);

// The four cells. Created once at start-up and shared by reference.
struct PolicyState {
  PolicyState(std::shared_ptr<const CompiledPolicy> enforced_policy, PolicyDoc global_doc,
              PolicyDoc local_doc);

  runtime::Swappable<CompiledPolicy> enforced;
  runtime::Swappable<PolicyDoc> global;
  runtime::Swappable<PolicyDoc> local;
  runtime::Swappable<TierOverlay> tier_overlay;
};

// The merge of `global` and `local`: exactly the keys of `global`; for a key
// both have, the intersection of the grants, the patterns of both sorted
// and without duplicates, the stricter mode word (the global one on equal
// rank), and the local reason when it has one. Pure; cannot fail.
[[nodiscard]] PolicyDoc build_state(const PolicyDoc& global, const PolicyDoc& local);

// Compiles `merged`. Error: "compile deny_patterns for principal <key>" with
// the engine's message as its cause, for the first entry (in key order) whose
// patterns do not compile.
[[nodiscard]] Result<std::shared_ptr<const CompiledPolicy>> compile_policy(PolicyDoc merged);

// Merges the current global document with `local`, compiles, swaps the
// result into `enforced` and then stores `local`. On a compile error
// nothing changes and the error comes back.
[[nodiscard]] Result<void> install_local_doc(PolicyState& state, PolicyDoc local);

// The queries. `groups` are the caller's group names, in order.
// acl_allows: the policy document or the registry's tier overlay grants
// `name`. document_allows: the policy document alone, for the grants the
// overlay must never give (administration).
[[nodiscard]] bool acl_allows(const PolicyState& state, std::string_view principal,
                              std::span<const std::string> groups, std::string_view name);
[[nodiscard]] bool document_allows(const PolicyState& state, std::string_view principal,
                                   std::span<const std::string> groups, std::string_view name);
// `body` is a request body: a JSON one is matched on its string values as
// a JSON reader decodes them (json::decode_strings).
[[nodiscard]] bool content_denied(const PolicyState& state, std::string_view principal,
                                  std::span<const std::string> groups, std::string_view body);
// The principal's own word when its entry has one; otherwise the least
// strict word among its groups' entries (the earlier group on equal rank).
[[nodiscard]] std::optional<std::string> vault_mode_for(const PolicyState& state, std::string_view principal,
                                                        std::span<const std::string> groups);
// The mode a call runs under: parse_vault_mode(vault_mode_for(...)), or
// `configured` (the `[vault] mode`) when that gives none.
[[nodiscard]] config::VaultMode effective_vault_mode(const PolicyState& state, std::string_view principal,
                                                     std::span<const std::string> groups,
                                                     config::VaultMode configured);
// The principal's own reason (even empty); otherwise the first group's.
[[nodiscard]] std::optional<std::string> vault_bypass_reason_for(const PolicyState& state,
                                                                 std::string_view principal,
                                                                 std::span<const std::string> groups);
// Entries (principals and groups) in the enforced document.
[[nodiscard]] std::size_t principal_count(const PolicyState& state);

// The entry "group:<group>" of `doc`, or null.
[[nodiscard]] const PrincipalPolicy* group_entry(const PolicyDoc& doc, std::string_view group);

}  // namespace zelm::guards

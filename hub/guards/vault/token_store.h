// hub/guards/vault/token_store.h: the masking tokens of the calls in flight.
//
// `VaultTokenStore` is the one process-wide table of the values that
// masking replaced, kept until the answer has been unmasked. Tokens are
// kept per call, not per principal: each masked call opens its own entry
// (`CallTokens`), records its tokens there and looks tokens up only there.
// So two overlapping calls of one principal never take or delete each
// other's tokens, and a token that a caller copies into a later prompt
// (from a scan answer, or an earlier masked call) is never restored into a
// value of another call. The entry leaves the store when its `CallTokens`
// is destroyed, whatever the call's outcome: success, refusal, failure or
// a stream the client dropped. The store therefore holds at most the
// tokens of the calls in flight, each bounded by its request body.
//
// Threads: every method is safe from any thread. The store's mutex (the
// "vault token store lock") is held for one put, one lookup or one
// removal, never across a suspension point. A `CallTokens` belongs to one
// call and is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hub/guards/vault/vault.h"

namespace zelm::vault {

class CallTokens;

class VaultTokenStore : public std::enable_shared_from_this<VaultTokenStore> {
 public:
  [[nodiscard]] static std::shared_ptr<VaultTokenStore> make();

  // Opens the entry of one call of `principal` (its PrincipalId text, kept
  // for log fields). The entry lives until the handle is destroyed.
  [[nodiscard]] CallTokens open_call(std::string principal);

  // Calls with an entry, and tokens over all of them (for status views).
  [[nodiscard]] std::size_t calls() const;
  [[nodiscard]] std::size_t tokens() const;

 private:
  friend class CallTokens;
  VaultTokenStore() = default;

  struct Entry {
    std::unordered_map<std::string, std::string> values;  // token -> original
  };

  void put(std::uint64_t call, std::span<const Replacement> replacements);
  [[nodiscard]] std::optional<std::string> lookup(std::uint64_t call, std::string_view token) const;
  void drop(std::uint64_t call);

  mutable std::mutex mutex_;                          // "vault token store lock"
  std::uint64_t next_call_ = 1;                       // GUARDED_BY(mutex_)
  std::unordered_map<std::uint64_t, Entry> entries_;  // GUARDED_BY(mutex_)
};

// The token entry of one call. Move-only; destroying it (or reset())
// removes the call's tokens from the store. A default-constructed handle
// belongs to no store: it records nothing and finds nothing.
class CallTokens {
 public:
  CallTokens() = default;
  CallTokens(CallTokens&& other) noexcept;
  CallTokens& operator=(CallTokens&& other) noexcept;
  CallTokens(const CallTokens&) = delete;
  CallTokens& operator=(const CallTokens&) = delete;
  ~CallTokens();

  // Records each replacement's token and original text, in list order; a
  // token already recorded for this call takes the later text.
  void put(std::span<const Replacement> replacements);

  // The text `token` stands for in this call, if recorded.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view token) const;

  // Byte length of the longest token recorded so far (0 for none): no
  // longer text can be one of this call's tokens.
  [[nodiscard]] std::size_t longest_token() const { return longest_token_; }
  [[nodiscard]] bool empty() const { return longest_token_ == 0; }

  [[nodiscard]] const std::string& principal() const { return principal_; }

  // Removes the call's tokens now; the handle then belongs to no store.
  void reset();

 private:
  friend class VaultTokenStore;
  CallTokens(std::shared_ptr<VaultTokenStore> store, std::uint64_t call, std::string principal)
      : store_(std::move(store)), call_(call), principal_(std::move(principal)) {}

  std::shared_ptr<VaultTokenStore> store_;
  std::uint64_t call_ = 0;
  std::string principal_;
  std::size_t longest_token_ = 0;
};

}  // namespace zelm::vault

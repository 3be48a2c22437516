/*
 * One locked table maps a call number to that call's tokens, and a move-only handle owns each
 * entry. open_call() creates the entry, the handle's put() and lookup() reach it by number, and
 * reset(), also run by the destructor, erases it. Each handle shares ownership of the store, so
 * the table lives as long as any call still needs it.
 */
#include "hub/guards/vault/token_store.h"

#include <algorithm>

namespace zelm::vault {

// The constructor is private, which rules out std::make_shared; shared ownership is required
// because open_call() uses shared_from_this().
std::shared_ptr<VaultTokenStore> VaultTokenStore::make() {
  return std::shared_ptr<VaultTokenStore>(new VaultTokenStore());
}

CallTokens VaultTokenStore::open_call(std::string principal) {
  std::uint64_t call = 0;
  {
    std::lock_guard lock(mutex_);
    call = next_call_++;
    // The entry exists before any token is put, so calls() counts calls that masked nothing.
    entries_.try_emplace(call);
  }
  return CallTokens(shared_from_this(), call, std::move(principal));
}

std::size_t VaultTokenStore::calls() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t VaultTokenStore::tokens() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [call, entry] : entries_) n += entry.values.size();
  return n;
}

void VaultTokenStore::put(std::uint64_t call, std::span<const Replacement> replacements) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(call);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  for (const Replacement& r : replacements) {
    entry.values.insert_or_assign(r.token, r.original);
  }
}

std::optional<std::string> VaultTokenStore::lookup(std::uint64_t call, std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(call);
  if (found == entries_.end()) return std::nullopt;
  // The map is keyed by std::string; a short-lived key keeps the lookup
  // portable to libraries without heterogeneous unordered lookup.
  auto value = found->second.values.find(std::string(token));
  if (value == found->second.values.end()) return std::nullopt;
  // Returns a copy, since the entry may change once the lock is released.
  return value->second;
}

void VaultTokenStore::drop(std::uint64_t call) {
  std::lock_guard lock(mutex_);
  entries_.erase(call);
}

CallTokens::CallTokens(CallTokens&& other) noexcept
    : store_(std::move(other.store_)),
      call_(other.call_),
      principal_(std::move(other.principal_)),
      longest_token_(other.longest_token_) {
  // The moved-from store_ is null, so the other handle's destructor drops nothing; a zero length
  // makes it report empty().
  other.call_ = 0;
  other.longest_token_ = 0;
}

CallTokens& CallTokens::operator=(CallTokens&& other) noexcept {
  // Without this test a self-move would reset the handle and lose its own tokens.
  if (this != &other) {
    reset();
    store_ = std::move(other.store_);
    call_ = other.call_;
    principal_ = std::move(other.principal_);
    longest_token_ = other.longest_token_;
    other.call_ = 0;
    other.longest_token_ = 0;
  }
  return *this;
}

CallTokens::~CallTokens() { reset(); }

void CallTokens::reset() {
  // Drops the entry while store_ is still held, as this may be the last reference. A second
  // reset() finds it null and does nothing.
  if (store_) store_->drop(call_);
  store_.reset();
  call_ = 0;
  longest_token_ = 0;
}

void CallTokens::put(std::span<const Replacement> replacements) {
  if (!store_) return;
  store_->put(call_, replacements);
  for (const Replacement& r : replacements) longest_token_ = std::max(longest_token_, r.token.size());
}

std::optional<std::string> CallTokens::lookup(std::string_view token) const {
  // A text longer than any recorded token cannot match, so it is turned away without taking the
  // lock.
  if (!store_ || token.size() > longest_token_) return std::nullopt;
  return store_->lookup(call_, token);
}

}  // namespace zelm::vault

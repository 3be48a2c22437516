// hub/store/testing/map_keystore.h: a key store over a plain map, for the
// tests of what authenticates callers (secret -> key name).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "hub/store/keystore.h"

namespace zelm::store::testing {

class MapKeystore final : public KeystoreBackend {
 public:
  std::map<std::string, std::string, std::less<>> keys;  // secret -> key name
  bool failing = false;  // lookups fail as an unavailable store does
  // Called with the secret before each lookup, on the lookup's thread (a
  // test may hold a lookup there).
  std::function<void(std::string_view)> on_lookup;

  std::string debug_string() const override { return "MapKeystore"; }
  StoreResult<std::optional<std::string>> lookup(std::string_view secret) override {
    if (on_lookup) on_lookup(secret);
    if (failing) return std::unexpected(StoreError(StoreErrorCode::Unavailable, "read key"));
    auto found = keys.find(secret);
    if (found == keys.end()) return std::optional<std::string>{};
    return std::optional<std::string>(found->second);
  }
  StoreResult<std::string> insert(std::string_view) override { return std::string(); }
  StoreResult<bool> revoke(std::string_view secret) override { return keys.erase(std::string(secret)) > 0; }
  StoreResult<std::optional<std::string>> revoke_by_id(std::string_view) override { return std::nullopt; }
  StoreResult<std::vector<KeyListing>> list_keys() override { return std::vector<KeyListing>{}; }
  StoreResult<std::uint64_t> count() override { return keys.size(); }
  StoreResult<std::vector<std::string>> list_principals() override { return std::vector<std::string>{}; }
  StoreResult<bool> ensure(std::string_view, std::string_view) override { return false; }
};

}  // namespace zelm::store::testing

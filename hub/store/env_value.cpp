/*
 * Passes an absent or literal setting through and replaces an environment reference with the
 * variable's value, or fails with a message naming the variable.
 */
#include "hub/store/env_value.h"

#include <fmt/format.h>

namespace zelm::store {
namespace {

// The first "$" is literal: for MISSING the text reads "$MISSING" and later "Set MISSING".
constexpr std::string_view kUnsetReference =
    "[auth] database_url references ${0} but that environment variable is unset; refusing to fall "
    "back to the local redb keystore (would serve auth from a stale store and ignore centrally-revoked "
    "keys). Set {0} or remove [auth] database_url.";

}  // namespace

StoreResult<std::optional<std::string>> expand_env_value(const std::optional<std::string>& value,
                                                         const config::EnvLookup& env) {
  if (!value) return std::optional<std::string>();
  auto name = config::reference_name(*value);
  if (!name) return value;
  // A variable set to nothing still counts as resolved.
  if (auto resolved = env(*name)) return resolved;
  return std::unexpected(
      StoreError(StoreErrorCode::InvalidArgument, fmt::format(fmt::runtime(kUnsetReference), *name)));
}

}  // namespace zelm::store

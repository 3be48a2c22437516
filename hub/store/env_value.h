// hub/store/env_value.h: the environment reference of `[auth] database_url`
// (`main::expand_env_value`).
//
// The URL may name an environment variable ("$NAME") so that the
// credential-bearing address stays out of the configuration file. A
// reference to a variable that is unset is an error, never a silent fall
// back to the embedded keystore, which would serve authentication from a
// stale store and ignore keys revoked centrally.
//
// Pure apart from the lookup it is given; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "hub/config/env_ref.h"
#include "hub/store/store_error.h"

namespace zelm::store {

// Absent -> none (the embedded stores). A value not starting with "$" (the
// empty value included) -> itself. "$NAME" -> the variable's value, not
// trimmed and not expanded again. Error (InvalidArgument) when NAME
// (everything after the "$", possibly empty) is unset or not UTF-8.
[[nodiscard]] StoreResult<std::optional<std::string>> expand_env_value(
    const std::optional<std::string>& value, const config::EnvLookup& env = config::process_env());

}  // namespace zelm::store

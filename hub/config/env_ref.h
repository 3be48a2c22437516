// hub/config/env_ref.h: environment references ("$NAME") in configuration
// values.
//
// The loader keeps every value as written; the consumers of the keys that
// accept a reference resolve it with these helpers when they need the value.
// Each consumer decides what an unset variable means (an error, a skipped
// feature, a request without credential); the helpers only report it.
// `[auth] database_url` has its own resolution with the start-up refusal,
// store::expand_env_value in hub/store/env_value.h.
//
// An `EnvLookup` answers a variable's value, or nullopt when it is unset or
// not valid UTF-8 (both count as unset everywhere in the configuration).
// Pure functions apart from process_env(), which reads the process
// environment (safe while nothing modifies it).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/config/config.h"

namespace zelm::config {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment; values that are not valid UTF-8 read as unset.
[[nodiscard]] EnvLookup process_env();

// A fixed set of variables (tests, and callers that resolve against a
// captured environment); names outside `vars` read as unset.
[[nodiscard]] EnvLookup fixed_env(std::map<std::string, std::string> vars);

// The variable name when `value` is a reference (begins with "$"; the name
// is the rest, possibly empty), else nullopt.
[[nodiscard]] std::optional<std::string_view> reference_name(std::string_view value);

// A whole-value reference resolved: the variable's value for "$NAME", the
// value itself otherwise. Error: the name of the unset variable.
[[nodiscard]] std::expected<std::string, std::string> resolve_value(std::string_view value,
                                                                    const EnvLookup& env);

// Every reference inside `value` replaced: "$" followed by an ASCII letter
// or "_" starts a name that runs over the longest sequence of ASCII
// letters, digits and "_"; any other "$" stays. Error: the name of the
// first unset variable. (Used for proxy connector headers.)
[[nodiscard]] std::expected<std::string, std::string> substitute_references(
    std::string_view value, const EnvLookup& env);

// The names of every reference inside `value`, in order, as
// substitute_references reads them ("$" then an ASCII letter or "_", then
// letters, digits and "_"). Over a whole configuration text: the
// variables that configuration reads.
[[nodiscard]] std::vector<std::string> referenced_variables(std::string_view value);

}  // namespace zelm::config

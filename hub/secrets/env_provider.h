// hub/secrets/env_provider.h: secrets read from the process environment.
//
// The env provider is read-only and keeps nothing: get reads the variable
// named by the reference at the moment of the call (an unset variable, or
// one whose bytes are not UTF-8, is NotFound "env://NAME (not set in the hub
// environment)"; an empty value is a value). put, remove and list answer
// Unsupported at once, as do the default purge and recover.
//
// The names the hub reads as secrets (every env:// name the provider was
// asked for, and every one the routing registry's rows name) are kept in
// one process-wide list, so that the children the hub starts can be given
// its environment without them.
//
// Threads: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/secrets/provider.h"

namespace zelm::secrets {

[[nodiscard]] std::shared_ptr<SecretProvider> make_env_provider();

// Adds `name` to the variables the hub reads as secrets (the list only grows).
void note_secret_variable(std::string_view name);
// The variables noted so far, sorted.
[[nodiscard]] std::vector<std::string> secret_variables();

}  // namespace zelm::secrets

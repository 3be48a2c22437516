// hub/secrets/env_provider.h: secrets read from the process environment.
//
// The env provider is read-only and keeps nothing: get reads the variable
// named by the reference at the moment of the call (an unset variable, or
// one whose bytes are not UTF-8, is NotFound "env://NAME (not set in the hub
// environment)"; an empty value is a value). put, remove and list answer
// Unsupported at once, as do the default purge and recover.
//
// Threads: safe from any thread.
#pragma once

#include <memory>

#include "hub/secrets/provider.h"

namespace zelm::secrets {

[[nodiscard]] std::shared_ptr<SecretProvider> make_env_provider();

}  // namespace zelm::secrets

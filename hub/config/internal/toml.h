// hub/config/internal/toml.h: toml++ as this library includes it.
//
// toml++'s internal assertions are switched off. Without NDEBUG some of them
// fire on malformed documents (an invalid first character of a key in a
// table header) before the parser reaches the error it reports in a release
// build; a bad configuration file must come back as an error in every build.
#pragma once

#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>

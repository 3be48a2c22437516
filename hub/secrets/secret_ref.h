// hub/secrets/secret_ref.h: secret references and secret names.
//
// Configuration and registry rows never hold secret values; they hold
// references such as env://OPENAI_API_KEY, akv://prod-kv/openai-key@3f2a or
// db://billing.token. This header parses them, checks names per scheme and
// gives their canonical text form, which is also the resolver's cache key.
// Every failure is SecretError::Invalid with a fixed message (see the .cpp
// for the table of texts; tests quote each one).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/secrets/secret_error.h"

namespace zelm::secrets {

struct SecretRef {
  std::string name;
  std::optional<std::string> vault = std::nullopt;    // akv only
  std::optional<std::string> version = std::nullopt;  // absent: the current version
  SecretBackendKind scheme = SecretBackendKind::Env;

  // "<scheme>://[<vault>/]<name>[@<version>]".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
};

// Exactly "env", "akv", "asm" or "db". Error: Invalid "unknown secret scheme
// <text in debug form>".
[[nodiscard]] SecretResult<SecretBackendKind> parse_scheme(std::string_view text);

// The per-scheme name rule (length in bytes, allowed characters, env names
// not starting with a digit).
[[nodiscard]] SecretResult<void> validate_secret_name(SecretBackendKind kind, std::string_view name);

// A reference text, or a bare environment variable name. Surrounding
// Unicode white space is ignored.
[[nodiscard]] SecretResult<SecretRef> parse_secret_ref(std::string_view text);

// True when the cache key `key` (a reference text) names the secret `name`
// of the scheme whose text followed by "://" is `prefix`, whatever its
// vault and version: the version is cut at the last "@", and for akv the
// vault up to the last "/" is skipped. Byte comparisons.
[[nodiscard]] bool reference_names_secret(std::string_view prefix, std::string_view name, std::string_view key);

// `c` between single quotes with the debug escapes ("'\\''" for a quote).
[[nodiscard]] std::string debug_char(char32_t c);

}  // namespace zelm::secrets

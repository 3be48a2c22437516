// hub/store/principal_name.h: the names a key's principal may have.
//
// A principal name is 1 to kMaxPrincipalChars characters of A-Z, a-z, 0-9,
// '.', '_', '@' and '-'. Names reach log lines, audit details, cache keys
// and ban lists as they are, so a name with a NUL, a line feed, a terminal
// escape, a bidirectional override or a blank ("ops id=deadbeef") is
// refused where a key is made, rather than escaped wherever it is shown.
// The identity kinds' own prefixes ("key:", "group:", "oidc:") hold a ':'
// and so never pass.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelm::store {

inline constexpr std::size_t kMaxPrincipalChars = 128;
// The refusal's text, without a final line feed.
inline constexpr std::string_view kPrincipalCharset =
    "the principal must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', '@' and '-'";

[[nodiscard]] constexpr bool is_principal_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPrincipalChars) return false;
  for (char c : name) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '@' && c != '-') return false;
  }
  return true;
}

}  // namespace zelm::store

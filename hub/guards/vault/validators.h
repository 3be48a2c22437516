// hub/guards/vault/validators.h: the second tests a rule match must pass.
//
// A validator looks only at the ASCII digits '0' to '9' of the matched
// text, in order; every other byte (spaces, dashes, letters, bytes of
// multi-byte characters) is skipped, not rejected. Neither validator
// allocates, so a text with many matches costs no heap work here.
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "hub/config/config.h"

namespace zelm::vault {

// Card-number check: 13 to 19 digits (both bounds pass) whose Luhn sum is
// a multiple of 10. From the rightmost digit leftwards every second digit,
// starting with the second from the right, is doubled, less 9 when the
// double is above 9.
[[nodiscard]] bool luhn_valid(std::string_view matched);

// Social-security-number check: exactly 9 digits; area (digits 1-3) not
// 000 nor 666 and at most 899; group (digits 4-5) not 00; serial (digits
// 6-9) not 0000.
[[nodiscard]] bool ssn_valid(std::string_view matched);

// Whether `matched` passes `validator`; None passes every text.
[[nodiscard]] bool validate_match(std::string_view matched, config::RuleValidator validator);

}  // namespace zelm::vault

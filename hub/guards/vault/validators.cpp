#include "hub/guards/vault/validators.h"

#include <array>
#include <cstddef>

namespace zelm::vault {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool luhn_valid(std::string_view matched) {
  // One pass from the right: the position parity is known as soon as a
  // digit is seen, so neither the digits nor their count need storing.
  std::size_t digits = 0;
  unsigned sum = 0;
  for (std::size_t i = matched.size(); i-- > 0;) {
    char c = matched[i];
    if (!is_digit(c)) continue;
    unsigned d = static_cast<unsigned>(c - '0');
    if (digits % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    // A run past 19 digits fails whatever follows; stop before the sum
    // could grow with an attacker-sized match.
    if (++digits > 19) return false;
  }
  return digits >= 13 && sum % 10 == 0;
}

bool ssn_valid(std::string_view matched) {
  std::array<unsigned, 9> d{};
  std::size_t n = 0;
  for (char c : matched) {
    if (!is_digit(c)) continue;
    if (n == d.size()) return false;  // a tenth digit
    d[n++] = static_cast<unsigned>(c - '0');
  }
  if (n != d.size()) return false;
  unsigned area = d[0] * 100 + d[1] * 10 + d[2];
  unsigned group = d[3] * 10 + d[4];
  unsigned serial = d[5] * 1000 + d[6] * 100 + d[7] * 10 + d[8];
  return area != 0 && area != 666 && area <= 899 && group != 0 && serial != 0;
}

bool validate_match(std::string_view matched, config::RuleValidator validator) {
  switch (validator) {
    case config::RuleValidator::None:
      return true;
    case config::RuleValidator::Ssn:
      return ssn_valid(matched);
    case config::RuleValidator::Luhn:
      return luhn_valid(matched);
  }
  return false;
}

}  // namespace zelm::vault

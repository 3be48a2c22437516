/*
 * Runs the card-number and social-security-number checks over tables of texts, and sends each text
 * through validate_match as well, so that a validator value wired to the wrong check fails beside
 * a wrong check.
 */
#include "hub/guards/vault/validators.h"

#include <gtest/gtest.h>

namespace zelm::vault {
namespace {

using config::RuleValidator;

struct Case {
  const char* text;
  bool valid;
  const char* why;
};

TEST(LuhnTest, Table) {
  // The 11, 12 and 20 digit rows have Luhn sums of 50, 50 and 90, so only their length can reject
  // them. For 4111111111111111 the doubled digits give 8 + 7 * 2 = 22 and the others 8, in total
  // 30; raising the last digit makes it 31.
  const Case cases[] = {
      {"4111111111111111", true, "a 16-digit test card"},
      {"4111 1111 1111 1111", true, "spaces between groups are skipped"},
      {"4111-1111-1111-1111", true, "dashes are skipped"},
      {"card:4111x1111y1111z1111", true, "letters are skipped, not rejected"},
      {"4111 1111 1111 1112", false, "the last digit raised by one breaks the sum"},
      {"4222222222222", true, "13 digits is the lower bound"},
      {"1234567890123456785", true, "19 digits is the upper bound"},
      {"123456789015", false, "12 digits fail whatever the sum"},
      {"12345678903", false, "11 digits with a passing sum"},
      {"12345678901234567894", false, "20 digits fail whatever the sum"},
      {"0000000000000", true, "13 zeros: sum 0 is a multiple of 10"},
      {"", false, "no digit"},
      {"- -", false, "separators only"},
      {"\xd9\xa1\xd9\xa2\xd9\xa3", false, "non-ASCII digits are not digits"},
      {"00000000000000000000000000000000000000000", false, "a long run stops early"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(luhn_valid(c.text), c.valid) << c.why << ": " << c.text;
    EXPECT_EQ(validate_match(c.text, RuleValidator::Luhn), c.valid) << c.why;
  }
}

TEST(SsnTest, Table) {
  // Each rejected nine-digit row breaks a single rule, so no other rule can hide its loss. In the
  // ten-digit row the first nine digits are valid, so the extra digit must be noticed, not
  // dropped.
  const Case cases[] = {
      {"123-45-6789", true, "an ordinary number"},
      {"123 45 6789", true, "spaces as separators"},
      {"123456789", true, "no separators"},
      {"899-45-6789", true, "area 899 is the highest allowed"},
      {"001-01-0001", true, "smallest non-zero parts"},
      {"000-45-6789", false, "area zeros"},
      {"666-45-6789", false, "area 666"},
      {"900-45-6789", false, "area 900 and above"},
      {"999-45-6789", false, "area 999"},
      {"123-00-6789", false, "group zeros"},
      {"123-45-0000", false, "serial zeros"},
      {"123-45-678", false, "eight digits"},
      {"123-45-67890", false, "ten digits"},
      {"", false, "no digit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ssn_valid(c.text), c.valid) << c.why << ": " << c.text;
    EXPECT_EQ(validate_match(c.text, RuleValidator::Ssn), c.valid) << c.why;
  }
}

TEST(ValidateMatchTest, NonePassesEverything) {
  // The digit checks both refuse an empty text, so this passes only if None runs neither.
  EXPECT_TRUE(validate_match("", RuleValidator::None));
  EXPECT_TRUE(validate_match("not a number", RuleValidator::None));
}

}  // namespace
}  // namespace zelm::vault

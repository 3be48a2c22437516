// wire/testing/parse_or_die.h: JSON literals in unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/json/json.h"

namespace zelm::wire::testing {

// `text` read as JSON; a text that does not read fails the current test and
// gives null.
inline json::Value parse_or_die(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().message());
  return value ? std::move(*value) : json::Value();
}

}  // namespace zelm::wire::testing

/*
 * Tests the log filter through its public interface: which level and target pairs a directive text
 * lets through, what max_level() reports, and the exact message for malformed text. The two larger
 * tests run tables of cases, where each row carries a reason that is printed when it fails. A new
 * rule usually needs just a new row.
 */
#include "base/log/filter.h"

#include <gtest/gtest.h>

namespace zelm::log {
namespace {

// Each row parses its own filter and asks it a single question, so rows don't affect one another.
// Pairs of rows fix both sides of a rule: the child "zelm_hub::auth::jwt" is covered, while
// "zelm_hub::authz" is not.
TEST(Filter, DecidesPerTarget) {
  struct Case {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool enabled;
    const char* why;
  };
  const Case cases[] = {
      {"info", Level::Info, "a", true, "bare level applies to all"},
      {"info", Level::Debug, "a", false, "more verbose than the level"},
      {"info", Level::Error, "a", true, "less verbose than the level"},
      {"INFO", Level::Info, "a", true, "level names ignore case"},
      {"warn,zelm_hub::auth=debug", Level::Debug, "zelm_hub::auth", true, "target directive"},
      {"warn,zelm_hub::auth=debug", Level::Debug, "zelm_hub::auth::jwt", true, "child target"},
      {"warn,zelm_hub::auth=debug", Level::Info, "zelm_hub::authz", false, "not a child"},
      {"warn,zelm_hub::auth=debug", Level::Info, "zelm_hub", false, "parent keeps default"},
      {"zelm_hub=info,zelm_hub::auth=error", Level::Info, "zelm_hub::auth", false,
       "longest target wins"},
      {"zelm_hub::auth=error,zelm_hub=info", Level::Info, "zelm_hub::auth", false,
       "longest target wins whatever the order"},
      {"zelm_hub=info,zelm_hub::auth=error", Level::Info, "zelm_hub::ingress", true,
       "shorter target still applies to others"},
      {"a=info,a=trace", Level::Trace, "a", true, "later directive for the same target wins"},
      {"zelm_hub::auth=debug", Level::Error, "zelm_hub::ingress", false,
       "no bare level: unnamed targets are off"},
      {"zelm_hub", Level::Trace, "zelm_hub::x", true, "target alone enables every level"},
      {"off", Level::Error, "a", false, "off disables everything"},
      {"info,a=off", Level::Error, "a", false, "off for one target"},
      {"trace,info", Level::Debug, "a", false, "last bare level wins"},
      {" debug , a = error ,", Level::Debug, "b", true, "spaces and trailing comma"},
      {"", Level::Error, "a", false, "empty filter writes nothing"},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.directives);
    // Must stop the test here, since the next line dereferences the result. The streamed message,
    // with its call to error(), is evaluated only on failure, when an error exists.
    ASSERT_TRUE(filter.has_value()) << c.why << ": " << filter.error().message;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.why;
  }
}

// The maximum has to include target directives as well as the default: "warn,a=trace" gives Trace
// though other targets stop at Warn.
TEST(Filter, MaxLevelCoversEveryDirective) {
  EXPECT_EQ(Filter::parse("warn,a=trace")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("warn")->max_level(), Level::Warn);
  // Compared as a number, because 0 means off and has no Level enumerator.
  EXPECT_EQ(static_cast<int>(Filter::parse("off")->max_level()), 0);
  // Covers the constructor that takes a level, which sets the maximum without parsing.
  EXPECT_EQ(Filter(Level::Debug).max_level(), Level::Debug);
}

// Compares whole messages, so a change of wording in Filter::parse must be matched here. Rows with
// a bad target quote the directive, and rows with a bad level quote the word too.
TEST(Filter, RefusesMalformedDirectives) {
  struct Case {
    std::string_view directives;
    std::string_view message;
    const char* why;
  };
  const Case cases[] = {
      {"a=loud", "invalid log level \"loud\" in directive \"a=loud\"", "unknown level"},
      {"a=", "invalid log level \"\" in directive \"a=\"", "missing level"},
      {"a=info=debug", "invalid log level \"info=debug\" in directive \"a=info=debug\"",
       "two equals signs"},
      {"=info", "invalid target in log filter directive \"=info\"", "empty target"},
      {"info,a b=info", "invalid target in log filter directive \"a b=info\"", "space in target"},
      {"[span]=info", "invalid target in log filter directive \"[span]=info\"",
       "span filters are not supported"},
      {"verbose!", "invalid target in log filter directive \"verbose!\"", "neither level nor target"},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.directives);
    // Stops before error() is read, which would be undefined on a result that holds a filter.
    ASSERT_FALSE(filter.has_value()) << c.why;
    EXPECT_EQ(filter.error().message, c.message) << c.why;
  }
}

TEST(Level, Names) {
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

}  // namespace
}  // namespace zelm::log

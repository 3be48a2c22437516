/*
 * Checks how error chains render: no cause, one, several, multi-line text and two-digit numbers,
 * plus the `fail` shorthand.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace zelm {
namespace {

TEST(ErrorTest, ReportWithoutCauses) {
  EXPECT_EQ(Error("--config is required when no subcommand is given").report(),
            "Error: --config is required when no subcommand is given");
}

TEST(ErrorTest, ReportWithOneCauseIsIndentedByFour) {
  Error e = Error("No such file or directory").context("open keystore");
  EXPECT_EQ(e.report(), "Error: open keystore\n\nCaused by:\n    No such file or directory");
}

TEST(ErrorTest, ReportNumbersTwoOrMoreCauses) {
  // Each call wraps what came before, so the last context becomes the message and the first error
  // ends up as the last cause.
  Error e = Error("Permission denied").context("open audit store").context("start audit chain");
  EXPECT_EQ(e.report(),
            "Error: start audit chain\n\nCaused by:\n"
            "    0: open audit store\n"
            "    1: Permission denied");
}

TEST(ErrorTest, MultiLineCauseContinuesUnderItsText) {
  Error single = Error("line one\nline two").context("parse");
  EXPECT_EQ(single.report(), "Error: parse\n\nCaused by:\n    line one\n    line two");
  // The two-line cause continues after 7 spaces when numbered, against 4 for the lone cause above.
  Error numbered = Error("inner").context("a\nb").context("top");
  EXPECT_EQ(numbered.report(), "Error: top\n\nCaused by:\n    0: a\n       b\n    1: inner");
}

TEST(ErrorTest, NumbersWiderThanOneDigitStayRightAligned) {
  Error e("c0");
  // `caused_by` can be called only on an rvalue, hence the move and reassignment on each pass.
  for (int i = 1; i <= 11; ++i) e = std::move(e).caused_by("c" + std::to_string(i));
  // Turns c0 from message into first cause, so labels match indexes: twelve causes, 0 to 11.
  e = std::move(e).context("top");
  std::string report = e.report();
  EXPECT_NE(report.find("\n    0: c0\n"), std::string::npos);
  EXPECT_NE(report.find("\n   10: c10\n"), std::string::npos);
  EXPECT_NE(report.find("\n   11: c11"), std::string::npos);
}

TEST(ErrorTest, OneLineJoinsOutermostFirst) {
  Error e = Error("bad signature").context("verify bundle");
  EXPECT_EQ(e.one_line(), "verify bundle: bad signature");
}

TEST(ErrorTest, FailBuildsAnUnexpected) {
  Result<int> r = fail("nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "nope");
}

}  // namespace
}  // namespace zelm

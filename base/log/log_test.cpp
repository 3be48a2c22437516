/*
 * Checks the logger mainly by comparing whole output lines, byte for byte, with expected strings.
 * Fixture tests build a Logger over a capturing sink and a manual clock, so timestamps are fixed
 * and admitted events can be read back from the sink. Tests of the free functions swap their
 * logger in as the process-wide one and must put the previous one back before theirs is destroyed.
 * The tests outside the fixture cover the once-only install(), format parsing and the NO_COLOR
 * variable.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/log/capture_sink.h"

namespace zelm::log {
namespace {

using std::chrono::microseconds;

// 2026-12-15T19:43:46.123456Z
constexpr std::int64_t kStartMicros = 1797363826123456;

// Loggers are locals of the test bodies, so they are gone before clock_, which they only borrow.
class LogTest : public ::testing::Test {
 protected:
  LogTest() : clock_(time::WallTime{microseconds(kStartMicros)}) {}

  // The default filter admits trace, so nothing is dropped unless a test asks for it. value()
  // throws when the filter did not parse, so a mistyped filter fails the test.
  std::unique_ptr<Logger> make(Format format, std::string_view filter = "trace",
                               bool colour = false) {
    auto sink = std::make_unique<CaptureSink>();
    // The pointer has to be taken before std::move empties `sink`. The logger then owns the sink,
    // so sink_ is valid only while that logger lives, and a second make() would redirect it.
    sink_ = sink.get();
    return std::make_unique<Logger>(Filter::parse(filter).value(), LoggerOptions{format, colour},
                                    std::move(sink), clock_);
  }

  time::ManualClock clock_;
  CaptureSink* sink_ = nullptr;
};

TEST_F(LogTest, JsonLineHoldsTimestampLevelTargetAndFields) {
  auto logger = make(Format::Json);
  // The array is named because Event holds only a span over it, and the elements must live until
  // log() returns.
  const Field fields[] = {{"bind", "127.0.0.1:9090"}, {"max_body_bytes", std::uint64_t{67108864}}};
  logger->log(Event{Level::Info, "zelm_hub::ingress", "admin listener up", fields});
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_EQ(sink_->lines()[0],
            "{\"timestamp\":\"2026-12-15T19:43:46.123456Z\",\"level\":\"INFO\","
            "\"fields\":{\"message\":\"admin listener up\","
            "\"bind\":\"127.0.0.1:9090\",\"max_body_bytes\":67108864},\"target\":\"zelm_hub::ingress\"}\n");
}

TEST_F(LogTest, JsonFieldKinds) {
  auto logger = make(Format::Json);
  std::string owned = "owned";
  // Covers each FieldValue kind. 13.0 must keep its ".0" so that a float stays recognisable as
  // one, and -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through
  // floating point would change its last digit.
  const Field fields[] = {{"s", owned},       {"i", -3},        {"u", 7u},
                          {"f", 1.5},         {"whole", 13.0},  {"t", true},
                          {"n", false},       {"big", std::int64_t{-9007199254740993}}};
  logger->log(Event{Level::Warn, "t", "m", fields});
  EXPECT_EQ(sink_->lines()[0],
            "{\"timestamp\":\"2026-12-15T19:43:46.123456Z\",\"level\":\"WARN\","
            "\"fields\":{\"message\":\"m\",\"s\":\"owned\",\"i\":-3,\"u\":7,\"f\":1.5,"
            "\"whole\":13.0,\"t\":true,\"n\":false,\"big\":-9007199254740993},\"target\":\"t\"}\n");
}

TEST_F(LogTest, JsonEscapesAndRepairsText) {
  auto logger = make(Format::Json);
  // The byte 0xff never occurs in valid UTF-8, so it must come out as the three bytes ef bf bd,
  // which encode U+FFFD.
  const Field fields[] = {{"path", "a\"b\\c\n"}, {"bad", "x\xff"}};
  logger->log(Event{Level::Error, "t", "line1\nline2\t\x01", fields});
  EXPECT_EQ(sink_->lines()[0],
            "{\"timestamp\":\"2026-12-15T19:43:46.123456Z\",\"level\":\"ERROR\","
            "\"fields\":{\"message\":\"line1\\nline2\\t\\u0001\",\"path\":\"a\\\"b\\\\c\\n\","
            "\"bad\":\"x\xef\xbf\xbd\"},\"target\":\"t\"}\n");
}

TEST_F(LogTest, JsonSpan) {
  auto logger = make(Format::Json);
  const Span span("infer", {{"connector", "c1"}, {"run_id", "-"}});
  logger->log(Event{Level::Info, "zelm_hub::pipeline", "dispatch", {}, &span});
  EXPECT_EQ(sink_->lines()[0],
            "{\"timestamp\":\"2026-12-15T19:43:46.123456Z\",\"level\":\"INFO\","
            "\"fields\":{\"message\":\"dispatch\"},\"target\":\"zelm_hub::pipeline\","
            "\"span\":{\"name\":\"infer\",\"connector\":\"c1\",\"run_id\":\"-\"}}\n");
}

TEST_F(LogTest, SpanKeepsItsOwnCopyOfValues) {
  auto logger = make(Format::Text);
  std::unique_ptr<Span> span;
  {
    std::string temporary = "conn-from-request";
    // `temporary` dies at the closing brace, before the span is used, so a span that kept the
    // borrowed view would print freed memory. Fields is spelled out because make_unique cannot
    // deduce a type from a bare braced list.
    span = std::make_unique<Span>("infer", Fields{{"connector", temporary}});
  }
  logger->log(Event{Level::Info, "t", "m", {}, span.get()});
  EXPECT_EQ(sink_->lines()[0],
            "2026-12-15T19:43:46.123456Z  INFO infer{connector=\"conn-from-request\"}: t: m\n");
}

TEST_F(LogTest, TextLine) {
  auto logger = make(Format::Text);
  const Field fields[] = {{"dir", "/srv/connectors"}, {"count", 2}, {"ok", true}};
  logger->log(Event{Level::Warn, "zelm_hub", "connectors dir missing; skipping load", fields});
  logger->log(Event{Level::Error, "zelm_hub", "x", {}});
  // One microsecond moves only the third line, from .123456 to .123457, which shows that the clock
  // is read for each event.
  clock_.advance(microseconds(1));
  logger->log(Event{Level::Debug, "zelm_hub", "y", {}});
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "2026-12-15T19:43:46.123456Z  WARN zelm_hub: connectors dir missing; skipping load "
            "dir=\"/srv/connectors\" count=2 ok=true\n");
  // Level names are right-aligned to five columns: ERROR fills them, while WARN above gets a
  // leading space.
  EXPECT_EQ(lines[1], "2026-12-15T19:43:46.123456Z ERROR zelm_hub: x\n");
  EXPECT_EQ(lines[2], "2026-12-15T19:43:46.123457Z DEBUG zelm_hub: y\n");
}

TEST_F(LogTest, TextEscapesControlCharacters) {
  auto logger = make(Format::Text);
  const Field fields[] = {{"v", "a\x1b[31mb"}};
  logger->log(Event{Level::Info, "t", "evil\x1b]0;title\x07\nnext", fields});
  EXPECT_EQ(sink_->lines()[0],
            "2026-12-15T19:43:46.123456Z  INFO t: evil\\x1b]0;title\\x07\\nnext "
            "v=\"a\\u001b[31mb\"\n");
}

TEST_F(LogTest, TextColours) {
  auto logger = make(Format::Text, "trace", /*colour=*/true);
  logger->log(Event{Level::Info, "t", "m", {}});
  // Timestamp and target are dim (code 2) and INFO is green (code 32). Each coloured part is reset
  // before the space that follows it, and the level's padding lies inside the colour.
  EXPECT_EQ(sink_->lines()[0],
            "\x1b[2m2026-12-15T19:43:46.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

TEST_F(LogTest, JsonIgnoresColour) {
  auto logger = make(Format::Json, "trace", /*colour=*/true);
  logger->log(Event{Level::Info, "t", "m", {}});
  EXPECT_EQ(sink_->lines()[0].find('\x1b'), std::string::npos);
}

TEST_F(LogTest, FilterDropsDisabledEvents) {
  // The bare "warn" sets the general level and the second entry lowers the threshold for one
  // target, so Debug passes for zelm_hub::auth but not Info for zelm_hub.
  auto logger = make(Format::Text, "warn,zelm_hub::auth=debug");
  EXPECT_FALSE(logger->enabled(Level::Info, "zelm_hub"));
  EXPECT_TRUE(logger->enabled(Level::Debug, "zelm_hub::auth"));
  EXPECT_FALSE(logger->enabled(Level::Trace, "zelm_hub::auth"));
  logger->log(Event{Level::Info, "zelm_hub", "dropped", {}});
  logger->log(Event{Level::Debug, "zelm_hub::auth", "kept", {}});
  logger->log(Event{Level::Trace, "zelm_hub::auth", "dropped", {}});
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_EQ(sink_->lines()[0], "2026-12-15T19:43:46.123456Z DEBUG zelm_hub::auth: kept\n");
}

TEST_F(LogTest, ConcurrentEventsStayWholeLines) {
  auto logger = make(Format::Json);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads start; the other captures are
    // references, which stay valid because the threads are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Field fields[] = {{"thread", t}, {"i", i}};
        logger->log(Event{Level::Info, "t", "concurrent", fields});
      }
    });
  }
  // Reading after the join guarantees that all 4 * 200 = 800 events have been handed over.
  for (auto& th : threads) th.join();
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // Interleaved writes would break the start or end of some line. The order between threads is not
  // fixed, so it is not checked.
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with("{\"timestamp\":")) << line;
    ASSERT_TRUE(line.ends_with("},\"target\":\"t\"}\n")) << line;
  }
}

TEST_F(LogTest, FreeFunctionsUseTheGlobalLogger) {
  auto logger = make(Format::Text, "info");
  // The logger is only borrowed here, so it must be replaced again before this test's local is
  // destroyed.
  Logger* previous = set_global_for_testing(logger.get());
  info("zelm_hub", "hub identity", {{"hub_id", "hub-0a1b2c3d"}, {"per_instance", false}});
  debug("zelm_hub", "filtered out");
  const Span span("infer", {{"connector", "c"}});
  warn(span, "zelm_hub::pipeline", "slow");
  set_global_for_testing(previous);
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "2026-12-15T19:43:46.123456Z  INFO zelm_hub: hub identity hub_id=\"hub-0a1b2c3d\" "
            "per_instance=false\n");
  EXPECT_EQ(lines[1], "2026-12-15T19:43:46.123456Z  WARN infer{connector=\"c\"}: "
                      "zelm_hub::pipeline: slow\n");
}

TEST_F(LogTest, CurrentSpanIsScopedToItsThreadAndRestored) {
  auto logger = make(Format::Text, "info");
  Logger* previous = set_global_for_testing(logger.get());
  const Span outer("infer", {{"connector", "a"}});
  const Span inner("infer", {{"connector", "b"}});
  // A span without fields still prints its braces, as admin{}.
  const Span explicit_span("admin", {});
  {
    CurrentSpanScope scope(&outer);
    info("t", "outer");
    {
      CurrentSpanScope nested(&inner);
      info("t", "inner");
      info(explicit_span, "t", "explicit wins");
    }
    info("t", "outer again");
    // The new thread has no current span even though `outer` is active on the one that started it.
    // Joining at once fixes the position of its line in the expected list.
    std::thread([] { info("t", "other thread"); }).join();
  }
  info("t", "none");
  set_global_for_testing(previous);
  const std::vector<std::string> expected = {
      "2026-12-15T19:43:46.123456Z  INFO infer{connector=\"a\"}: t: outer\n",
      "2026-12-15T19:43:46.123456Z  INFO infer{connector=\"b\"}: t: inner\n",
      "2026-12-15T19:43:46.123456Z  INFO admin{}: t: explicit wins\n",
      "2026-12-15T19:43:46.123456Z  INFO infer{connector=\"a\"}: t: outer again\n",
      "2026-12-15T19:43:46.123456Z  INFO t: other thread\n",
      "2026-12-15T19:43:46.123456Z  INFO t: none\n",
  };
  EXPECT_EQ(sink_->lines(), expected);
}

// install() lasts for the whole process, so the other tests swap loggers with
// set_global_for_testing() instead.
TEST(LogInstall, OnlyOnce) {
  // The installed logger lives for the rest of the process, so it uses the
  // system clock rather than a test's clock; "off" keeps it silent.
  auto quiet = [] {
    return std::make_unique<Logger>(Filter::parse("off").value(), LoggerOptions{},
                                    std::make_unique<CaptureSink>(), time::system_clock());
  };
  ASSERT_TRUE(install(quiet()).has_value());
  auto again = install(quiet());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "a process-wide logger is already installed");
}

TEST(LogFormat, ParsesExactly) {
  EXPECT_EQ(parse_format("json").value(), Format::Json);
  EXPECT_EQ(parse_format("text").value(), Format::Text);
  struct Case {
    std::string_view value, message;
  };
  // "JSON" shows that matching is case-sensitive, and the empty value shows that the message
  // quotes its input unchanged.
  const Case cases[] = {
      {"yaml", "unsupported logging.format \"yaml\"; expected \"json\" or \"text\""},
      {"JSON", "unsupported logging.format \"JSON\"; expected \"json\" or \"text\""},
      {"", "unsupported logging.format \"\"; expected \"json\" or \"text\""},
  };
  for (const Case& c : cases) {
    auto got = parse_format(c.value);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(LogColour, NoColorMustBeNonEmptyToDisable) {
  const char* saved = std::getenv("NO_COLOR");
  // The value is copied because changing the environment may invalidate the pointer from getenv().
  // Afterwards `saved` is only tested for null, to tell an unset variable from an empty one.
  std::string saved_value = saved ? saved : "";
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_allowed_by_environment());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_allowed_by_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_allowed_by_environment());
  if (saved) {
    ::setenv("NO_COLOR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

}  // namespace
}  // namespace zelm::log

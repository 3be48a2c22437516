/*
 * Checks the text readers, the install id derivation and the feed's secret and body checks,
 * without a store or a tracker. Most cases are table rows of an input and the whole result
 * expected. Two tests compare instead: the ASCII way of the platform reader with the general one,
 * and a context that keeps its derived id with a fresh context. Expected refusal texts are
 * compared to the byte, line feed included.
 */
#include "hub/observability/install_texts.h"

#include <gtest/gtest.h>

#include "base/text/lower.h"
#include "base/text/printable.h"
#include "hub/observability/install_feed.h"

namespace zelm::installs {
namespace {

// The rows fix precedence as well as shapes: "VERSION=9.9" replaces the leading 1.0, while a
// second bare hex word loses to the first. One literal is split before "BETA" and "Build" because
// B is a hex digit and would otherwise join the escape before it.
TEST(ParseBuildInfo, Table) {
  struct Case {
    std::string text;
    BuildInfo want;
  } cases[] = {
      {"v1.4.2+9f8e7d6", {"1.4.2", "9f8e7d6", "unknown"}},
      {"1.4.0-beta.2 (9f8e7d6c)", {"1.4.0-beta.2", "9f8e7d6c", "beta"}},
      {"2.0.0 Nightly commit=abc12de", {"2.0.0", "abc12de", "nightly"}},
      {"3.1 channel=Preview", {"3.1", "unknown", "preview"}},
      {"3.1-beta channel=", {"3.1-beta", "unknown", ""}},
      {"vvv", {"unknown", "unknown", "unknown"}},
      {"1.2.3 abcdef1 fedcba2", {"1.2.3", "abcdef1", "unknown"}},
      {"1.2.3-rc1", {"1.2.3-rc1", "unknown", "unknown"}},
      {"", {}},
      {" ;\t ", {}},
      {"1.0(abc)) RC", {"1.0", "abc", "rc"}},
      {"1.0;(feature-x) sha=0123", {"1.0", "0123", "unknown"}},
      {"1.0 VERSION=9.9 ch=BETA x=y", {"9.9", "unknown", "beta"}},
      {"1.0 abcdef", {"1.0", "unknown", "unknown"}},
      {"1.0-Alpha+sha", {"1.0-Alpha", "sha", "alpha"}},
      {std::string(50, '7'), {std::string(32, '7'), "unknown", "unknown"}},
      {"1 ch=" + std::string(20, 'x'), {"1", "unknown", std::string(16, 'x')}},
      {"1 sha=" + std::string(50, 'f'), {"1", std::string(40, 'f'), "unknown"}},
      {"1.0\xC2\xA0" "BETA\xE3\x80\x80" "Build=ab\xFF", {"1.0", "ab\xEF\xBF\xBD", "beta"}},
      {"1.0 Commit=x CH=Dev", {"1.0", "x", "dev"}},
      {"2.0-NIGHTLY.3", {"2.0-NIGHTLY.3", "unknown", "nightly"}},
  };
  // The text is printed on failure, as the loop gives no other hint of which row it was.
  for (const Case& c : cases) EXPECT_EQ(parse_build_info(c.text), c.want) << c.text;
}

// The last row is the only one with a byte above 0x7F, so it alone takes the way through
// split_terms; its fourth term is dropped.
TEST(ParsePlatformText, Table) {
  struct Case {
    std::string_view text;
    Platform want;
  } cases[] = {
      {"macOS 14.4 arm64", {"macos", "14.4", "arm64"}},
      {"Linux/6.8/X86_64", {"linux", "6.8", "x86_64"}},
      {"Windows", {"windows", "unknown", "unknown"}},
      {"", {"unknown", "unknown", "unknown"}},
      {"\xC4\xB0OS 1 ARM extra", {"i\xCC\x87os", "1", "arm"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_platform_text(c.text), c.want) << c.text;
}

// ASCII texts take a shorter way than the others; it must give what the
// term splitter and the Unicode lower-casing give.
TEST(ParsePlatformText, AsciiAgreesWithTheTermSplitter) {
  // Longer than the 32 characters a term may have, so that the cut is compared too.
  const std::string long_term(40, 'Q');
  // Runs of separators, control characters inside a term and as a whole term, fewer and more than
  // three terms, and the white space \v and \f.
  const std::string_view texts[] = {
      ",,Mac OS;;14\t arm64 x", "a\x01" "b/C\x7f/D", " / / ", "A,B,C,D,E", "\x01\x02/x86", "One",
      "  Linux  6.8  ", "FreeBSD\v14\fAMD64", long_term,
  };
  for (std::string_view text : texts) {
    const std::vector<std::string> terms = text::split_terms(text);
    // The same steps as the non-ASCII branch of parse_platform_text; a change there has to be made
    // here as well.
    auto term = [&](std::size_t i, bool lower) {
      if (i >= terms.size()) return std::string(kUnknown);
      return lower ? text::to_lower_unicode(terms[i]) : terms[i];
    };
    EXPECT_EQ(parse_platform_text(text), (Platform{term(0, true), term(1, false), term(2, true)})) << text;
  }
}

TEST(InstallIdFor, HeaderOrDerived) {
  // Without a user agent the hashed text still ends in the line feed: "key:alice\n".
  InstallContext ctx;
  auto [id, source] = install_id_for(ctx, "key:alice");
  EXPECT_EQ(source, InstallIdSource::Derived);
  EXPECT_EQ(id.size(), 16U);
  // SHA-256("key:alice\n") starts with these 8 bytes.
  EXPECT_EQ(id, "af9c2bc09694a418");
  // The context already keeps an id at this point, so this also shows that the kept one is not
  // reused.
  ctx.user_agent = "app/1.0";
  EXPECT_NE(install_id_for(ctx, "key:alice").first, id) << "the user agent counts";
  EXPECT_EQ(install_id_for(ctx, "key:alice").first, install_id_for(ctx, "key:alice").first);
  // The client's own id goes first, although a derived one is still kept in the context.
  ctx.install_id = "inst-0001";
  EXPECT_EQ(install_id_for(ctx, "key:alice"), std::pair(std::string("inst-0001"), InstallIdSource::Header));
}

// A context keeps the id it derived; asked again with another principal, or
// after its user agent changed, it answers what a fresh context would.
TEST(InstallIdFor, KeptIdFollowsPrincipalAndUserAgent) {
  // Starts with nothing kept, so the id is hashed anew on each call.
  auto fresh = [](std::string_view principal, std::optional<std::string> agent) {
    InstallContext c;
    c.user_agent = std::move(agent);
    return install_id_for(c, principal).first;
  };
  InstallContext ctx;
  ctx.user_agent = "app/1.0";
  // The order matters, because each step meets what the one before left in the context. The
  // repeated first step reuses the kept id. The last two join to 17 bytes each but part at
  // different places (8 + 1 + 8 and 9 + 1 + 7), so a comparison of lengths alone would confuse
  // them.
  struct Step {
    std::string_view principal;
    std::optional<std::string> agent;
  } steps[] = {
      {"key:alice", "app/1.0"}, {"key:alice", "app/1.0"}, {"key:bob", "app/1.0"},  {"key:alice", "app/1.0"},
      {"key:alice", "app/1.1"}, {"key:alice", "xapp/1.1"}, {"key:alice", std::nullopt}, {"", std::nullopt},
      {"key:alic", "eapp/1.1"}, {"key:alice", "app/1.0"},
  };
  for (const Step& step : steps) {
    ctx.user_agent = step.agent;
    EXPECT_EQ(install_id_for(ctx, step.principal).first, fresh(step.principal, step.agent))
        << step.principal << " " << step.agent.value_or("-");
  }
  // Ties the helper to a known digest; the loop alone would pass if both sides were wrong in the
  // same way.
  EXPECT_EQ(fresh("key:alice", std::nullopt), "af9c2bc09694a418");
}

// The ids of 8 and 64 characters pass, those of 7 and 65 do not.
TEST(InstallIds, Validity) {
  EXPECT_TRUE(valid_install_id("abcd.f_-"));
  EXPECT_TRUE(valid_install_id(std::string(64, 'a')));
  EXPECT_FALSE(valid_install_id("abcdefg"));
  EXPECT_FALSE(valid_install_id(std::string(65, 'a')));
  EXPECT_FALSE(valid_install_id("abcd:efgh"));
  EXPECT_FALSE(valid_install_id("abcd efgh"));
  EXPECT_TRUE(visible_text("a\tb ~"));
  EXPECT_FALSE(visible_text("caf\xC3\xA9"));
  EXPECT_FALSE(visible_text("a\x7F"));
}

// Outer white space does not count, but case does. Equal bytes on both sides still fail when the
// header holds one outside the visible range.
TEST(FeedSecret, Matches) {
  EXPECT_TRUE(feed_secret_matches("s3cret", "s3cret"));
  EXPECT_TRUE(feed_secret_matches("  s3cret\t", "s3cret"));
  EXPECT_FALSE(feed_secret_matches("S3CRET", "s3cret"));
  EXPECT_FALSE(feed_secret_matches("s3crett", "s3cret"));
  EXPECT_FALSE(feed_secret_matches("s3cret\xC3\xA9", "s3cret\xC3\xA9")) << "a byte outside 0x20-0x7E: missing";
  EXPECT_FALSE(feed_secret_matches(std::nullopt, "s3cret"));
}

TEST(FeedBody, Table) {
  struct Case {
    std::string body;
    unsigned status;  // 0: accepted
    // For a refusal the whole body; for an accepted row the text of the report's last_source.
    std::string text;
  } cases[] = {
      {"", 400, "invalid body: EOF while parsing a value at line 1 column 0\n"},
      {"nope", 400, "invalid body: expected ident at line 1 column 2\n"},
      {R"({"build":"1"})", 400, "invalid body: missing field `install_id` at line 1 column 12\n"},
      {R"({"install_id":"abcdefgh","install_id":"abcdefgh"})", 400,
       "invalid body: duplicate field `install_id` at line 1 column 37\n"},
      {R"({"install_id":"abcdefgh","build":null})", 400,
       "invalid body: invalid type: null, expected a string at line 1 column 37\n"},
      {R"({"install_id":"abcdefgh"} x)", 400, "invalid body: trailing characters at line 1 column 27\n"},
      {R"({"install_id":"abcdefg"})", 400, "install_id must be 8-64 chars of [A-Za-z0-9._-]\n"},
      {R"({"install_id":"abcd/efgh"})", 400, "install_id must be 8-64 chars of [A-Za-z0-9._-]\n"},
      {R"({"install_id":"   "})", 400, "install_id must be 8-64 chars of [A-Za-z0-9._-]\n"},
      {R"({"install_id":"abcdefgh","source":"Bug-Report"})", 400, "source must be update-check or bug-report\n"},
      {R"({"install_id":"abcdefgh","source":null,"extra":1})", 0, "update-check"},
      {R"({"install_id":" abcdefgh ","source":"  "})", 0, "update-check"},
      {R"(["abcdefgh","1.0","linux"])", 0, "update-check"},
      {R"(["abcdefgh","1.0","linux","bug-report"])", 0, "bug-report"},
      {R"([])", 400, "invalid body: invalid length 0, expected struct FeedBody with 4 elements at line 1 column 1\n"},
      {std::string(R"({"install_id":"abcdefgh","pad":")") + std::string(1024 - 34, 'x') + "\"}", 0, "update-check"},
      {std::string(R"({"install_id":"abcdefgh","pad":")") + std::string(1025 - 34, 'x') + "\"}", 413,
       "body too large\n"},
  };
  // The two padded rows sit on either side of kFeedBodyLimit: the text around the padding is 34
  // bytes, so 990 x make 1024 bytes and 991 make 1025.
  for (const Case& c : cases) {
    auto got = read_feed_body(c.body);
    if (c.status == 0) {
      // The message is built only when the assertion fails, which is the one case in which
      // got.error() may be read.
      ASSERT_TRUE(got) << c.body << ": " << got.error().body;
      // One row sends the id with spaces around it, so this also checks the trimming.
      EXPECT_EQ(got->install_id, "abcdefgh");
      EXPECT_EQ(activity_source_text(got->last_source), c.text) << c.body;
      EXPECT_EQ(got->install_id_source, InstallIdSource::Header);
      EXPECT_TRUE(got->principal.empty());
    } else {
      // An ASSERT ends the test, so the rows after a failing one are not run; the lines below
      // could not read an error that is not there.
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().status, c.status) << c.body;
      EXPECT_EQ(got.error().body, c.text) << c.body;
    }
  }
  // The array form with build and platform texts: both arrive split into fields, as
  // parse_build_info and parse_platform_text split them.
  auto parsed = read_feed_body(R"(["abcdefgh","2.0.0 nightly","macOS 14 arm64"])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->app_version, "2.0.0");
  EXPECT_EQ(parsed->channel, "nightly");
  EXPECT_EQ(parsed->platform, (Platform{"macos", "14", "arm64"}));
}

}  // namespace
}  // namespace zelm::installs

/*
 * Checks the round trip of a JSON text through decode_strings(), which replaces escaped string
 * contents by their values, and write_back(), which applies substitutions to that decoded text and
 * makes JSON of it again. The spans tie the two together by mapping decoded ranges to document
 * bytes. The first tests cover when there is nothing to decode, what escapes become and how lone
 * surrogates are handled; the last two cover which strings are escaped anew and which keep their
 * bytes.
 */
#include "base/json/decoded_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace zelm::json {
namespace {

TEST(DecodedStrings, NoCopyWithoutEscapesOrOutsideJson) {
  // The first two have no backslash and the third does not open with a brace or bracket, so they
  // are turned away before any scan. The others are scanned but yield no span, which also gives
  // nullopt.
  const std::string_view plain[] = {
      R"({"prompt":"4111 1111 1111 1111"})",
      R"(   )",
      R"(pii: \u0034111 1111 1111 1111)",    // not a JSON document: nobody decodes it
      R"({"a":"\q"})",                       // bad escape: stays as written
      R"({"a":"\ud8zz"})",                   // bad hex digits
      R"({"a":"\u00)",                       // unterminated
  };
  for (std::string_view doc : plain) EXPECT_FALSE(decode_strings(doc).has_value()) << doc;
}

TEST(DecodedStrings, DecodesEveryEscapedString) {
  struct Case {
    std::string_view doc;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"p":"pii: \u0034111"})", R"({"p":"pii: 4111"})"},
      {R"(  [ "alice\u0040example.com", "x" ])", R"(  [ "alice@example.com", "x" ])"},
      {R"({"k\u002d1":"a\/b","n":1,"q":"say \"hi\""})", R"({"k-1":"a/b","n":1,"q":"say "hi""})"},
      {R"({"e":"\u00e9\ud83d\ude00\n"})", "{\"e\":\"\xc3\xa9\xf0\x9f\x98\x80\n\"}"},
      {R"({"bad":"\q","good":"\u0041"})", R"({"bad":"\q","good":"A"})"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_strings(c.doc);
    ASSERT_TRUE(decoded.has_value()) << c.doc;
    EXPECT_EQ(decoded->text, c.text) << c.doc;
    for (const DecodedSpan& s : decoded->spans) {
      auto raw = parse("\"" + std::string(c.doc.substr(s.raw_begin, s.raw_end - s.raw_begin)) + "\"");
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(raw->as_string(), decoded->text.substr(s.view_begin, s.view_end - s.view_begin));
    }
  }
}

// A lone surrogate must not hide the rest of its literal from a match:
// lenient readers decode it to U+FFFD and read on.
TEST(DecodedStrings, LoneSurrogatesDecodeToReplacementAndTheRestDecodes) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view doc;
    std::string text;
    std::string_view what;
  };
  const Case cases[] = {
      {R"({"p":"lone \ud800 then \u0034111"})", "{\"p\":\"lone " + fffd + " then 4111\"}", "high alone"},
      {R"({"p":"\udfff alice\u0040example.com"})", "{\"p\":\"" + fffd + " alice@example.com\"}", "low alone"},
      {R"({"p":"\ud800\u0020secret"})", "{\"p\":\"" + fffd + " secret\"}", "high before a plain escape"},
      {R"({"p":"\ud800\ud800\udc00"})", "{\"p\":\"" + fffd + "\xf0\x90\x80\x80\"}", "high, then a pair"},
      {R"({"p":"\udc00\ud800"})", "{\"p\":\"" + fffd + fffd + "\"}", "pair in the wrong order"},
      {R"({"p":"x\ud800"})", "{\"p\":\"x" + fffd + "\"}", "high at the end"},
      {R"({"p":"\ud800\u12"})", "{\"p\":\"" + fffd + "\\u12\"}", "high before a short escape"},
      {R"({"p":"\q \u0034"})", "{\"p\":\"\\q 4\"}", "bad escape beside a good one"},
      {"{\"p\":\"\xff\\u0034\"}", "{\"p\":\"\xff" "4\"}", "invalid UTF-8 beside an escape"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_strings(c.doc);
    ASSERT_TRUE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded->text, c.text) << c.what;
    // A literal gives one span however many escapes it has, even if some stay as written.
    ASSERT_EQ(decoded->spans.size(), 1u) << c.what;
  }
}

TEST(DecodedStrings, WriteBackEscapesChangedStringsAndKeepsTheRest) {
  // `a` and `b` hold escapes and get spans; `c` has none and is copied as plain text.
  const std::string doc = R"({"a":"x\u0034111y","b":"\u00e9\/","c":"plain 4111"})";
  auto decoded = decode_strings(doc);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->text, "{\"a\":\"x4111y\",\"b\":\"\xc3\xa9/\",\"c\":\"plain 4111\"}");
  struct Case {
    std::vector<std::string_view> values;  // replaced by "<T>"
    std::string_view json;
  };
  const Case cases[] = {
      {{}, doc},
      {{"4111y"}, R"({"a":"x<T>","b":"\u00e9\/","c":"plain 4111"})"},
      {{"4111y", "4111\""}, R"({"a":"x<T>","b":"\u00e9\/","c":"plain <T>})"},
      // A span across a quote: the strings it only borders keep their bytes.
      {{"x4111y\",\"b"}, R"({"a":"<T>":"\u00e9\/","c":"plain 4111"})"},
  };
  for (const Case& c : cases) {
    std::vector<Substitution> subs;
    // Searching on from the end of the last match keeps the substitutions ascending and disjoint,
    // as write_back() requires.
    std::size_t from = 0;
    for (std::string_view v : c.values) {
      std::size_t at = decoded->text.find(v, from);
      ASSERT_NE(at, std::string::npos) << v;
      subs.push_back({.begin = at, .end = at + v.size(), .text = "<T>"});
      from = at + v.size();
    }
    EXPECT_EQ(write_back(doc, *decoded, subs), c.json);
  }
}

TEST(DecodedStrings, WriteBackEscapesWhatTheValueNeeds) {
  const std::string doc = R"({"q":"say \"4111\"\n\u0001"})";
  auto decoded = decode_strings(doc);
  ASSERT_TRUE(decoded.has_value());
  std::size_t at = decoded->text.find("4111");
  // The range [11, 15) lies inside the string's only span, so the parts before and after it are
  // escaped separately: the quotes, the line break and the control character must all become
  // escapes again.
  Substitution sub{.begin = at, .end = at + 4, .text = "<T>"};
  std::string out = write_back(doc, *decoded, std::span(&sub, 1));
  EXPECT_EQ(out, R"({"q":"say \"<T>\"\n\u0001"})");
  auto reparsed = parse(out);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ((*reparsed)["q"].as_string(), "say \"<T>\"\n\x01");
}

}  // namespace
}  // namespace zelm::json

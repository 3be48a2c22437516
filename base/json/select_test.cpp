// The selective reader against the strict reader: a table of awkward texts,
// then generated documents and byte-level mutations of them, each compared
// through internal::compare_readers (same acceptance, same fault, same
// answers at every level).
#include "base/json/select.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json/internal/select_check.h"

namespace zelm::json {
namespace {

using internal::compare_readers;

// Runs both JSON readers over the same bytes and expects compare_readers() to answer an empty
// string, its sign that they agree; other text in that string is printed with the failing input.
// The fixed table built here feeds three tests: whole, cut at each length, and mutated. Generator
// writes documents that are well formed apart from possible repeated keys, and mutate() bends them
// to reach the error paths. Seeds are constants, so a failure repeats on the same standard
// library. The last two tests check RawValue and RawStats against answers written by hand.
const std::vector<std::string>& tricky_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "", " ", "\n", "null", " true ", "false", "nul", "tru", "nulx", "0", "-0", "-", "01", "1.", "1.e5", ".5",
        "1e", "1e+", "1E-3", "-1.5e300", "1e309", "-1e309", "1e-400", "0.000e999999", "0e999999999999", "1e400",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "123456789012345678901", "9223372036854775807", "1 2", "[1,]", "[,1]", "[1 2]", "[", "]", "[[]]",
        "{}", "{ }", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{1:2}", "{\"a\":1}}", "{,}",
        "{\"a\":1,\"a\":2}", "{\"a\":1,\"\\u0061\":2}", "{\"\\u0061\":1,\"a\":2}", "{\"a\\nb\":1,\"a\\u000ab\":2}",
        "{\"a\":{\"a\":1},\"b\":{\"a\":2,\"a\":3}}", "{\"x\":[{\"k\":1,\"k\":1}]}", "{\"a\":1,\"b\":{\"a\":1}}",
        "\"abc\"", "\"a\\\"b\"", "\"\\u00e9\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"",
        "\"\\ud83d\\u0041\"", "\"\\ud83d\\", "\"\\u12\"", "\"\\u12g4\"", "\"\\x\"", "\"\\", "\"abc", "\"a\tb\"",
        "\"a\x01\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC3\\n\"", "\"\xE2\x82\"", "\"\xFF\"", "\"\xED\xA0\x80\"",
        "\"\xF0\x9F\x98\x80\"", "\"\xC0\xAF\"", "\"\xF4\x90\x80\x80\"", "\"ab\xC3\xA9\\u00e9\xC3\"",
        "{\"model\":\"fake-model\",\"messages\":[{\"role\":\"user\",\"content\":\"Say hello.\"}],\"max_tokens\":16}",
        "{\"model\":\"m\",\"stream\":true}", "{\"stream\":\"true\"}", "{\"mo\\u0064el\":\"x\\ny\"}",
        "{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2.0,\"input_tokens\":-1}}",
        "\xEF\xBB\xBF{}", "{}\x00", "{} x", "[1]\n\n ", "{\"a\":nul}", "{\"a\":truex}", "[tru]", "[-]", "[1e5x]",
        "{\"a\" : [ 1 , { \"b\" : null } ] , \"c\" : \"d\" }", "[\"\\/\\b\\f\\n\\r\\t\\\\\"]",
        "{\"a\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00e9aaaaaaaaaaaaaaaa\xC3\xA9" "aaaaaaaa\"}",
        "{\"\":1}", "{\"\":1,\"\":2}", "[\"\\u0000\"]", "{\"a\\u0000\":1,\"a\":2}",
    };
    // Depth at and around the bound, in both container kinds.
    for (std::size_t d : {kMaxDepth - 2, kMaxDepth - 1, kMaxDepth, kMaxDepth + 1}) {
      // The first text is balanced brackets d deep; the object form below nests d objects around a
      // 0. Depths run from two under kMaxDepth to one over it.
      t.push_back(std::string(d, '[') + std::string(d, ']'));
      std::string objects;
      for (std::size_t i = 0; i < d; ++i) objects += "{\"k\":";
      objects += "0";
      objects += std::string(d, '}');
      t.push_back(objects);
      // Openings alone: the text ends while d arrays are still open, so the depth error and the
      // end-of-text error compete around the bound.
      t.push_back(std::string(d, '['));
    }
    // Objects past the linear duplicate check, with and without a repeat.
    for (int n : {23, 24, 25, 60}) {
      // The loop writes n members and the lines after it add one more, so n = 23 gives 24 members
      // and n = 24 gives 25, the two sides of the reader's limit for a key index.
      for (bool repeat : {false, true}) {
        for (bool escaped : {false, true}) {
          std::string o = "{";
          for (int i = 0; i < n; ++i) o += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
          o += escaped ? "\"\\u006b" : "\"k";
          o += repeat ? "3\":0}" : "x\":0}";
          t.push_back(o);
        }
      }
    }
    return t;
  }();
  return texts;
}

TEST(SelectTest, AgreesWithParseOnTrickyTexts) {
  for (const std::string& text : tricky_texts()) EXPECT_EQ(compare_readers(text), "") << text;
}

TEST(SelectTest, AgreesWithParseOnEveryPrefix) {
  for (const std::string& text : tricky_texts()) {
    // n stops one short of the full size because the test above covers the whole text. Each prefix
    // is a view into the longer text, so the byte after its end is the text's next byte and not a
    // terminator.
    for (std::size_t n = 0; n < text.size(); ++n) {
      EXPECT_EQ(compare_readers(std::string_view(text).substr(0, n)), "") << text.substr(0, n);
    }
  }
}

// A random document built from pieces that exercise the reader's branches.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  // A number from 0 to n - 1, both ends included. REQUIRES: n is at least 1, since n - 1 would
  // wrap for 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static const char* kSpace[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    // Three of the seven entries are empty, so about three gaps in seven get no white space. The
    // count passed to pick() must follow the table.
    out += kSpace[pick(7)];
  }

  void string(std::string& out) {
    static const char* kPieces[] = {"a", "model", "stream", "usage", "\\n", "\\\"", "\\\\", "\\u0061", "\\u00e9",
                                    "\\ud83d\\ude00", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "/",
                                    "\\/", "0123456789abcdef", "k"};
    out += '"';
    std::size_t n = pick(5);
    for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(18)];
    out += '"';
  }

  // Picks number texts at the edges of the integer kinds, such as the largest unsigned 64-bit
  // value and the one after it, next to plain integers, fractions and exponents.
  void number(std::string& out) {
    static const char* kNumbers[] = {"0", "-0", "1", "-1", "42", "3.25", "-2.5e-3", "1E10", "18446744073709551615",
                                     "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
                                     "1e308", "2.2250738585072014e-308", "0.1", "100000000000000000000000"};
    out += kNumbers[pick(16)];
  }

  void value(std::string& out, int depth) {
    // Choices 0 to 3 are scalars and 4 to 6 are containers. Past depth 4 only scalars can be
    // drawn, which ends the recursion: containers sit at depths 0 to 4, so at most five are
    // nested.
    std::size_t k = pick(depth > 4 ? 4 : 7);
    switch (k) {
      case 0: string(out); break;
      case 1: number(out); break;
      case 2: out += pick(2) ? "true" : "false"; break;
      case 3: out += "null"; break;
      case 4:
      case 5: {
        out += '{';
        std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          // Keys are not checked against earlier ones, so an object may repeat a key and both
          // readers must then refuse it alike.
          string(out);
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out += '}';
        break;
      }
      default: {
        out += '[';
        std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out += ']';
        break;
      }
    }
  }

  // Shared by all the draws, so each document depends on those made before it; adding a draw
  // changes the documents that follow.
  std::mt19937 rng_;
};

// Works on its own copy and makes one to three edits, each on the result of the one before. An
// edit may change nothing, so the answer can equal the input.
std::string mutate(std::string text, std::mt19937& rng) {
  static const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '0', '-', 'e', '.', 'u', 'n', 't',
                                '\x01', '\x80', '\xC3', '\xFF', '\n'};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t edits = 1 + pick(3);
  for (std::size_t e = 0; e < edits; ++e) {
    // at may equal the size: that is a valid place to insert, while erase and overwrite must skip
    // it and the cut leaves the text whole. On an empty text only an insertion has an effect.
    std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
    switch (pick(4)) {
      case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), kBytes[pick(sizeof kBytes)]); break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      case 2:
        if (at < text.size()) text[at] = kBytes[pick(sizeof kBytes)];
        break;
      default: text.resize(at); break;
    }
  }
  return text;
}

TEST(SelectTest, AgreesWithParseOnGeneratedAndMutatedTexts) {
  Generator gen(20261216);
  // A separate engine from the generator's, so changing the number of mutations leaves the
  // generated documents as they are.
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string doc = gen.document();
    ASSERT_EQ(compare_readers(doc), "") << doc;
    // Agreement alone would also hold if every document were refused; the count makes sure that
    // well-formed texts are really being compared.
    accepted += parse(doc).has_value() ? 1 : 0;
    for (int m = 0; m < 4; ++m) {
      std::string bent = mutate(doc, rng);
      ASSERT_EQ(compare_readers(bent), "") << bent;
    }
  }
  // Generated documents may repeat a key; most must still be well formed.
  EXPECT_GT(accepted, 2000);
  for (const std::string& text : tricky_texts()) {
    for (int m = 0; m < 50; ++m) {
      std::string bent = mutate(text, rng);
      ASSERT_EQ(compare_readers(bent), "") << bent;
    }
  }
}

TEST(SelectTest, FindsTopLevelMembersAndViewsPlainStrings) {
  // In a raw literal the \n in "esc" stays a backslash and an n, so the reader sees an escape. The
  // line break between members is ordinary white space. body is a named string because raw only
  // borrows its bytes.
  const std::string body = R"({"model":"fake-model","messages":[{"role":"user","content":"Say hello."}],"stream":true,
    "esc":"a\nb","n":16})";
  auto raw = read_raw(body);
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->is_object());
  auto model = raw->find("model");
  ASSERT_TRUE(model.has_value());
  ASSERT_TRUE(model->plain_string().has_value());
  EXPECT_EQ(*model->plain_string(), "fake-model");
  // The view points into the text itself: nothing was copied.
  EXPECT_GE(model->plain_string()->data(), body.data());
  EXPECT_LT(model->plain_string()->data(), body.data() + body.size());
  EXPECT_EQ(raw->find("stream")->if_bool(), std::optional<bool>(true));
  // A string with an escape has no plain view, since its bytes differ from its text; string() on
  // the next line decodes it.
  EXPECT_FALSE(raw->find("esc")->plain_string().has_value());
  EXPECT_EQ(raw->find("esc")->string(), "a\nb");
  EXPECT_EQ(raw->find("n")->as_u64(), std::optional<std::uint64_t>(16));
  EXPECT_FALSE(raw->find("content").has_value()) << "only top-level members are found";
  EXPECT_EQ(raw->find("messages")->text(), R"([{"role":"user","content":"Say hello."}])");
  // A default RawValue is null, so a lookup in it finds nothing instead of failing.
  EXPECT_FALSE(RawValue().find("x").has_value());
  EXPECT_TRUE(RawValue().value().is_null());
}

TEST(SelectTest, CountsDecodedStringValueBytes) {
  RawStats stats;
  ASSERT_TRUE(read_raw(R"({"key":"ab","k2":["\u00e9","\ud83d\ude00"],"n":"\n"})", &stats).has_value());
  EXPECT_EQ(stats.string_value_bytes, 2u + 2u + 4u + 1u);
}

}  // namespace
}  // namespace zelm::json

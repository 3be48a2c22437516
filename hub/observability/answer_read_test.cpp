// One read of a whole answer body shared by its three readers (the token
// counts, the prompt-cache counts and the performance figures) gives the
// figures each reader gives when it parses the body itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "hub/observability/perf.h"
#include "hub/observability/usage.h"

namespace zelm {
namespace {

using Pair = std::pair<std::uint64_t, std::uint64_t>;
using OptPair = std::optional<Pair>;
using OptU = std::optional<std::uint64_t>;

// Compares exactly, with no tolerance for the rates, so both ways of parsing must do the same
// arithmetic on the same numbers. A figure added to CallMetrics needs a line here too, or a
// difference in it goes unseen. `why` is printed with a failure to name the body at hand.
void expect_same_metrics(const perf::CallMetrics& a, const perf::CallMetrics& b, const std::string& why) {
  EXPECT_EQ(a.input_tokens, b.input_tokens) << why;
  EXPECT_EQ(a.output_tokens, b.output_tokens) << why;
  EXPECT_EQ(a.decode_tps, b.decode_tps) << why;
  EXPECT_EQ(a.prompt_tps, b.prompt_tps) << why;
  EXPECT_EQ(a.ttft_ms, b.ttft_ms) << why;
  EXPECT_EQ(a.ctx_len, b.ctx_len) << why;
  EXPECT_EQ(a.rtf, b.rtf) << why;
}

// Pads `object` (which ends in "}") with a string member so that the whole
// text is `size` bytes.
std::string padded(std::string object, std::size_t size) {
  // Drops the closing "}" so that a member can be appended. The appended text opens with a comma,
  // so `object` must already hold at least one member.
  object.pop_back();
  object += R"(,"pad":")";
  // The 2 leaves room for the closing quote and brace. Padding adds at least 9 bytes, so `size`
  // must be no less than the object's length plus 9, or the unsigned subtraction wraps round. A
  // 30-byte object padded to 100 stands at 37 here and gets 61 'x'.
  object += std::string(size - object.size() - 2, 'x');
  object += "\"}";
  return object;
}

// One body with the figures expected of each reader, written out separately because the readers
// differ on some bodies. An empty optional means that the reader finds nothing. The rows fill the
// members by position, so their order matters.
struct Case {
  std::string body;
  OptPair tokens;        // the usage row's counts
  OptPair cache;         // prompt-cache counts
  OptU perf_input;       // the performance record's tokens (facts carry none)
  OptU perf_output;
  const char* why;
};

TEST(AnswerRead, SharedReadGivesTheFiguresOfEachReader) {
  const std::size_t limit = usage::kCacheTokenBodyLimit;
  const std::string chat = R"({"id":"c1","choices":[{"message":{"content":"hi"}}],)"
                           R"("usage":{"prompt_tokens":12,"completion_tokens":11,"total_tokens":23}})";
  const std::string messages = R"({"id":"m1","content":[{"type":"text","text":"hi"}],)"
                               R"("usage":{"input_tokens":9,"output_tokens":4,)"
                               R"("cache_read_input_tokens":7,"cache_creation_input_tokens":3}})";
  // The size rows fix the bound as inclusive: a body of exactly `limit` bytes is read, one of
  // limit + 1 is not. Blanks count for the usage readers but not for perf, so chat followed by
  // `limit` spaces gives them nothing while perf still finds 12 and 11.
  const Case cases[] = {
      {chat, Pair{12, 11}, std::nullopt, 12, 11, "chat dialect"},
      {messages, Pair{9, 4}, Pair{7, 3}, std::nullopt, std::nullopt, "messages dialect: perf reads prompt_tokens only"},
      {R"({"usage":{"input_tokens":5,"prompt_tokens":7,"output_tokens":2,"completion_tokens":3}})", Pair{5, 2},
       std::nullopt, 7, 3, "both dialects: input_tokens first for the row, prompt_tokens for perf"},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":1.5}})", Pair{3, 0}, std::nullopt, std::nullopt,
       std::nullopt, "fractional output: row counts 0, perf gives up"},
      {R"({"usage":{"input_tokens":"3"}})", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "input count of the wrong type"},
      {chat + "\n", Pair{12, 11}, std::nullopt, 12, 11, "a trailing line feed"},
      {"\r\n\t " + chat + " \r\n", Pair{12, 11}, std::nullopt, 12, 11, "blank lines around"},
      {"{\n  \"usage\": {\"prompt_tokens\": 2, \"completion_tokens\": 1}\n}", Pair{2, 1}, std::nullopt,
       std::nullopt, std::nullopt, "pretty-printed: perf reads line by line and finds no object"},
      {"{\"a\":1}\n{\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}", std::nullopt, std::nullopt, 4, 2,
       "object lines: not one object, perf reads the last line"},
      {"data: {\"usage\":{\"prompt_tokens\":6,\"completion_tokens\":5}}\n\ndata: [DONE]\n", std::nullopt,
       std::nullopt, 6, 5, "an event stream's text"},
      {R"({"model":"x","prompt_eval_count":8,"eval_count":16,"eval_duration":2000000000,"prompt_eval_duration":1000000000})",
       std::nullopt, std::nullopt, 8, 16, "timing object"},
      {"hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "not JSON"},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "empty"},
      {R"([{"usage":{"prompt_tokens":1}}])", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "an array"},
      {R"({"usage":{"prompt_tokens":1})", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "cut short"},
      {"\f" + chat, std::nullopt, std::nullopt, 12, 11, "form feed: not JSON blank, but trimmed from a line"},
      {padded(chat, limit + 1), std::nullopt, std::nullopt, std::nullopt, std::nullopt, "oversize"},
      {padded(messages, limit), Pair{9, 4}, Pair{7, 3}, std::nullopt, std::nullopt, "at the bound"},
      {chat + std::string(limit, ' '), std::nullopt, std::nullopt, 12, 11,
       "oversize by blanks: perf reads the trimmed line"},
      {std::string(limit, '\n') + chat, std::nullopt, std::nullopt, 12, 11, "oversize by blank lines"},
      {R"({"text":"hi","duration":2.0,"usage":{"prompt_tokens":1}})", OptPair{Pair{1, 0}}, std::nullopt, 1,
       std::nullopt, "speech answer"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because some bodies are longer than `limit`. An empty body is fine, as
    // substr may start at the end of a string.
    const std::string why = std::string(c.why) + ": " + c.body.substr(0, 60);
    // Made from the very string that the facts below refer to, since a read counts only for the
    // bytes it was made from.
    const usage::AnswerRead read = usage::read_answer(c.body);

    // Both forms are held against the written figures and not merely against each other, so a
    // mistake common to both still fails.
    EXPECT_EQ(usage::token_counts(c.body), c.tokens) << why;
    EXPECT_EQ(usage::token_counts(read), c.tokens) << why;
    EXPECT_EQ(usage::cache_token_counts(c.body), c.cache) << why;
    EXPECT_EQ(usage::cache_token_counts(read), c.cache) << why;

    perf::CallFacts own{.response_body = c.body, .latency_ms = 1000};
    // The two facts differ in response_read alone, so a difference in the metrics can only come
    // from the shared read. It is held by pointer, so `read` has to outlive the parse.
    perf::CallFacts shared = own;
    shared.response_read = &read;
    const perf::CallMetrics by_itself = perf::parse_backend_timings(own);
    // Only the token counts have written figures; the rest are checked just for being equal both
    // ways.
    EXPECT_EQ(by_itself.input_tokens, c.perf_input) << why;
    EXPECT_EQ(by_itself.output_tokens, c.perf_output) << why;
    expect_same_metrics(perf::parse_backend_timings(shared), by_itself, why);
  }
}

TEST(AnswerRead, SpeechAndTimingFiguresAreTheSame) {
  // Figures here come from durations and segment ends instead of a usage object. The last body is
  // two object lines with the timings on the second, so the text as a whole is not one object.
  const std::string bodies[] = {
      R"({"text":"hi","duration":2.0})",
      R"({"text":"hi","segments":[{"end":1.5},{"end":4.0}]})",
      R"({"eval_count":10,"eval_duration":500000000,"load_duration":3000000,"prompt_eval_duration":7000000})",
      "{\"done\":false}\n{\"eval_count\":10,\"eval_duration\":500000000,\"total_duration\":1}\n",
  };
  for (const std::string& body : bodies) {
    const usage::AnswerRead read = usage::read_answer(body);
    perf::CallFacts own{.decode_ms = 250, .response_body = body, .latency_ms = 1000};
    perf::CallFacts shared = own;
    shared.response_read = &read;
    const perf::CallMetrics a = perf::parse_backend_timings(own);
    expect_same_metrics(perf::parse_backend_timings(shared), a, body);
    // Keeps the comparison from passing emptily: two results without figures would also be equal,
    // so each body must yield at least one of these.
    EXPECT_TRUE(a.rtf || a.decode_tps) << body;
  }
}

TEST(AnswerRead, AReadOfOtherBytesIsIgnored) {
  const std::string body = R"({"usage":{"prompt_tokens":3,"completion_tokens":2}})";
  const std::string copy = body;  // same text, other bytes
  // The counts of 99 occur nowhere in `body`, so they would show in the checks below if this read
  // were used.
  const usage::AnswerRead other = usage::read_answer(R"({"usage":{"input_tokens":99,"prompt_tokens":99}})");
  const usage::AnswerRead of_copy = usage::read_answer(copy);
  // Equal text is not enough: a read is matched by where its bytes lie, not by what they say.
  EXPECT_FALSE(of_copy.reads(body));
  EXPECT_TRUE(of_copy.reads(copy));

  perf::CallFacts facts{.response_body = body};
  facts.response_read = &other;
  const perf::CallMetrics m = perf::parse_backend_timings(facts);
  // The 3 and 2 are the body's own counts, so the foreign read was passed over and the body parsed
  // instead.
  EXPECT_EQ(m.input_tokens, OptU(3));
  EXPECT_EQ(m.output_tokens, OptU(2));

  // A read of these very bytes is taken as given: the body is not parsed again.
  static const std::string kOtherText = R"({"usage":{"prompt_tokens":99}})";
  // Pairs the bytes of `body` with an object from another text, a mismatch that reveals which of
  // the two supplies the figures. kOtherText is static, so it outlives the object read from it.
  usage::AnswerRead given{.body = body, .object = *json::read_raw(kOtherText)};
  facts.response_read = &given;
  // A result of 3 would mean that `body` had been parsed again.
  EXPECT_EQ(perf::parse_backend_timings(facts).input_tokens, OptU(99));
  // The object has no output count, which the usage row takes as 0 once an input count is found.
  EXPECT_EQ(usage::token_counts(given), OptPair(Pair{99, 0}));
}

}  // namespace
}  // namespace zelm

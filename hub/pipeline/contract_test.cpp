/*
 * Pins down the behaviour of the contract helpers that records and metrics depend on: which bodies
 * yield a model, sharing of one body read, alias choice, stage arithmetic, error texts and
 * statuses, and request numbering. Most cases sit at an edge, such as a body of exactly the size
 * limit or a character split by the cut. The tests call the functions directly, without running a
 * pipeline.
 */
#include "hub/pipeline/contract.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelm::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(Contract, PeekModel) {
  struct Case {
    std::string body;
    std::optional<std::string> model;
    const char* why;
  } cases[] = {
      {R"({"model":"m1","x":1})", "m1", "top-level string"},
      {" \n\t{\"model\":\"m2\"}", "m2", "leading white space"},
      {R"({"model":7})", std::nullopt, "a number is no model"},
      {R"({"x":{"model":"inner"}})", std::nullopt, "only the top level counts"},
      {R"(["model"])", std::nullopt, "not an object"},
      {R"({"model":"m1")", std::nullopt, "parse error"},
      {"", std::nullopt, "empty body"},
      {R"({"model":"m1","model":"m2"})", std::nullopt, "a duplicate key is a parse error"},
  };
  // The reason is printed on failure, since the loop gives every case the same source line.
  for (const auto& c : cases) EXPECT_EQ(peek_model(c.body), c.model) << c.why;

  // The padding alone fills the limit, so the keys and quotes around it push the body over.
  std::string big = R"({"model":"m","pad":")" + std::string(kPeekLimit, 'a') + R"("})";
  EXPECT_EQ(peek_model(big), std::nullopt) << "over 2 MiB";
  std::string exact = R"({"model":"m","pad":")";
  // The 2 leaves room for the closing quote and brace, which brings the total to exactly
  // kPeekLimit.
  exact += std::string(kPeekLimit - exact.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kPeekLimit);
  EXPECT_EQ(peek_model(exact), "m") << "exactly 2 MiB is read";
  std::string over = exact;
  // Inserted inside the padding string, before its closing quote and brace, so the body stays
  // valid JSON and only its size can cause the refusal.
  over.insert(over.size() - 2, "a");
  EXPECT_EQ(peek_model(over), std::nullopt) << "2 MiB + 1";
}

TEST(Contract, BodyFieldsParseOnceAndShare) {
  BodyFields fields(make_bytes(R"({"model":"m","stream":true})"));
  // Copied before anything is read, so the equal pointers below show that a later read is shared
  // rather than copied along.
  BodyFields copy = fields;
  EXPECT_EQ(fields.model(), "m");
  EXPECT_TRUE(copy.stream());
  // Compares addresses, not contents: two separate parses with equal results would fail here.
  EXPECT_EQ(fields.read(), copy.read()) << "copies share one read";
  EXPECT_FALSE(BodyFields(make_bytes(R"({"stream":"true"})")).stream()) << "a string is not the flag";
  EXPECT_FALSE(BodyFields(make_bytes("not json")).stream());
  EXPECT_EQ(BodyFields().read(), nullptr);
}

TEST(Contract, ResolveConnectorAlias) {
  // "fast" leads to the connector under test and "other" to a different one, which separates being
  // an alias at all from being an alias of this connector.
  registry::AliasMap aliases{{"fast", "a"}, {"other", "b"}};
  EXPECT_EQ(resolve_connector_alias(aliases, "fast", "a", std::nullopt), "fast") << "called under an alias";
  EXPECT_EQ(resolve_connector_alias(aliases, "a", "a", std::string("fast")), "fast")
      << "body model is an alias of this connector";
  EXPECT_EQ(resolve_connector_alias(aliases, "a", "a", std::string("other")), std::nullopt)
      << "alias of another connector";
  EXPECT_EQ(resolve_connector_alias(aliases, "a", "a", std::string("m")), std::nullopt);
  EXPECT_EQ(resolve_connector_alias(aliases, "a", "a", std::nullopt), std::nullopt);
}

TEST(Contract, MarkStage) {
  auto t0 = time::MonotonicTime{} + 10s;
  StageTimings timings = start_timings(t0);
  metrics::HubMetrics m;
  // 1.5 ms, so the expected mark of 1 shows that the fraction is dropped and not rounded up.
  mark_stage(timings, &m, metrics::PipelineStage::Auth, kMarkAuth, t0 + 1500us);
  mark_stage(timings, &m, metrics::PipelineStage::Policy, kMarkPolicy, t0 + 1ms);  // earlier than last
  // The previous mark moved back to 1 ms, so the stage lasts 3000.999999 - 1 = 2999.999999 ms, cut
  // to 2999. The null metrics pointer shows that marks are kept without metrics.
  mark_stage(timings, nullptr, metrics::PipelineStage::Qos, kMarkQos, t0 + 3s + 999999ns);
  ASSERT_EQ(timings.marks.size(), 3u);
  EXPECT_EQ(timings.marks[0], (audit::StageLatency{"auth", 1}));
  EXPECT_EQ(timings.marks[1], (audit::StageLatency{"policy", 0})) << "a clock that went back gives 0";
  EXPECT_EQ(timings.marks[2], (audit::StageLatency{"qos", 2999})) << "from the previous mark, whole milliseconds cut";
  std::string text = m.render();
  EXPECT_NE(text.find("zelm_pipeline_stage_duration_seconds_count{stage=\"Auth\"} 1"), std::string::npos) << text;
  // A sum of 0 shows that the backward step was observed as zero seconds rather than as a negative
  // duration.
  EXPECT_NE(text.find("zelm_pipeline_stage_duration_seconds_sum{stage=\"Policy\"} 0"), std::string::npos) << text;
}

TEST(Contract, MarkTexts) {
  using S = metrics::PipelineStage;
  const std::pair<S, std::string_view> rows[] = {
      {S::Auth, "auth"},          {S::Policy, "policy"},         {S::ContentPolicy, "content_policy"},
      {S::Qos, "qos"},            {S::VaultTier1, "vault_tier1"}, {S::VaultTier2, "vault_tier2"},
      {S::Dispatch, "dispatch"},  {S::Audit, "audit"},
  };
  for (auto [stage, text] : rows) EXPECT_EQ(mark_text(stage), text);
}

// One row per error alternative, so a status table whose rows were swapped fails here even though
// its length still matches.
TEST(Contract, RecordedTextsAndStatuses) {
  struct Case {
    PipelineError error;
    std::string text;
    std::uint16_t status;
  } cases[] = {
      {Unauthorized{}, "unauthorized", 401},
      {Forbidden{}, "forbidden", 403},
      {ContentDenied{}, "content_denied", 403},
      {Throttled{{1, 0}}, "throttled", 429},
      {VaultBlocked{{"ssn"}, 1, std::nullopt}, "vault_blocked", 422},
      {Unavailable{"down"}, "error: down", 500},
      {Internal{"boom"}, "error: boom", 500},
      {BadRequest{"bad json"}, "bad_request: bad json", 400},
      {ContextOverflow{"m", 101, 100}, "context_overflow: est 101 > limit 100", 413},
      {BadGateway{"upstream returned 401"}, "error: upstream returned 401", 502},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recorded_text(c.error), c.text);
    EXPECT_EQ(recorded_status(c.error), c.status) << c.text;
  }
}

TEST(Contract, RecordedTextCutsOnACharacterBoundary) {
  // 239 ASCII bytes then a 2-byte character: byte 240 falls inside it.
  std::string reason(239, 'x');
  reason += "\xC3\xA9tail";
  // Keeping byte 240 would leave half a character, so the cut steps back to 239 bytes. The prefix
  // is not counted.
  EXPECT_EQ(recorded_text(BadRequest{reason}), "bad_request: " + std::string(239, 'x'));
  std::string exact(240, 'y');
  // With single-byte characters all 240 bytes stay and only the "z" is dropped.
  EXPECT_EQ(recorded_text(Unavailable{exact + "z"}), "error: " + exact);
}

TEST(Contract, DebugForms) {
  EXPECT_EQ(debug_string(ContextOverflow{"m", 5, 4}),
            "ContextOverflow { model: \"m\", estimated_tokens: 5, limit_tokens: 4 }");
  EXPECT_EQ(debug_string(VaultBlocked{{"a", "b"}, 2, std::string("x")}),
            "VaultBlocked { rules: [\"a\", \"b\"], matches: 2, masked_body: Some(\"x\") }");
  // Half a second is 500000000 ns, printed with all nine digits.
  EXPECT_EQ(debug_string(Throttled{{1, 500000000}}), "Throttled { retry_after: 1.500000000s }");
  EXPECT_EQ(debug_string(Unauthorized{}), "Unauthorized");
  EXPECT_EQ(display_text(Unavailable{"x"}), "unavailable: x");
}

// Compares numbers with each other and not with fixed values, because the counter is shared by the
// whole process and other tests may have drawn from it.
TEST(Contract, RequestCounterIncreases) {
  std::uint64_t a = next_request_number();
  std::uint64_t b = next_request_number();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  audit::RequestId id = next_pipeline_request_id();
  EXPECT_EQ(id.high, 0u);
  // The id takes the third number in a row, which shows that both functions use one counter.
  EXPECT_EQ(id.low, b + 1);
}

}  // namespace
}  // namespace zelm::pipeline

/*
 * Checks the judgement of upstream failures from error text to chain step. A table drives each
 * text through the parser, the label, the class and the step, so a row shows the whole path at
 * once. A second test checks the step for each failure class directly, without any text.
 */
#include "hub/upstream/fallback.h"

#include <gtest/gtest.h>

namespace zelm::pipeline::fallback {
namespace {

using F = UpstreamFailure;

TEST(FallbackJudge, TableOfUpstreamErrorTexts) {
  // The fields follow the order of the calls: text in, then the expected status, label, class and
  // step. In "returned  404" a second space follows the marker, so no digit is counted and there
  // is no status. "returned 302" does parse as 302, but lies outside the 4xx and 5xx ranges and so
  // ends as "unknown" and Internal.
  struct Case {
    std::string_view text;
    std::optional<unsigned> status;
    std::string_view label;
    UpstreamFailure failure;
    ChainStep step;
  } cases[] = {
      {"proxy connector a upstream returned 429 Too Many Requests: slow", 429, "429", F::Throttled, ChainStep::Next},
      {"proxy connector a upstream returned 503 Service Unavailable: down", 503, "503", F::Unavailable,
       ChainStep::Next},
      {"proxy connector a upstream returned 401 Unauthorized: bad key", 401, "4xx", F::CredentialRefused,
       ChainStep::Next},
      {"proxy connector a upstream returned 403 Forbidden: ", 403, "4xx", F::CredentialRefused, ChainStep::Next},
      {"proxy connector a upstream returned 404 Not Found: nope", 404, "4xx", F::BadRequest, ChainStep::Stop},
      {"proxy connector a upstream returned 400 Bad Request: {}", 400, "4xx", F::BadRequest, ChainStep::Stop},
      {"proxy connector a upstream returned 422 Unprocessable Entity: x", 422, "4xx", F::BadRequest,
       ChainStep::Stop},
      {"proxy connector a upstream returned 500 Internal Server Error: x", 500, "5xx", F::Internal, ChainStep::Next},
      {"proxy connector a upstream returned 599 <unknown status code>: x", 599, "5xx", F::Internal,
       ChainStep::Next},
      {"returned 429", 429, "429", F::Throttled, ChainStep::Next},
      {"returned 1000 x", std::nullopt, "unknown", F::Internal, ChainStep::Next},
      {"returned 42 x", std::nullopt, "unknown", F::Internal, ChainStep::Next},
      {"returned ", std::nullopt, "unknown", F::Internal, ChainStep::Next},
      {"returned  404", std::nullopt, "unknown", F::Internal, ChainStep::Next},
      {"connector a timed out after 120s", std::nullopt, "unknown", F::Internal, ChainStep::Next},
      {"proxy connector a upstream send to http://x: connect", std::nullopt, "unknown", F::Internal,
       ChainStep::Next},
      {"returned 302 Found: moved", 302, "unknown", F::Internal, ChainStep::Next},
      {"returned 100 Continue", 100, "unknown", F::Internal, ChainStep::Next},
      // Only the first marker counts, even when the body names another status.
      {"upstream returned 500 Internal Server Error: upstream returned 404", 500, "5xx", F::Internal,
       ChainStep::Next},
      {"RETURNED 404", std::nullopt, "unknown", F::Internal, ChainStep::Next},
  };
  for (const auto& c : cases) {
    // The parsed status, not the expected one, feeds the later checks, so one parsing error can
    // fail several lines; the streamed text names the row.
    const auto status = upstream_status(c.text);
    EXPECT_EQ(status, c.status) << c.text;
    EXPECT_EQ(status_label(status), c.label) << c.text;
    EXPECT_EQ(classify(status), c.failure) << c.text;
    EXPECT_EQ(step_after(classify(status)), c.step) << c.text;
  }
}

TEST(FallbackJudge, OnlyBadRequestStopsTheChain) {
  EXPECT_EQ(step_after(F::BadRequest), ChainStep::Stop);
  // Together with BadRequest above, these four cover the whole enum; a new class has to be added
  // here by hand.
  for (auto f : {F::Throttled, F::Unavailable, F::CredentialRefused, F::Internal}) {
    EXPECT_EQ(step_after(f), ChainStep::Next);
  }
}

}  // namespace
}  // namespace zelm::pipeline::fallback

/*
 * Turns the error text of a failed upstream call into an optional status number, then maps that
 * number to a metric label and, separately, to a failure class from which the chain's next step
 * follows.
 */
#include "hub/upstream/fallback.h"

namespace zelm::pipeline::fallback {
namespace {

constexpr std::string_view kMarker = "returned ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<unsigned> upstream_status(std::string_view error_text) {
  const auto at = error_text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = error_text.substr(at + kMarker.size());
  // Counts up to four digits so that a longer number is told apart from a status: "1000" gives 4
  // and is rejected, where a limit of three would read 100.
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 4 && is_digit(rest[digits])) ++digits;
  if (digits != 3) return std::nullopt;
  return static_cast<unsigned>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
}

std::string_view status_label(std::optional<unsigned> status) {
  if (!status) return "unknown";
  // The exact codes come before the ranges, which would otherwise swallow 429 and 503.
  if (*status == 429) return "429";
  if (*status == 503) return "503";
  if (*status >= 400 && *status <= 499) return "4xx";
  if (*status >= 500 && *status <= 599) return "5xx";
  return "unknown";
}

UpstreamFailure classify(std::optional<unsigned> status) {
  if (!status) return UpstreamFailure::Internal;
  if (*status == 429) return UpstreamFailure::Throttled;
  if (*status == 503) return UpstreamFailure::Unavailable;
  if (*status == 401 || *status == 403) return UpstreamFailure::CredentialRefused;
  if (*status >= 400 && *status <= 499) return UpstreamFailure::BadRequest;
  return UpstreamFailure::Internal;
}

ChainStep step_after(UpstreamFailure failure) {
  return failure == UpstreamFailure::BadRequest ? ChainStep::Stop : ChainStep::Next;
}

}  // namespace zelm::pipeline::fallback

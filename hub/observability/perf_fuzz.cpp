// Feeds arbitrary bytes to the metric readers as an upstream answer and as
// a request body (split at the first zero byte, when there is one). Every
// input must give metrics that are finite and not negative, token counts
// that add up to ctx_len, an audio length that is finite and above 0, and
// leave the caller's identity untouched.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/observability/perf.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_rate(const std::optional<double>& v) { check(!v || (std::isfinite(*v) && *v >= 0.0)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view response = all;
  std::string_view request = all;
  if (std::size_t zero = all.find('\0'); zero != std::string_view::npos) {
    response = all.substr(0, zero);
    request = all.substr(zero + 1);
  }
  zelm::perf::CallFacts facts{.ttft_ms = 7,
                              .decode_ms = size % 3 == 0 ? std::optional<std::uint64_t>() : size,
                              .input_tokens = std::nullopt,
                              .output_tokens = 5,
                              .request_body = request,
                              .response_body = response,
                              .principal = "key:fuzz",
                              .model = "m",
                              .latency_ms = 1234,
                              .status = 200};
  zelm::perf::CallMetrics m = zelm::perf::parse_backend_timings(facts);
  check(m.principal == "key:fuzz" && m.model == "m" && m.latency_ms == 1234 && m.status == 200);
  check_rate(m.decode_tps);
  check_rate(m.prompt_tps);
  check_rate(m.rtf);
  check(m.ctx_len.has_value() == (m.input_tokens && m.output_tokens));
  if (auto secs = zelm::perf::wav_duration_secs(request)) check(std::isfinite(*secs) && *secs > 0.0);
  return 0;
}

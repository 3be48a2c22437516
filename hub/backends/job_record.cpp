/*
 * Turns job records and install requests to and from JSON, and makes and checks the ids that job
 * files are named by. A state passes through one word table in both directions, so a record
 * written by encode_job() reads back through decode_job() to the same state. The percent is
 * derived by refresh_percent() and then stored; neither the encoders nor the decoder work it out
 * again. The functions share no mutable state and report bad input as error text or an empty
 * optional.
 */
#include "hub/backends/job_record.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json/decode.h"

namespace zelm::jobs {

namespace {

// Indexed by the numeric value of JobState, so the order here must match the enum. A new state
// needs its word at the same position.
constexpr std::array<std::string_view, 6> kWords = {"queued", "downloading", "verifying",
                                                    "done",   "failed",      "cancelled"};

// The shortest text that reads back as `f`, with a fraction part.
void append_float(std::string& out, float f) {
  // JSON has no spelling for infinity or NaN, so they become null.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), f);
  std::string_view text(buffer.data(), ec == std::errc{} ? static_cast<std::size_t>(end - buffer.data()) : 0);
  out += text;
  // to_chars writes 99.0F as "99", which becomes "99.0" here. Text such as "12.5" or "1e+20"
  // already reads as a float and stays as it is.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_optional_u64(std::string& out, const std::optional<std::uint64_t>& n) {
  if (n) {
    json::append_integer(out, *n);
  } else {
    out += "null";
  }
}

}  // namespace

std::string_view state_word(JobState state) { return kWords[static_cast<std::size_t>(state)]; }

std::optional<JobState> state_of_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<JobState>(i);
  }
  return std::nullopt;
}

bool in_flight(JobState state) {
  return state == JobState::Queued || state == JobState::Downloading || state == JobState::Verifying;
}

void refresh_percent(Job& job) {
  if (job.state == JobState::Done) {
    job.percent = 100.0F;
  } else if (job.bytes_total && *job.bytes_total > 0) {
    const float ratio = static_cast<float>(job.bytes_done) / static_cast<float>(*job.bytes_total) * 100.0F;
    // The cap keeps 100 for the done state: 50 of 200 bytes gives 25, while 200 of 200 gives 99
    // until the state changes. It also covers bytes_done running past the total.
    job.percent = std::min(ratio, 99.0F);
  } else {
    job.percent = std::nullopt;
  }
}

std::string encode_job(const Job& job) {
  std::string out = "{\"id\":";
  json::append_quoted(out, job.id);
  out += ",\"backend\":";
  json::append_quoted(out, job.backend);
  out += ",\"model\":";
  json::append_quoted(out, job.model);
  out += ",\"state\":";
  json::append_quoted(out, state_word(job.state));
  out += ",\"bytes_done\":";
  json::append_integer(out, job.bytes_done);
  out += ",\"bytes_total\":";
  append_optional_u64(out, job.bytes_total);
  out += ",\"percent\":";
  if (job.percent) {
    append_float(out, *job.percent);
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (job.error) {
    json::append_quoted(out, *job.error);
  } else {
    out += "null";
  }
  if (job.error_kind) {
    out += ",\"error_kind\":";
    json::append_quoted(out, *job.error_kind);
  }
  // Each optional member brings its own leading comma, so leaving one out keeps the object well
  // formed.
  if (job.retryable) out += *job.retryable ? ",\"retryable\":true" : ",\"retryable\":false";
  out += ",\"started_ms\":";
  json::append_integer(out, job.started_ms);
  out += ",\"updated_ms\":";
  json::append_integer(out, job.updated_ms);
  out += job.activate ? ",\"activate\":true}" : ",\"activate\":false}";
  return out;
}

std::expected<Job, std::string> decode_job(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  Job job;
  std::string state;
  json::ObjectReader r(*parsed, "struct Job", json::ObjectReader::Unknown::Ignore);
  r.required("id", job.id);
  r.required("backend", job.backend);
  r.required("model", job.model);
  r.required("state", state);
  r.required("bytes_done", job.bytes_done);
  r.optional("bytes_total", job.bytes_total);
  r.optional("percent", job.percent);
  r.optional("error", job.error);
  r.optional("error_kind", job.error_kind);
  r.optional("retryable", job.retryable);
  r.required("started_ms", job.started_ms);
  r.required("updated_ms", job.updated_ms);
  r.optional("activate", job.activate);
  // The reads above are not checked one by one; their errors come out here, so finish() must run
  // before any of the values is used.
  if (auto done = r.finish(); !done) return std::unexpected(done.error().message());
  auto word = state_of_word(state);
  // The state was read as plain text, so a well-formed record can still fail here on a word
  // outside kWords.
  if (!word) {
    return std::unexpected(json::unknown_variant_text(state, std::span<const std::string_view>(kWords)));
  }
  job.state = *word;
  return job;
}

json::Value job_list_entry(const Job& job) {
  json::Object o;
  // Members are added by hand in alphabetical order; a new one has to go in at its sorted place.
  o.emplace_back("activate", job.activate);
  o.emplace_back("backend", job.backend);
  o.emplace_back("bytes_done", job.bytes_done);
  o.emplace_back("bytes_total", job.bytes_total ? json::Value(*job.bytes_total) : json::Value(nullptr));
  o.emplace_back("error", job.error ? json::Value(*job.error) : json::Value(nullptr));
  if (job.error_kind) o.emplace_back("error_kind", *job.error_kind);
  o.emplace_back("id", job.id);
  o.emplace_back("model", job.model);
  o.emplace_back("percent", job.percent ? json::Value(static_cast<double>(*job.percent)) : json::Value(nullptr));
  if (job.retryable) o.emplace_back("retryable", *job.retryable);
  o.emplace_back("started_ms", job.started_ms);
  o.emplace_back("state", std::string(state_word(job.state)));
  o.emplace_back("updated_ms", job.updated_ms);
  return json::Value(std::move(o));
}

std::expected<ModelInstallReq, std::string> decode_install_req(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  ModelInstallReq req;
  json::ObjectReader r(*parsed, "struct ModelInstallReq", json::ObjectReader::Unknown::Ignore);
  r.required("backend", req.backend);
  r.required("model", req.model);
  // A missing activate keeps the struct's default of true, whereas in a job record it reads as
  // false.
  r.optional("activate", req.activate);
  if (auto done = r.finish(); !done) return std::unexpected(done.error().message());
  return req;
}

std::uint64_t wall_clock_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto secs = static_cast<std::uint64_t>(now.tv_sec);
  // Tested before the multiplication, because unsigned overflow would wrap to a small time without
  // notice.
  if (secs > kMax / 1000) return kMax;
  const std::uint64_t ms = secs * 1000;
  const auto frac = static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  // The comparison subtracts from the maximum so that it can't overflow itself. For example,
  // 1,700,000,000 s and 250,000,000 ns give 1,700,000,000,250.
  return ms > kMax - frac ? kMax : ms + frac;
}

// For example, 255 and 10 give "jff-000a". The time part isn't padded, while the random part is.
std::string job_id(std::uint64_t ms, std::uint16_t random) { return fmt::format("j{:x}-{:04x}", ms, random); }

bool looks_like_job_id(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // Seven is the shortest possible id: "j", one time digit, the dash and four random digits.
  if (text.size() < 7 || text.front() != 'j') return false;
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || dash < 2 || text.size() - dash - 1 != 4) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    // Only the first dash is exempt, so a second one fails the digit test. So do slashes, dots and
    // uppercase letters, which keeps an accepted id to a single file name.
    if (i != dash && !hex(text[i])) return false;
  }
  // Unpadded hex starts with 0 only when the number is 0, so "j0-000a" passes and "j0f-000a"
  // doesn't.
  return dash == 2 || text[1] != '0';
}

}  // namespace zelm::jobs

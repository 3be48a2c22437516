// hub/backends/job_record.h: the record of one model install job, its
// states, its JSON form (the job files and the job answers) and the install
// request body.
//
// JSON form, compact, members in this order: id, backend, model, state,
// bytes_done, bytes_total (null when unknown), percent (null when absent;
// the shortest text that reads back as the same 32-bit float, always with a
// fraction), error (null when absent), error_kind and retryable (left out
// when absent), started_ms, updated_ms, activate.
//
// Reading: id, backend, model, state, bytes_done, started_ms and updated_ms
// are required; a missing activate reads as false; unknown members are
// ignored; a member given twice, or anything but white space after the
// object, is an error.
//
// Threads: pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace zelm::jobs {

enum class JobState : std::uint8_t { Queued, Downloading, Verifying, Done, Failed, Cancelled };

[[nodiscard]] std::string_view state_word(JobState state);
[[nodiscard]] std::optional<JobState> state_of_word(std::string_view word);
// Queued, downloading and verifying are in flight; the rest are terminal.
[[nodiscard]] bool in_flight(JobState state);

struct Job {
  std::string id;
  std::string backend;  // "asr", "tts", "llm"
  std::string model;
  JobState state = JobState::Queued;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::optional<float> percent;
  std::optional<std::string> error;
  std::optional<std::string> error_kind;
  std::optional<bool> retryable;
  std::uint64_t started_ms = 0;
  std::uint64_t updated_ms = 0;
  bool activate = false;
  friend bool operator==(const Job&, const Job&) = default;
};

// 100 when done; else bytes_done / bytes_total × 100 capped at 99 when the
// total is known and above 0; else none. In single precision.
void refresh_percent(Job& job);

[[nodiscard]] std::string encode_job(const Job& job);
// The error is the JSON reader's text.
[[nodiscard]] std::expected<Job, std::string> decode_job(std::string_view text);

// The member of a job listing: the job's members in key order, percent
// widened to a double.
[[nodiscard]] json::Value job_list_entry(const Job& job);

struct ModelInstallReq {
  std::string backend;
  std::string model;
  bool activate = true;
};
[[nodiscard]] std::expected<ModelInstallReq, std::string> decode_install_req(std::string_view text);

// Milliseconds since the Unix epoch by the wall clock: 0 before the epoch,
// saturating.
[[nodiscard]] std::uint64_t wall_clock_ms();

// "j" + `ms` in lowercase hex + "-" + `random` as four lowercase hex digits.
[[nodiscard]] std::string job_id(std::uint64_t ms, std::uint16_t random);
// A text of that shape (what a job file may be named by).
[[nodiscard]] bool looks_like_job_id(std::string_view text);

}  // namespace zelm::jobs

// hub/backends/model_download.h: one model file fetched for an install job,
// resumably.
//
// The bytes go to <dest>.part; a later call continues from its length with
// "Range: bytes=<offset>-". A call makes at most 4 requests: a send error,
// a 429 or 5xx status, or a body that breaks off is retried after 2, 4 and
// 8 s (the back-off unit doubled). 206 to a range appends; any other 2xx
// starts the part file over. A 416 to a range means the part file may be
// whole: it is verified and finished when its digest matches, else it is
// started over from 0. A body longer than the catalogue size fails at
// once and the part file goes; so does a digest that differs. Only a file
// whose SHA-256 matches is renamed over <dest>, which stays untouched
// until then; nothing but a complete, verified file ever appears there.
//
// Redirects (301, 302, 303, 307, 308) are followed to http and https URLs
// only, at most 10 in a row, with the Range header kept.
//
// The body reaches the part file in 1 MiB blocks, written and hashed side
// by side on the table's blocking pool while the next block is read; the
// part file's digest is thus known when the body ends, and the file is
// read back only to verify a 416, or the start of a part file that this
// call did not write before it resumes. Whatever arrived is in the part
// file before the call returns, also at a cancel or a stop.
//
// Progress goes into the job (state downloading, then verifying) once at
// the start of each attempt, once per MiB and once at the end of the body;
// the job file is rewritten for the per-MiB steps at most once a second
// (JobTable::progress).
// A cancel request ends a pending connect, read or back-off at once; the
// job is then marked cancelled ("cancelled — partial download kept for
// resume") and the part file stays. No byte for 60 s fails the attempt.
//
// Threads: runs in the job's task; writing and hashing run on the table's
// blocking pool (in the task itself when the table has none).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "hub/backends/job_table.h"

namespace zelm::jobs {

inline constexpr std::string_view kCancelledKeptPartial = "cancelled \u2014 partial download kept for resume";
inline constexpr unsigned kDownloadAttempts = 4;
inline constexpr std::uint64_t kProgressStep = 1 << 20;

// The waits of a download; tests scale them down.
struct DownloadTimings {
  std::chrono::milliseconds backoff_unit{1000};  // after attempt n: unit × 2^n
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds idle{60'000};
};

struct DownloadTarget {
  std::string url;
  std::string dest;
  std::string sha256;  // 64 lowercase hex digits
  std::optional<std::uint64_t> size;  // the catalogue size: a longer body fails
  std::uint64_t base_bytes = 0;       // done by earlier files of the job
  std::optional<std::uint64_t> job_total;
};

struct DownloadCompleted {};
struct DownloadCancelled {};
// The failure is a text the caller records.
using DownloadOutcome = std::variant<DownloadCompleted, DownloadCancelled, std::string>;

[[nodiscard]] boost::asio::awaitable<DownloadOutcome> download_model_file(JobTable& table, JobHandle& handle,
                                                                          DownloadTarget target,
                                                                          DownloadTimings timings = {});

// The lowercase hex SHA-256 of the whole file; none when it cannot be read.
// Blocks: run it on the blocking pool.
[[nodiscard]] std::optional<std::string> sha256_file_hex(const std::string& path);

// sha256_file_hex on `pool`; the error is why the hashing job itself did
// not finish.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> hash_on_pool(
    runtime::BlockingPool* pool, std::string path);

}  // namespace zelm::jobs

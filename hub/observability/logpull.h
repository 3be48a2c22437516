// hub/observability/logpull.h: reading the hub's own log back.
//
// pull_lines() answers a filtered pull over the compressed rotated files
// and the live file (logstore.h names them): compressed files without a
// stamp in their name first, then by stamp ascending (files whose stamp is
// before `since` are skipped unopened), then the live file; in each, the
// lines that are JSON and pass the filter, in order, until `limit` lines
// are kept. Reading a file ends quietly at a read or decompression error
// or at a line that is not UTF-8; lines longer than kPullLineMax are
// skipped, and the pull stops once the kept bytes reach kPullBytesMax, so
// memory stays bounded whatever the files hold. Only a listing that fails
// or a file that cannot be opened is an error.
//
// tail_lines() answers the last kTailLines lines of the live file that are
// UTF-8 JSON, reading the file backwards, so memory does not grow with the
// file.
//
// Threads: pure over the files; both block on file reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time/clock.h"

namespace zelm::logstore {

inline constexpr std::size_t kPullLineMax = 1024 * 1024;
inline constexpr std::size_t kPullBytesMax = 16 * 1024 * 1024;
inline constexpr std::uint64_t kPullDefaultLimit = 1000;
inline constexpr std::uint64_t kPullMaxLimit = 10000;
inline constexpr std::size_t kTailLines = 200;

// TRACE 0, DEBUG 1, INFO 2, WARN and WARNING 3, ERROR 4, after ASCII upper-
// casing; none for anything else.
[[nodiscard]] std::optional<int> parse_level(std::string_view text);

struct PullFilter {
  std::optional<time::WallTime> since{};
  std::optional<time::WallTime> until{};
  std::optional<int> min_level{};
  std::optional<std::string> target{};  // prefix of "target", bytewise
  std::uint64_t limit = kPullDefaultLimit;
};

// `limit` as the query gives it: 1000 when absent, 1 for 0, at most 10000.
[[nodiscard]] std::uint64_t pull_limit(std::optional<std::uint64_t> limit);

// Whether `line` is one JSON value that passes `filter`: with since/until,
// an object whose "timestamp" is an RFC 3339 string within them (both
// inclusive); with a level, a "level" string naming at least that
// severity; with a target, a "target" string that starts with it.
[[nodiscard]] bool line_matches(std::string_view line, const PullFilter& filter);

// The kept lines, in reading order (see the file comment). Error: the
// listing, an entry or an opening failed.
[[nodiscard]] Result<std::vector<std::string>> pull_lines(const std::string& log_path, const PullFilter& filter);

// The last kTailLines lines of the file at `path` (a carriage return
// before each line feed removed, a final line feed starting no line),
// leaving out those that are not UTF-8 JSON. Error: the file cannot be
// opened or read.
[[nodiscard]] Result<std::vector<std::string>> tail_lines(const std::string& path);

}  // namespace zelm::logstore

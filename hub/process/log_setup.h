// hub/process/log_setup.h: the hub's logging, installed once at start-up.
//
// Format "json": one JSON object per event, appended to `paths.log_file`
// through the log store (hub/observability/logstore.h), which rotates it by
// size; its sweep (age, compression, pruning) is the log-rotation task's.
// The file is opened with O_NOFOLLOW (a symbolic link planted at the path is
// refused, not followed) and created with mode 0600; missing directories on
// its path are created with mode 0700. Format "text": readable lines on
// standard output, coloured when it is a terminal and NO_COLOR holds no non-empty value.
//
// The retention limits of `[logging.retention]` are computed here (in bytes
// and seconds, saturating at the largest 64-bit value) for the log-rotation
// task.
//
// Threads: install_logging() runs once, on the start-up task, before any
// other thread logs through the process-wide logger.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "hub/config/config.h"
#include "hub/observability/logstore.h"

namespace zelm::process {

struct RetentionLimits {
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_age_seconds = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t sweep_interval_seconds = 0;
  friend bool operator==(const RetentionLimits&, const RetentionLimits&) = default;
};

// `retention` converted: MiB to bytes, days to seconds, saturating.
[[nodiscard]] RetentionLimits retention_limits(const config::LoggingRetention& retention);

struct LoggingSetup {
  // The log file and the store that writes it, in json format only.
  std::optional<std::string> log_file;
  std::shared_ptr<logstore::LogStore> log_store;
  RetentionLimits retention;
};

// Parses the filter and the format, opens the log file (json) and installs
// the process-wide logger. Errors:
//   "invalid logging.level: \"<level>\"" (the value in double quotes; cause:
//   the filter's complaint);
//   the format refusal of base/log ("unsupported logging.format ...");
//   "open rotating log file <path>" (cause: the system's text);
//   "install json+file subscriber: <cause>" / "install text subscriber: <cause>".
[[nodiscard]] Result<LoggingSetup> install_logging(const config::Logging& logging, const config::Paths& paths);

// Opens (creating when missing) `path` for appending: mode 0600, no
// symbolic link followed, close-on-exec; missing directories get mode 0700
// (logstore::open_append). Answers the descriptor, which the caller owns.
// Error: "open rotating log file <path>" caused by the system's text.
[[nodiscard]] Result<int> open_log_file(const std::string& path);

}  // namespace zelm::process

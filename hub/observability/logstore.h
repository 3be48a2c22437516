// hub/observability/logstore.h: the hub's own JSON log file, with size and
// age rotation, gzip compression of rotated files and pruning by total size.
//
// One live file, `path`, receives every admitted event as one line through
// write_line() (one write(2) per event, under the store's mutex). A write
// that would push a non-empty live file past max_file_bytes first rotates
// it: the live file is renamed to "<base>.<stamp>" (UTC, YYYYMMDDTHHMMSS),
// or "<base>.<stamp>.<n>" for the first free n of 1..1000 when that name is
// taken ("logstore: more than 1000 rotations in the same second" past
// that), and the path is opened anew. When that reopen fails, the store
// keeps writing to the renamed file and retries the open before later
// events, at most once a second, so no event is lost to it.
//
// The sweep (run by the retention task every sweep interval) rotates a
// non-empty live file opened max_age ago or longer, compresses every
// rotated file into "<name>.gz" through "<name>.gz.tmp" (one gzip member at
// level 6, fsynced, then renamed; the rotated file is then deleted), and
// deletes the oldest compressed files (by modification time) while their
// total size is above max_total_bytes. A rotated file is only a name the
// store itself gives (parse_rotated_name): every other file of the
// directory, whatever its name, is never compressed, pruned or read, so
// that a log kept beside the data cannot take a store file with it. A
// leftover ".gz.tmp" is replaced when its file is compressed again. The live file
// and every file the store creates get mode 0600; no symbolic link at the
// live path is followed.
//
// Threads: every member is safe from any thread. write_line() and rotate()
// take the store's mutex; the compression and pruning steps touch only
// rotated and compressed files and run without it (they block: run them
// where blocking is allowed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"

namespace zelm::logstore {

inline constexpr std::string_view kTarget = "zelm_hub::logstore";
inline constexpr std::string_view kTooManyRotations = "logstore: more than 1000 rotations in the same second";
inline constexpr std::string_view kAgeRotationFailed = "logstore: age-based rotation failed";
inline constexpr std::string_view kGzipFailed = "logstore: gzip_pending failed";
inline constexpr std::string_view kPruneFailed = "logstore: prune_by_total failed";
inline constexpr std::string_view kOpenContext = "open rotating log file ";

struct Limits {
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_age_seconds = 0;
};

// Where the log's files live, derived from the live path: the directory
// part ("." when there is none), the base name ("zelm.log" when the path
// has no final component or it is not UTF-8) and the prefix (base ".").
struct LogNames {
  std::string dir;
  std::string base;
  std::string prefix;
  [[nodiscard]] std::string live() const { return dir + "/" + base; }
};
[[nodiscard]] LogNames log_names(std::string_view path);

// The rotation stamp of `t`: YYYYMMDDTHHMMSS in UTC.
[[nodiscard]] std::string stamp(time::WallTime t);
// The instant a stamp names, or none when `text` is not exactly one (15
// characters, an existing date and time).
[[nodiscard]] std::optional<time::WallTime> parse_stamp(std::string_view text);

// What a name the store gives a rotated file says: "<base>.<stamp>", then
// ".<n>" for a counter of 1..1000 (no leading zero) or nothing, then ".gz"
// once compressed or nothing. Any other name (another file beside the log)
// is none.
struct RotatedName {
  time::WallTime stamp;
  unsigned counter = 0;  // 0: none
  bool compressed = false;
};
[[nodiscard]] std::optional<RotatedName> parse_rotated_name(const LogNames& names, std::string_view name);

// The names in `dir` ("." and ".." left out), in listing order. Error: the
// listing or an entry cannot be read.
[[nodiscard]] Result<std::vector<std::string>> list_directory(const std::string& dir);

// Opens (creating) `path` for appending with mode 0600, without following a
// symbolic link, close-on-exec; missing directories on the way get 0700.
// The descriptor, which the caller owns. Error: "open rotating log file
// <path>" over the system's text.
[[nodiscard]] Result<int> open_append(const std::string& path);

// How the store opens the live file (open_append; tests make it fail).
using FileOpener = std::function<Result<int>(const std::string& path)>;

class LogStore {
 public:
  // Opens the live file; its current length counts toward the size limit
  // and its age counts from now. Error as open_append's.
  [[nodiscard]] static Result<std::shared_ptr<LogStore>> open(std::string path, Limits limits,
                                                              const time::Clock& clock = time::system_clock(),
                                                              FileOpener opener = open_append);
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const Limits& limits() const { return limits_; }

  // Writes one whole line (rotating first when it would pass the size
  // limit). A failed rotation loses this line: the error.
  [[nodiscard]] Result<void> write_line(std::string_view line);
  // Renames the live file away and opens a fresh one.
  [[nodiscard]] Result<void> rotate();

  // The three sweep steps; each answers its first error.
  [[nodiscard]] Result<void> rotate_if_old();
  [[nodiscard]] Result<void> gzip_pending();
  [[nodiscard]] Result<void> prune_by_total();
  // The three steps in order; a failed step is logged at WARN (target
  // kTarget, its message, field error) and the others still run.
  void sweep();

 private:
  LogStore(std::string path, Limits limits, const time::Clock& clock, FileOpener opener, int fd,
           std::uint64_t size);
  Result<void> rotate_locked();
  void retry_reopen_locked();

  const std::string path_;
  const LogNames names_;
  const Limits limits_;
  const time::Clock& clock_;
  const FileOpener opener_;
  std::mutex mutex_;
  int fd_;                                 // GUARDED_BY(mutex_)
  std::uint64_t size_;                     // GUARDED_BY(mutex_)
  time::WallTime opened_at_;               // GUARDED_BY(mutex_)
  bool reopen_pending_ = false;            // GUARDED_BY(mutex_): fd_ is the renamed file
  time::MonotonicTime last_reopen_{};      // GUARDED_BY(mutex_)
};

// The logger's sink over `store`: a line it cannot write is reported on
// standard error and dropped.
[[nodiscard]] std::unique_ptr<log::Sink> make_sink(std::shared_ptr<LogStore> store);

}  // namespace zelm::logstore

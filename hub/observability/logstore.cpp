/*
 * Keeps one append-only log file, turns it over by size and by age, then compresses and prunes the
 * files left behind. An event comes in through the sink, takes the store's mutex in write_line(),
 * has the file rotated first when it would grow past the limit, and is appended whole. Rotation
 * renames the file before it opens a new one, so a failed open leaves a descriptor that still
 * writes and a pending flag that later calls clear by retrying. The sweep rotates by age,
 * compresses, then prunes; the last two steps work from directory listings and take no lock.
 */
#include "hub/observability/logstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/text/utf8.h"

namespace zelm::logstore {
namespace {

namespace chr = std::chrono;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
// Size of both buffers in gzip_file(); zlib takes it as a uInt, so it has to fit one.
constexpr std::size_t kGzipPiece = 64 * 1024;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Takes the error number as a value, so a caller can save errno before a cleanup call overwrites
// it.
Error os_error(std::string what, int errnum) { return Error(std::move(what)).caused_by(fs::os_error_text(errnum)); }

// Stays at the largest value instead of wrapping; a wrapped sum would look small and slip under a
// size limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Owns one descriptor and closes it on each way out of gzip_file(). Copies are ruled out because
// two owners would close the same number twice, the second time perhaps hitting a file opened
// since.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Gives the descriptor up so that the destructor leaves it alone.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Goes on after a short write by dropping the accepted bytes from the front of the view. A failure
// leaves that part in the file, which suits gzip_file(): its temporary file is truncated on the
// next attempt.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("write log file", errno));
    // A zero result for a non-empty buffer is no progress, so it ends the loop as an error instead
    // of spinning.
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends the whole line or none of it: when the file takes only part (a
// full disk, a file size limit), that part is cut off again, so that the
// next line does not run on from a torn one and every reader of the log
// still sees one event per line.
Result<void> append_whole_line(int fd, std::string_view line) {
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Built before fstat() and ftruncate() run, as either may change errno.
    Error error = n < 0 ? os_error("write log file", errno) : Error("failed to write whole buffer");
    struct stat st {};
    // With 6 bytes in the file and 10 of the new line taken, the size is 16 and the cut goes back
    // to 6. This counts on the partial line being the file's last bytes, so nothing else may
    // append between the write and the cut.
    if (written > 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= written) {
      if (::ftruncate(fd, st.st_size - static_cast<off_t>(written)) != 0) {
        error = std::move(error).context(fmt::format("a torn line of {} bytes is left", written));
      }
    }
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> list_directory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(os_error(fmt::format("list log directory {}", dir), errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir() returns null both at the end and on failure; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved because closedir() may overwrite it.
      int errnum = errno;
      ::closedir(d);
      if (errnum != 0) return std::unexpected(os_error(fmt::format("read log directory {}", dir), errnum));
      return names;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

namespace {

bool is_rotated(const LogNames& names, std::string_view name) {
  return text::is_valid_utf8(name) && name != names.base && name.starts_with(names.prefix);
}

// Compresses `from` into `to` as one gzip member at level 6 (no file name),
// through `to` ".tmp", fsynced, then renamed.
Result<void> gzip_file(const std::string& from, const std::string& to) {
  std::string tmp = to + ".tmp";
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return std::unexpected(os_error(fmt::format("open {}", from), errno));
  // O_TRUNC clears whatever an interrupted run left under the temporary name.
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (out.get() < 0) return std::unexpected(os_error(fmt::format("create {}", tmp), errno));
  z_stream z{};
  // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("gzip: init failed");
  // Declared once the init has succeeded, so each later return frees the deflate state.
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::vector<unsigned char> input(kGzipPiece), output(kGzipPiece);
  bool done = false;
  while (!done) {
    ssize_t n = ::read(in.get(), input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(fmt::format("read {}", from), errno));
    // Reading 0 bytes means the end of the input and switches to Z_FINISH, which makes deflate()
    // give out what it held back and write the trailer. An empty file thus still becomes a
    // complete member.
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer means deflate() may have more to give, so it is called again with an
    // empty one; room left over means the input is used up. A repeated call with nothing to do
    // returns Z_BUF_ERROR, which is no failure here.
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return fail("gzip: deflate failed");
      std::size_t have = output.size() - z.avail_out;
      auto wrote = write_all(out.get(), std::string_view(reinterpret_cast<const char*>(output.data()), have));
      if (!wrote) return std::unexpected(std::move(wrote.error()).context(fmt::format("write {}", tmp)));
      done = rc == Z_STREAM_END;
    } while (z.avail_out == 0 && !done);
  }
  // The data has to reach the disk before the rename gives it its final name. Otherwise a crash
  // could leave an incomplete ".gz" whose source gzip_pending() has already deleted.
  if (::fsync(out.get()) != 0) return std::unexpected(os_error(fmt::format("fsync {}", tmp), errno));
  // Closed by hand because close() can report a late write error, which must stop the rename.
  if (::close(out.release()) != 0) return std::unexpected(os_error(fmt::format("close {}", tmp), errno));
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    return std::unexpected(os_error(fmt::format("rename {} to {}", tmp, to), errno));
  }
  return {};
}

}  // namespace

LogNames log_names(std::string_view path) {
  LogNames n;
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  n.dir = fs::parent_path(path);
  // Rotated names are built as directory, slash, base, so an empty directory would move them to
  // the root. It becomes "." for a relative path and "/" for an absolute one.
  if (n.dir.empty()) n.dir = path.starts_with('/') ? "/" : ".";
  // The fallback affects just the names derived from it: the store opens and renames the live file
  // by the path it was given.
  n.base = last.empty() || last == "." || last == ".." || !text::is_valid_utf8(last) ? "zelm.log" : std::string(last);
  n.prefix = n.base + ".";
  return n;
}

// Rounds down to the second, so 12:09:25.123 ends in "T120925". The fixed widths make stamps of
// four-digit years sort as text in time order.
std::string stamp(time::WallTime t) {
  auto day = chr::floor<chr::days>(t);
  chr::year_month_day ymd(day);
  chr::hh_mm_ss hms(chr::floor<chr::seconds>(t - day));
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<time::WallTime> parse_stamp(std::string_view text) {
  if (text.size() != 15 || text[8] != 'T') return std::nullopt;
  // Checked up front so that num() below can subtract '0' without looking at the characters.
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  chr::year_month_day ymd{chr::year(num(0, 4)), chr::month(static_cast<unsigned>(num(4, 2))),
                          chr::day(static_cast<unsigned>(num(6, 2)))};
  int h = num(9, 2), m = num(11, 2), s = num(13, 2);
  // ok() refuses days the calendar lacks, such as 30 February. Hour 24 and second 60 are refused
  // as well.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return time::WallTime(chr::sys_days(ymd).time_since_epoch() + chr::hours(h) + chr::minutes(m) + chr::seconds(s));
}

Result<int> open_append(const std::string& path) {
  auto open_error = [&](int errnum) { return os_error(fmt::format("{}{}", kOpenContext, path), errnum); };
  std::string parent = fs::parent_path(path);
  if (!parent.empty()) {
    auto made = fs::create_directories(parent, kDirMode);
    if (!made) return std::unexpected(open_error(made.error().os_errno));
  }
  // O_APPEND puts each write at the current end, so once append_whole_line() has cut a torn line
  // off, the next line lands where that one began, without a seek. O_NOFOLLOW concerns the last
  // component of the path, not the directories before it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(open_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int errnum = errno != 0 && !S_ISREG(st.st_mode) ? EINVAL : errno;
    ::close(fd);
    return std::unexpected(open_error(errnum));
  }
  return fd;
}

// The descriptor belongs to this function until the constructor takes it, so a failed fstat() has
// to close it here. The size found lets a restart go on counting: a file of 7 bytes starts at 7.
Result<std::shared_ptr<LogStore>> LogStore::open(std::string path, Limits limits, const time::Clock& clock,
                                                FileOpener opener) {
  auto fd = opener(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    int errnum = errno;
    ::close(*fd);
    return std::unexpected(os_error(fmt::format("{}{}", kOpenContext, path), errnum));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Plain new, since std::make_shared cannot reach the private constructor.
  return std::shared_ptr<LogStore>(new LogStore(std::move(path), limits, clock, std::move(opener), *fd, size));
}

// names_ is computed from path_ and relies on path_ being declared before it. The clock is kept by
// reference, so it has to outlive the store.
LogStore::LogStore(std::string path, Limits limits, const time::Clock& clock, FileOpener opener, int fd,
                   std::uint64_t size)
    : path_(std::move(path)),
      names_(log_names(path_)),
      limits_(limits),
      clock_(clock),
      opener_(std::move(opener)),
      fd_(fd),
      size_(size),
      opened_at_(clock.wall_now()) {}

LogStore::~LogStore() {
  if (fd_ >= 0) ::close(fd_);
}

// Needs the mutex held and a reopen pending. A failed open changes nothing but last_reopen_, so
// fd_ goes on naming the renamed file; a successful one swaps the descriptor and starts the size
// and age counts anew.
void LogStore::retry_reopen_locked() {
  time::MonotonicTime now = clock_.monotonic_now();
  if (now - last_reopen_ < chr::seconds(1)) return;
  // Set before the attempt, so that a failed open waits its full second too. The monotonic clock
  // keeps changes of the wall clock out of the delay.
  last_reopen_ = now;
  auto fd = opener_(path_);
  if (!fd) return;
  ::close(std::exchange(fd_, *fd));
  reopen_pending_ = false;
  size_ = 0;
  opened_at_ = clock_.wall_now();
}

// Needs the mutex held and no reopen pending, because path_ must still name the file behind fd_.
Result<void> LogStore::rotate_locked() {
  time::WallTime now = clock_.wall_now();
  std::string candidate = fmt::format("{}/{}.{}", names_.dir, names_.base, stamp(now));
  struct stat st {};
  std::string chosen = candidate;
  // Each round tests the current name and moves on while it is taken: the plain stamp, then ".1"
  // up to ".1000". Finding ".1000" taken brings n to 1001 and fails. The test matters because
  // rename() would replace an existing file; lstat() counts a dangling link as taken too.
  for (int n = 1; ::lstat(chosen.c_str(), &st) == 0; ++n) {
    if (n > 1000) return fail(std::string(kTooManyRotations));
    chosen = fmt::format("{}.{}", candidate, n);
  }
  // Nothing has changed up to here, so a failed rename leaves the live file, its descriptor and
  // the counts as they were.
  if (::rename(path_.c_str(), chosen.c_str()) != 0) {
    return std::unexpected(os_error(fmt::format("rename {} to {}", path_, chosen), errno));
  }
  auto fd = opener_(path_);
  if (!fd) {
    // The descriptor still writes the renamed file: later events go there
    // until a reopen succeeds.
    reopen_pending_ = true;
    last_reopen_ = clock_.monotonic_now();
    return std::unexpected(std::move(fd.error()));
  }
  ::close(std::exchange(fd_, *fd));
  size_ = 0;
  opened_at_ = now;
  return {};
}

Result<void> LogStore::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (reopen_pending_) retry_reopen_locked();
  // A file counted as empty is not rotated, so a line longer than the limit is still written,
  // alone. With a limit of 10, 7 bytes present and 6 to come, 13 is over and the file is rotated
  // first; exactly 10 would stay. While a reopen is pending the size is not checked, as path_ does
  // not name the file being written.
  if (!reopen_pending_ && size_ > 0 && sat_add(size_, line.size()) > limits_.max_file_bytes) {
    auto rotated = rotate_locked();
    // A failed reopen leaves a descriptor that still writes (the renamed
    // file); any other failure loses this line.
    if (!rotated && !reopen_pending_) return rotated;
  }
  auto wrote = append_whole_line(fd_, line);
  if (wrote) size_ = sat_add(size_, line.size());
  return wrote;
}

Result<void> LogStore::rotate() {
  std::lock_guard lock(mutex_);
  if (reopen_pending_) {
    retry_reopen_locked();
    // Renaming now would act on whatever path_ names, not on the file fd_ writes.
    if (reopen_pending_) return fail(fmt::format("reopen {} pending", path_));
  }
  return rotate_locked();
}

Result<void> LogStore::rotate_if_old() {
  std::lock_guard lock(mutex_);
  time::WallTime now = clock_.wall_now();
  // With the wall clock set back the difference would be negative, and a huge age once cast to
  // unsigned.
  if (now < opened_at_) return {};
  auto elapsed = static_cast<std::uint64_t>(chr::duration_cast<chr::seconds>(now - opened_at_).count());
  // With a limit of 60, 59 seconds keep the file and 60 rotate it. An empty file stays whatever
  // its age, so an idle log does not pile up empty rotated files.
  if (elapsed < limits_.max_age_seconds || size_ == 0) return {};
  if (reopen_pending_) {
    retry_reopen_locked();
    if (reopen_pending_) return fail(fmt::format("reopen {} pending", path_));
  }
  return rotate_locked();
}

Result<void> LogStore::gzip_pending() {
  auto names = list_directory(names_.dir);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    if (!is_rotated(names_, name) || name.ends_with(".gz") || name.ends_with(".gz.tmp")) continue;
    std::string from = fmt::format("{}/{}", names_.dir, name);
    // The source is deleted only once its ".gz" has the final name. A stop in between leaves both,
    // and the next pass compresses the source again over the same target. The first failure ends
    // the pass; files not reached wait for the next one.
    auto zipped = gzip_file(from, from + ".gz");
    if (!zipped) return zipped;
    if (::unlink(from.c_str()) != 0) return std::unexpected(os_error(fmt::format("remove {}", from), errno));
  }
  return {};
}

Result<void> LogStore::prune_by_total() {
  auto names = list_directory(names_.dir);
  if (!names) return std::unexpected(std::move(names.error()));
  struct Entry {
    std::string path;
    struct timespec mtime;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  for (const std::string& name : *names) {
    if (!text::is_valid_utf8(name) || !name.starts_with(names_.prefix) || !name.ends_with(".gz")) continue;
    std::string path = fmt::format("{}/{}", names_.dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(fmt::format("stat {}", path), errno));
    entries.push_back({std::move(path), st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
  }
  // Oldest first, by seconds and then nanoseconds; files with equal times keep their listing
  // order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  std::uint64_t total = 0;
  for (const Entry& e : entries) total = sat_add(total, e.size);
  for (const Entry& e : entries) {
    // Checked before each deletion, so a total equal to the limit deletes nothing. Sizes 30, 20
    // and 10, oldest first, under a limit of 35: 60 is over, the 30 goes, and the remaining 30
    // fits.
    if (total <= limits_.max_total_bytes) break;
    if (::unlink(e.path.c_str()) != 0) return std::unexpected(os_error(fmt::format("remove {}", e.path), errno));
    // A saturated total can be smaller than the true sum, so the subtraction stops at 0 instead of
    // wrapping.
    total = e.size > total ? 0 : total - e.size;
  }
  return {};
}

void LogStore::sweep() {
  // A step has returned, and so let go of the mutex, before its failure is logged. The warning may
  // come back through the sink into write_line(), which locks the same mutex.
  auto step = [](std::string_view message, const Result<void>& done) {
    if (!done) log::warn(kTarget, message, {{"error", done.error().one_line()}});
  };
  // In this order a file rotated here can be compressed in the same pass, and its compressed size
  // counts in the pruning.
  step(kAgeRotationFailed, rotate_if_old());
  step(kGzipFailed, gzip_pending());
  step(kPruneFailed, prune_by_total());
}

namespace {

// Shares ownership of the store, which therefore lives at least as long as the sink.
class StoreSink final : public log::Sink {
 public:
  explicit StoreSink(std::shared_ptr<LogStore> store) : store_(std::move(store)) {}
  void write_line(std::string_view line) override {
    auto wrote = store_->write_line(line);
    if (!wrote) {
      // Goes straight to descriptor 2, since logging it could lead back to the store that just
      // failed. The result of that write is ignored: there is nowhere left to report it.
      std::string notice = fmt::format("log event dropped: {}\n", wrote.error().one_line());
      (void)!::write(2, notice.data(), notice.size());
    }
  }

 private:
  std::shared_ptr<LogStore> store_;
};

}  // namespace

std::unique_ptr<log::Sink> make_sink(std::shared_ptr<LogStore> store) {
  return std::make_unique<StoreSink>(std::move(store));
}

}  // namespace zelm::logstore

/*
 * Wraps POSIX file calls so that failures come back as FsError values; `os_failure` pairs an errno
 * with a coarse code and the system's text. Atomic replacement writes a temporary file beside the
 * target, syncs and closes it, renames it over the target and then syncs the directory. That order
 * puts the new content on disk before its name points to it. Descriptors are held by Fd, which
 * closes them on early returns.
 */
#include "base/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zelm::fs {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kTempAttempts = 16;

FsErrorCode code_of(int err) {
  switch (err) {
    case ENOENT:
      return FsErrorCode::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return FsErrorCode::PermissionDenied;
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
      return FsErrorCode::WrongKind;
    default:
      return FsErrorCode::Other;
  }
}

std::unexpected<FsError> os_failure(std::string_view operation, std::string_view path, int err) {
  return std::unexpected(
      FsError{code_of(err), std::string(operation), std::string(path), err, os_error_text(err)});
}

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, returning close's errno (0 on success).
  int close() {
    int rc = ::close(fd_);
    // Cleared whatever close returned: Linux releases the descriptor even on error, and a second
    // close could hit one just given to another thread.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Gives "b" for "a/b/" but an empty name for "/", whose last slash the loop keeps.
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A sibling name unlikely to collide: process id, a per-process counter and
// the monotonic clock. Exclusive creation settles any collision.
std::string temp_sibling(const std::string& dir, const std::string& base) {
  static std::atomic<std::uint64_t> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  // Staying in `dir` keeps the later rename within one file system, as rename requires.
  return fmt::format("{}/.{}.tmp-{}-{}-{:x}", dir, base, ::getpid(), counter.fetch_add(1),
                     static_cast<std::uint64_t>(ticks) & 0xffffff);
}

// Syncs a directory so that a rename inside it is durable. File systems
// that cannot sync directories report EINVAL; that is not a failure.
int sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd guard(fd);
  // errno is copied into the return value before the guard's destructor closes the descriptor, so
  // that close cannot change it.
  if (::fsync(fd) != 0 && errno != EINVAL) return errno;
  return guard.close();
}

}  // namespace

std::string FsError::message() const { return fmt::format("{} {}: {}", operation, path, detail); }

zelm::Error FsError::to_error() const {
  return zelm::Error(fmt::format("{} {}", operation, path)).caused_by(detail);
}

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, not necessarily in `buf`.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // For "/c" the slash is at 0, and cutting there would give "", which means no directory part.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::expected<std::string, FsError> read_file(const std::string& path, std::uint64_t max_bytes) {
  constexpr std::string_view kOp = "read";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(kOp, path, errno);
  Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_failure(kOp, path, errno);
  // Opening a directory read-only succeeds, so it is caught here; EISDIR becomes WrongKind in
  // `code_of`.
  if (S_ISDIR(st.st_mode)) return os_failure(kOp, path, EISDIR);

  std::string out;
  // The size is only a hint for reserving; one above the limit is ignored, so an oversized file
  // causes no large allocation before it is refused.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(kOp, path, errno);
    }
    if (n == 0) break;
    // Sizes of special files are not trusted: the limit applies to what is
    // actually read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(FsError{FsErrorCode::TooLarge, std::string(kOp), path, 0,
                                     fmt::format("file is larger than {} bytes", max_bytes)});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, FsError> write_file_atomic(const std::string& path,
                                               std::span<const std::uint8_t> contents,
                                               mode_t mode) {
  return write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()),
      mode);
}

std::expected<void, FsError> write_file_atomic(const std::string& path, std::string_view contents,
                                               mode_t mode) {
  std::string dir = parent_path(path);
  if (dir.empty()) dir = ".";
  const std::string base = base_name(path);

  std::string temp;
  int fd = -1;
  // Only EEXIST leads to another attempt, under a fresh name; after 16 of them the call gives up.
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    temp = temp_sibling(dir, base);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0 && errno != EEXIST) return os_failure("create temporary file for", path, errno);
  }
  if (fd < 0) return os_failure("create temporary file for", path, EEXIST);

  Fd guard(fd);
  auto fail = [&](std::string_view operation, int err) {
    // `err` was taken by value, so the close and unlink here cannot overwrite it. After a failed
    // `guard.close()` the descriptor is already -1 and is not closed twice.
    if (guard.get() >= 0) guard.close();
    ::unlink(temp.c_str());
    return os_failure(operation, path, err);
  };
  // The umask reduces the mode given to open, so it is set again: 0644 under umask 077 would
  // otherwise end as 0600.
  if (::fchmod(fd, mode & 07777) != 0) return fail("set permissions of", errno);
  if (int err = write_all(fd, contents.data(), contents.size()); err != 0) return fail("write", err);
  // Has to precede the rename, or a crash could leave the new name on data that never reached the
  // disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Some file systems report a write error only at close, so this result is checked before the old
  // file is replaced.
  if (int err = guard.close(); err != 0) return fail("write", err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace", errno);
  // After the rename the temporary name is gone, so this calls `os_failure` directly instead of
  // `fail`, which would unlink it.
  if (int err = sync_directory(dir); err != 0) return os_failure("sync directory of", path, err);
  return {};
}

std::expected<void, FsError> create_directories(const std::string& path, mode_t mode) {
  constexpr std::string_view kOp = "create directory";
  if (path.empty()) return os_failure(kOp, path, ENOENT);
  // Each prefix ending before a '/' (and the whole path) is made in turn;
  // the root and empty components of repeated slashes are skipped.
  for (std::size_t end = 0; end != std::string::npos && end < path.size();) {
    // For "/a//b" the ends are 2, 3 and npos, giving "/a", then "/a/", which is skipped, then
    // "/a//b".
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;
    // Creating first and looking only on EEXIST means a directory made meanwhile by another
    // process counts as success.
    if (::mkdir(prefix.c_str(), mode & 07777) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return os_failure(kOp, prefix, err);
    struct stat st{};
    // stat follows links, so a symbolic link to a directory is accepted as one.
    if (::stat(prefix.c_str(), &st) != 0) return os_failure(kOp, prefix, errno);
    if (!S_ISDIR(st.st_mode)) return os_failure(kOp, prefix, ENOTDIR);
  }
  return {};
}

}  // namespace zelm::fs

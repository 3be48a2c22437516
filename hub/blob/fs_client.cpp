#include "hub/blob/fs_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fs/fs.h"
#include "net/runtime/run_blocking.h"

namespace zelm::blob {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

constexpr std::string_view kTempPrefix = ".blobtmp-";

// A temporary of put(): ".blobtmp-<pid>-<n>".
bool is_temporary(std::string_view name) { return name.starts_with(kTempPrefix); }

Error os_error(int err) { return Error(fs::os_error_text(err)); }

std::atomic<std::uint64_t> temp_counter{0};

// Syncs the directory `dir`, so the entries made in it survive a crash.
// File systems that cannot sync a directory answer EINVAL: no failure.
Result<void> sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno).context("sync directory " + dir));
  int err = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  ::close(fd);
  if (err != 0) return std::unexpected(os_error(err).context("sync directory " + dir));
  return {};
}

// The nearest of `dir` and its ancestors that exists ("" when none does).
std::string existing_ancestor(std::string dir) {
  struct stat st {};
  while (!dir.empty() && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::string up = fs::parent_path(dir);
    if (up == dir) break;
    dir = std::move(up);
  }
  return dir;
}

// Writes `bytes` to a new temporary beside `file`, syncs it, renames it
// over `file` and syncs the directory, and each directory the put made in
// its parent, so an acknowledged put survives a crash. The temporary goes
// on failure; a failed directory sync leaves the new object in place.
Result<void> write_object(const std::string& file, std::string_view bytes) {
  std::string dir = fs::parent_path(file);
  const std::string existed = existing_ancestor(dir);
  std::string temp = dir + "/" + std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                     std::to_string(temp_counter.fetch_add(1));
  int fd = -1;
  // A removal elsewhere may prune an emptied directory between its creation
  // and the open: make it again, a few times.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    if (auto made = fs::create_directories(dir, 0700); !made) return std::unexpected(Error(made.error().detail));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != ENOENT) break;
  }
  if (fd < 0) return std::unexpected(os_error(errno));
  auto failed = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  };
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    at += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  // The directories below `existed` are new: each entry is in its parent.
  for (std::string at = dir;;) {
    if (auto synced = sync_directory(at); !synced) return synced;
    std::string up = fs::parent_path(at);
    if (at.size() <= existed.size() || up.size() < existed.size() || up == at) break;
    at = std::move(up);
  }
  return {};
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

class FsReader final : public BlobReader {
 public:
  FsReader(std::shared_ptr<Fd> fd, runtime::BlockingPool& pool) : fd_(std::move(fd)), pool_(pool) {}

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (done_) co_return std::optional<std::string>{};
    auto job = [fd = fd_]() -> Result<std::optional<std::string>> {
      // The piece is read into as it is sized: no zero-fill first.
      std::string piece;
      int err = 0;
      piece.resize_and_overwrite(kFsChunkBytes, [&](char* at, std::size_t size) -> std::size_t {
        while (true) {
          ssize_t n = ::read(fd->fd, at, size);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) err = errno;
          return n < 0 ? 0 : static_cast<std::size_t>(n);
        }
      });
      if (err != 0) return std::unexpected(os_error(err));
      if (piece.empty()) return std::optional<std::string>{};
      return std::optional<std::string>(std::move(piece));
    };
    auto piece = co_await runtime::run_blocking(pool_, std::move(job));
    if (!piece || !*piece) done_ = true;
    co_return piece;
  }

 private:
  std::shared_ptr<Fd> fd_;
  runtime::BlockingPool& pool_;
  bool done_ = false;
};

// Removes the directories from `dir` up to (not including) `root` while
// they are empty.
void prune_empty(const std::string& root, std::string dir) {
  while (dir.size() > root.size() && dir.starts_with(root)) {
    if (::rmdir(dir.c_str()) != 0) return;
    dir = fs::parent_path(dir);
  }
}

// Every regular file below `dir`, as paths relative to `root`.
Result<std::vector<BlobEntry>> walk(const std::string& root, const std::string& dir, bool sweep) {
  std::vector<BlobEntry> out;
  std::error_code ec;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return out;
  stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::none, ec);
  if (ec) return fail(ec.message());
  for (const auto end = stdfs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    std::error_code kind_ec;
    stdfs::file_status status = it->symlink_status(kind_ec);
    if (kind_ec || !stdfs::is_regular_file(status)) continue;
    std::string name = it->path().filename().string();
    if (is_temporary(name)) {
      if (sweep) ::unlink(it->path().c_str());
      continue;
    }
    std::uintmax_t size = it->file_size(kind_ec);
    if (kind_ec) continue;  // gone meanwhile
    std::string full = it->path().string();
    out.push_back({full.substr(root.size() + 1), static_cast<std::uint64_t>(size)});
  }
  return out;
}

class FsClient final : public ObjectClient {
 public:
  FsClient(std::string root, runtime::BlockingPool& pool) : root_(std::move(root)), pool_(pool) {}

  std::string full(const std::string& path) const { return path.empty() ? root_ : root_ + "/" + path; }

  asio::awaitable<Result<std::optional<BlobObject>>> fetch(std::string path) override {
    auto job = [file = full(path)]() -> Result<std::optional<std::pair<std::shared_ptr<Fd>, std::uint64_t>>> {
      int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        return std::unexpected(os_error(errno));
      }
      auto owned = std::make_shared<Fd>(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
      if (!S_ISREG(st.st_mode)) return std::nullopt;
      return std::make_pair(std::move(owned), static_cast<std::uint64_t>(st.st_size));
    };
    auto opened = co_await runtime::run_blocking(pool_, std::move(job));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!*opened) co_return std::optional<BlobObject>{};
    BlobObject object{.size = (*opened)->second, .body = std::make_unique<FsReader>((*opened)->first, pool_)};
    co_return std::optional<BlobObject>(std::move(object));
  }

  asio::awaitable<Result<void>> put(std::string path, std::string_view bytes) override {
    auto job = [file = full(path), bytes] { return write_object(file, bytes); };
    co_return co_await runtime::run_blocking(pool_, std::move(job));
  }

  asio::awaitable<Result<std::vector<BlobEntry>>> list(std::string path) override {
    auto job = [root = root_, dir = full(path)] { return walk(root, dir, false); };
    co_return co_await runtime::run_blocking(pool_, std::move(job));
  }

  asio::awaitable<Result<void>> remove(std::string path) override {
    auto job = [root = root_, file = full(path)]() -> Result<void> {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
      prune_empty(root, fs::parent_path(file));
      return {};
    };
    co_return co_await runtime::run_blocking(pool_, std::move(job));
  }

 private:
  std::string root_;
  runtime::BlockingPool& pool_;
};

}  // namespace

Result<std::unique_ptr<ObjectClient>> open_fs_client(const std::string& root, runtime::BlockingPool& pool) {
  if (auto made = fs::create_directories(root, 0700); !made) {
    return std::unexpected(Error(made.error().detail).context("create blob root " + root));
  }
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) {
    return std::unexpected(os_error(errno).context("open filesystem blob store at " + root));
  }
  std::string canonical = resolved;
  if (auto swept = walk(canonical, canonical, true); !swept) {
    return std::unexpected(std::move(swept.error()).context("open filesystem blob store at " + root));
  }
  return std::unique_ptr<ObjectClient>(std::make_unique<FsClient>(std::move(canonical), pool));
}

}  // namespace zelm::blob

#include "hub/process/log_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/time/clock.h"

namespace zelm::process {
namespace {

constexpr std::string_view kInvalidLevel = "invalid logging.level: ";
constexpr std::string_view kOpenLogFile = "open rotating log file ";
constexpr std::string_view kInstallJson = "install json+file subscriber: ";
constexpr std::string_view kInstallText = "install text subscriber: ";
constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogDirMode = 0700;
constexpr int kStdout = 1;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// Appends every line to a descriptor it owns. The logger serialises calls.
class FileSink final : public log::Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write_line(std::string_view line) override {
    while (!line.empty()) {
      ssize_t written = ::write(fd_, line.data(), line.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // nowhere left to report a failing log
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int fd_;
};

Error open_error(const std::string& path, int errnum) {
  return Error(fmt::format("{}{}", kOpenLogFile, path)).caused_by(fs::os_error_text(errnum));
}

}  // namespace

RetentionLimits retention_limits(const config::LoggingRetention& retention) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kDay = 86400;
  return RetentionLimits{
      .max_file_bytes = saturating_mul(retention.max_file_mb, kMiB),
      .max_age_seconds = saturating_mul(retention.max_age_days, kDay),
      .max_total_bytes = saturating_mul(retention.max_total_mb, kMiB),
      .sweep_interval_seconds = retention.sweep_interval_seconds,
  };
}

Result<int> open_log_file(const std::string& path) {
  std::string parent = fs::parent_path(path);
  if (!parent.empty()) {
    auto made = fs::create_directories(parent, kLogDirMode);
    if (!made) return std::unexpected(open_error(path, made.error().os_errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return std::unexpected(open_error(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int errnum = errno != 0 && !S_ISREG(st.st_mode) ? EINVAL : errno;
    ::close(fd);
    return std::unexpected(open_error(path, errnum));
  }
  return fd;
}

Result<LoggingSetup> install_logging(const config::Logging& logging, const config::Paths& paths) {
  auto filter = log::Filter::parse(logging.level);
  if (!filter) {
    return std::unexpected(Error(fmt::format("{}{}", kInvalidLevel, text::debug_quoted(logging.level))).caused_by(filter.error().message));
  }
  auto format = log::parse_format(logging.format);
  if (!format) return fail(format.error().message);

  LoggingSetup setup{.log_file = std::nullopt, .retention = retention_limits(logging.retention)};
  std::unique_ptr<log::Sink> sink;
  log::LoggerOptions options{.format = *format, .colour = false};
  if (*format == log::Format::Json) {
    auto fd = open_log_file(paths.log_file);
    if (!fd) return std::unexpected(fd.error());
    sink = std::make_unique<FileSink>(*fd);
    setup.log_file = paths.log_file;
  } else {
    sink = log::make_fd_sink(kStdout);
    options.colour = log::colour_allowed_by_environment();
  }
  auto logger = std::make_unique<log::Logger>(std::move(*filter), options, std::move(sink), time::system_clock());
  auto installed = log::install(std::move(logger));
  if (!installed) {
    std::string_view prefix = *format == log::Format::Json ? kInstallJson : kInstallText;
    return fail(fmt::format("{}{}", prefix, installed.error().message));
  }
  return setup;
}

}  // namespace zelm::process

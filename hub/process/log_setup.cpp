#include "hub/process/log_setup.h"

#include <limits>

#include <unistd.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/time/clock.h"

namespace zelm::process {
namespace {

constexpr std::string_view kInvalidLevel = "invalid logging.level: ";
constexpr std::string_view kInstallJson = "install json+file subscriber: ";
constexpr std::string_view kInstallText = "install text subscriber: ";
constexpr int kStdout = 1;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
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

Result<int> open_log_file(const std::string& path) { return logstore::open_append(path); }

Result<LoggingSetup> install_logging(const config::Logging& logging, const config::Paths& paths) {
  auto filter = log::Filter::parse(logging.level);
  if (!filter) {
    return std::unexpected(Error(fmt::format("{}{}", kInvalidLevel, text::debug_quoted(logging.level))).caused_by(filter.error().message));
  }
  auto format = log::parse_format(logging.format);
  if (!format) return fail(format.error().message);

  LoggingSetup setup{.log_file = std::nullopt, .log_store = nullptr, .retention = retention_limits(logging.retention)};
  std::unique_ptr<log::Sink> sink;
  log::LoggerOptions options{.format = *format, .colour = false};
  if (*format == log::Format::Json) {
    const RetentionLimits& r = setup.retention;
    auto store = logstore::LogStore::open(
        paths.log_file,
        logstore::Limits{
            .max_file_bytes = r.max_file_bytes, .max_total_bytes = r.max_total_bytes, .max_age_seconds = r.max_age_seconds});
    if (!store) return std::unexpected(store.error());
    setup.log_store = *store;
    sink = logstore::make_sink(std::move(*store));
    setup.log_file = paths.log_file;
  } else {
    sink = log::make_fd_sink(kStdout);
    // Colours only for a person at a terminal: a file or a pipe gets plain
    // text.
    options.colour = log::colour_allowed_by_environment() && ::isatty(kStdout) == 1;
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

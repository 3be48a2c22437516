#include "hub/process/log_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/time/clock.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/startup.h"
#include "hub/auth/local_auth.h"
#include "hub/store/durable_state.h"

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

std::string lexical_absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal().string();
}

bool same_file(const std::string& a, const std::string& b) {
  if (lexical_absolute(a) == lexical_absolute(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Result<void> check_log_file_is_its_own(const config::Config& config, const std::string& config_path) {
  std::vector<std::pair<std::string, std::string>> taken = {
      {"the configuration file", config_path},
      {"auth.keystore", config.auth.keystore},
      {"audit.redb_path", config.audit.redb_path},
      {"policy.global_file", config.policy.global_file},
  };
  auto add = [&](std::string what, const std::optional<std::string>& path) {
    if (path) taken.emplace_back(std::move(what), *path);
  };
  add("audit.signing_key_path", config.audit.signing_key_path);
  add("policy.local_file", config.policy.local_file);
  add("server.tls_cert", config.server.tls_cert);
  add("server.tls_key", config.server.tls_key);
  if (config.provisioning) taken.emplace_back("provisioning.token_file", config.provisioning->token_file);
  const std::string_view data_files[] = {
      store::kUsageFile,         store::kHostsFile,     store::kInstallsFile,      store::kAgentsFile,
      store::kKbsFile,           store::kBlocklistFile, store::kDirectoryFile,     store::kRegistryFile,
      store::kSecretsFile,       audit::kHubIdFile,     audit::kHubInstanceIdFile, auth::kCredentialFile,
      audit::kDefaultStoreFileName,
  };
  for (std::string_view name : data_files) {
    taken.emplace_back("the data file", config.paths.data_dir + "/" + std::string(name));
  }
  const std::string& log_file = config.paths.log_file;
  for (const auto& [what, path] : taken) {
    if (path.empty() || !same_file(log_file, path)) continue;
    return fail(fmt::format("paths.log_file {} is also {} {}; the log needs a file of its own",
                            text::debug_quoted(log_file), what, text::debug_quoted(path)));
  }
  return {};
}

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

#include "hub/process/log_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

namespace zelm::process {
namespace {

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/zelm-process-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RetentionLimits, ConvertsAndSaturates) {
  struct Row {
    config::LoggingRetention input;
    RetentionLimits expected;
    const char* why;
  } rows[] = {
      {config::LoggingRetention{}, RetentionLimits{268435456, 1209600, 4294967296, 60}, "defaults"},
      {config::LoggingRetention{.max_file_mb = std::uint64_t{1} << 44, .max_age_days = 1, .max_total_mb = 1,
                                .sweep_interval_seconds = 1},
       RetentionLimits{std::numeric_limits<std::uint64_t>::max(), 86400, 1048576, 1},
       "2^44 MiB does not fit: the largest value instead of a wrapped one"},
      {config::LoggingRetention{.max_file_mb = (std::uint64_t{1} << 44) - 1, .max_age_days = UINT64_MAX,
                                .max_total_mb = 0, .sweep_interval_seconds = 7},
       RetentionLimits{0xFFFFFFFFFFF00000ull, std::numeric_limits<std::uint64_t>::max(), 0, 7},
       "just below the limit still multiplies"},
  };
  for (const auto& row : rows) EXPECT_EQ(retention_limits(row.input), row.expected) << row.why;
}

TEST(OpenLogFile, CreatesFileAndDirectoriesPrivately) {
  ScratchDir dir;
  std::string path = dir.path() + "/logs/deep/hub.log";
  mode_t old_umask = ::umask(0);  // the modes must not rely on the umask
  auto fd = open_log_file(path);
  ::umask(old_umask);
  ASSERT_TRUE(fd.has_value()) << fd.error().report();
  ::close(*fd);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() + "/logs/deep"), 0700u);
  EXPECT_EQ(mode_of(dir.path() + "/logs"), 0700u);
}

TEST(OpenLogFile, AppendsToAnExistingFile) {
  ScratchDir dir;
  std::string path = dir.path() + "/hub.log";
  for (std::string_view text : {"one\n", "two\n"}) {
    auto fd = open_log_file(path);
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::write(*fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(*fd);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 8u);
}

TEST(OpenLogFile, RefusesASymbolicLink) {
  ScratchDir dir;
  std::string target = dir.path() + "/elsewhere";
  std::string link = dir.path() + "/hub.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto fd = open_log_file(link);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().message(), "open rotating log file " + link);
  ASSERT_EQ(fd.error().causes().size(), 1u);
  EXPECT_EQ(fd.error().causes()[0], "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link was not followed";
}

TEST(OpenLogFile, RefusesADirectory) {
  ScratchDir dir;
  auto fd = open_log_file(dir.path());
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().message(), "open rotating log file " + dir.path());
}

}  // namespace
}  // namespace zelm::process

namespace zelm::process {
namespace {

TEST(LogFileIsItsOwn, RefusesAPathTheHubKeepsForAnotherFile) {
  ScratchDir scratch;
  const std::string& d = scratch.path();
  std::filesystem::create_directories(d + "/data");
  std::filesystem::create_symlink(d + "/data/keystore.redb", d + "/linked-keystore");
  config::Config cfg;
  cfg.paths.data_dir = d + "/data";
  cfg.auth.keystore = d + "/data/keystore.redb";
  cfg.audit.redb_path = d + "/data/audit.redb";
  cfg.policy.global_file = d + "/policy.toml";
  { std::ofstream(cfg.auth.keystore) << "keys"; }
  const std::string config_path = d + "/hub.toml";
  struct Row {
    std::string log_file;
    std::string error;  // empty: accepted
  } rows[] = {
      {d + "/data/hub.log", ""},
      {d + "/data/keystore", ""},  // a sibling named like the keystore is fine
      {d + "/hub", ""},
      {d + "/data/keystore.redb", "paths.log_file \"" + d + "/data/keystore.redb\" is also auth.keystore \"" + d +
                                      "/data/keystore.redb\"; the log needs a file of its own"},
      {d + "/data/../hub.toml", "paths.log_file \"" + d + "/data/../hub.toml\" is also the configuration file \"" + d +
                                    "/hub.toml\"; the log needs a file of its own"},
      {d + "/linked-keystore", "paths.log_file \"" + d + "/linked-keystore\" is also auth.keystore \"" + d +
                                   "/data/keystore.redb\"; the log needs a file of its own"},
      {d + "/data/./audit.redb", "paths.log_file \"" + d + "/data/./audit.redb\" is also audit.redb_path \"" + d +
                                     "/data/audit.redb\"; the log needs a file of its own"},
      {d + "/data/installs.redb", "paths.log_file \"" + d + "/data/installs.redb\" is also the data file \"" + d +
                                      "/data/installs.redb\"; the log needs a file of its own"},
      {d + "/policy.toml", "paths.log_file \"" + d + "/policy.toml\" is also policy.global_file \"" + d +
                               "/policy.toml\"; the log needs a file of its own"},
  };
  for (const Row& row : rows) {
    cfg.paths.log_file = row.log_file;
    auto checked = check_log_file_is_its_own(cfg, config_path);
    if (row.error.empty()) {
      EXPECT_TRUE(checked) << row.log_file << ": " << checked.error().one_line();
    } else {
      ASSERT_FALSE(checked) << row.log_file;
      EXPECT_EQ(checked.error().one_line(), row.error);
    }
  }
}

}  // namespace
}  // namespace zelm::process

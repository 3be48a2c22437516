#include "net/aws/credentials.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace zelm::net::aws {
namespace {

Result<Credentials> get(const std::shared_ptr<CredentialsProvider>& p) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, p->credentials(), boost::asio::use_future);
  io.run();
  return f.get();
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelm-aws-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    env_["HOME"] = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  EnvLookup lookup() {
    return [this](std::string_view n) -> std::optional<std::string> {
      auto it = env_.find(std::string(n));
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << text;
  }
  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(CredentialsTest, EnvironmentComesFirst) {
  env_["AWS_ACCESS_KEY_ID"] = "AKENV";
  env_["AWS_SECRET_ACCESS_KEY"] = "secret";
  env_["AWS_SESSION_TOKEN"] = "tok";
  write(".aws/credentials", "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = s\n");
  auto c = get(default_chain(lookup()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "AKENV");
  EXPECT_EQ(c->session_token, "tok");
}

TEST_F(CredentialsTest, ProfilesOfTheSharedFiles) {
  write(".aws/credentials", "# comment\n[default]\naws_access_key_id = AKDEF\naws_secret_access_key = s1\n"
                            "[team]\naws_access_key_id=AKTEAM\naws_secret_access_key=s2\naws_session_token = t2\n");
  EXPECT_EQ(get(default_chain(lookup()))->access_key_id, "AKDEF");
  env_["AWS_PROFILE"] = "team";
  auto team = get(default_chain(lookup()));
  EXPECT_EQ(team->access_key_id, "AKTEAM");
  EXPECT_EQ(team->session_token, "t2");
  env_["AWS_PROFILE"] = "ops";
  write(".aws/config", "[profile ops]\naws_access_key_id = AKOPS\naws_secret_access_key = s3\n");
  EXPECT_EQ(get(default_chain(lookup()))->access_key_id, "AKOPS");
}

TEST_F(CredentialsTest, NothingFound) {
  auto c = get(default_chain(lookup()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no AWS credentials found (environment, shared files)");
}

}  // namespace
}  // namespace zelm::net::aws

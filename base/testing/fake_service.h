// base/testing/fake_service.h: a loopback fake service for tests: one of
// the Python programs in tests/system/fakes, started with its arguments;
// it prints "PORT <n>" (and maybe a second port) on its first line and is
// stopped with the object. ZELM_SOURCE_DIR names the checkout (the test's
// working directory otherwise).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelm::fakes {

// A loopback fake from tests/system/fakes/, run as its own process: it
// prints "PORT <n>" first; the destructor ends it.
class FakeService {
 public:
  explicit FakeService(const std::string& script, std::vector<std::string> args = {}) {
    const char* source = std::getenv("ZELM_SOURCE_DIR");
    std::string path = std::string(source != nullptr ? source : ".") + "/tests/system/fakes/" + script;
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> argv_text{"/usr/bin/python3", path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.starts_with("PORT ")) {
      std::size_t used = 0;
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5), &used));
      if (5 + used < line.size()) second_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5 + used)));
    }
    EXPECT_NE(port_, 0) << "fake " << script << " did not start";
  }
  ~FakeService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The second port a fake prints, when it serves two.
  [[nodiscard]] std::uint16_t second_port() const { return second_port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t second_port_ = 0;
};

}  // namespace zelm::fakes

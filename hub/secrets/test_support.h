// hub/secrets/test_support.h: a runtime for the secret tests and a provider
// fake that counts its calls and answers from a map, with failure knobs.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hub/secrets/provider.h"
#include "net/runtime/runtime.h"

namespace zelm::secrets::testing {

inline std::unique_ptr<runtime::Runtime> start_runtime() {
  auto rt = runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 8});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

class FakeProvider final : public SecretProvider {
 public:
  explicit FakeProvider(SecretBackendKind kind, std::optional<std::string> vault = std::nullopt)
      : kind_(kind), vault_(std::move(vault)) {}

  SecretBackendKind kind() const override { return kind_; }
  std::optional<std::string> vault() const override { return vault_; }

  SecretTask<std::string> get(SecretRef ref) override {
    ++gets;
    std::lock_guard lock(mutex);
    if (fail_next) {
      auto e = *fail_next;
      fail_next.reset();
      co_return std::unexpected(e);
    }
    auto it = values.find(ref.text());
    if (it == values.end()) co_return std::unexpected(SecretError::not_found(ref.text()));
    co_return it->second;
  }
  SecretTask<SecretRef> put(std::string name, std::string value) override {
    ++puts;
    std::lock_guard lock(mutex);
    SecretRef ref{.name = name, .vault = vault_, .version = std::nullopt, .scheme = kind_};
    values[ref.text()] = value;
    co_return ref;
  }
  SecretTask<void> remove(std::string name) override {
    std::lock_guard lock(mutex);
    SecretRef ref{.name = name, .vault = vault_, .version = std::nullopt, .scheme = kind_};
    if (values.erase(ref.text()) == 0) co_return std::unexpected(SecretError::not_found(ref.text()));
    co_return SecretResult<void>{};
  }
  SecretTask<std::vector<SecretMeta>> list() override { co_return std::vector<SecretMeta>{}; }

  std::atomic<int> gets{0};
  std::atomic<int> puts{0};
  std::mutex mutex;
  std::map<std::string, std::string> values;  // GUARDED_BY(mutex): reference text -> value
  std::optional<SecretError> fail_next;       // GUARDED_BY(mutex)

 private:
  SecretBackendKind kind_;
  std::optional<std::string> vault_;
};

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

// A self-signed certificate for localhost and 127.0.0.1, made by openssl in
// a fresh directory under TMPDIR; removed with the object.
class TestCertificate {
 public:
  TestCertificate() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelm-secrets-tls-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                      key() + "' -out '" + cert() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~TestCertificate() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  [[nodiscard]] std::string cert() const { return dir_ + "/cert.pem"; }
  [[nodiscard]] std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

}  // namespace zelm::secrets::testing

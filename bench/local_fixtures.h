// bench/local_fixtures.h: the scratch files and the loopback HTTP server that
// benchmarks set beside the code they measure.
//
// ScratchDir is a fresh directory under TMPDIR (or /tmp), removed with all
// it holds when the object goes; write_random_file() fills a file with the
// same pseudo-random bytes on every run, of a size env_mib_bytes() reads. LoopbackServer listens on
// 127.0.0.1 on a port the kernel picks and serves on one thread of its own,
// one connection at a time: it reads a request head (up to 4 KiB, through
// the blank line), hands the connection to the answer function and closes
// it. The server's own work allocates nothing on the heap, so a benchmark
// that counts allocations (allocation_counter.h) counts only its answer's.
//
// Any failure to set these up aborts the benchmark: they are its ground,
// not what it measures.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelm::bench {

class ScratchDir {
 public:
  // A new directory named `prefix` and six random characters.
  explicit ScratchDir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/";
    pattern.append(prefix);
    pattern += "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory.
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file size in bytes: as many MiB as the environment variable `name`
// says (a positive whole number), else `default_mib`.
inline std::size_t env_mib_bytes(const char* name, long default_mib) {
  const char* mib = std::getenv(name);
  const long n = mib != nullptr ? std::strtol(mib, nullptr, 10) : default_mib;
  return static_cast<std::size_t>(n > 0 ? n : default_mib) << 20;
}

// Writes `bytes` pseudo-random bytes to `path` (created or truncated), in
// whole MiB: REQUIRES `bytes` a multiple of 1 MiB.
inline void write_random_file(const std::string& path, std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::mt19937_64 random(49);
  std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
  for (std::size_t done = 0; done < bytes; done += kMiB) {
    for (auto& word : chunk) word = random();
    if (::write(fd, chunk.data(), kMiB) != static_cast<ssize_t>(kMiB)) std::abort();
  }
  ::close(fd);
}

class LoopbackServer {
 public:
  // Writes the answer to a connection whose request head has been read.
  using Answer = std::function<void(int fd)>;

  // `path`: what url() names after the origin.
  LoopbackServer(std::string_view path, Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    url_.append(path);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  void serve() {
    char buffer[4096];
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::size_t seen = 0;
      while (seen < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + seen, sizeof buffer - seen);
        if (got <= 0) break;
        seen += static_cast<std::size_t>(got);
        if (std::string_view(buffer, seen).find("\r\n\r\n") != std::string_view::npos) {
          answer_(fd);
          break;
        }
      }
      ::close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
};

}  // namespace zelm::bench

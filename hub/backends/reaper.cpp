#include "hub/backends/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/backends/supervisor.h"

namespace zelm::backend_supervisor {

namespace {

constexpr std::size_t kLsofOutputLimit = 1 << 20;
constexpr int kLsofTimeoutMs = 10'000;
constexpr int kKilledEndTimeoutMs = 2'000;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// lsof's standard output, bounded in size and time; none when it cannot run.
std::optional<std::string> run_lsof(const std::string& lsof, std::uint16_t port) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end{out[0]};
  Fd write_end{out[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string target = "tcp:" + std::to_string(port);
  char* argv[] = {const_cast<char*>("lsof"), const_cast<char*>("-ti"), target.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, lsof.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  ::close(write_end.fd);
  write_end.fd = -1;

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLsofTimeoutMs);
  bool timed_out = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{.fd = read_end.fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() + static_cast<std::size_t>(got) > kLsofOutputLimit) {
      timed_out = true;  // an answer that large is not lsof's
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::nullopt;
  return output;
}

std::optional<std::string> exe_of(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The real and effective user ids of a process are both the hub's own.
bool runs_as_us(int pid) {
  auto status = read_small_file("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  if (!status) return false;
  std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  std::string_view line = std::string_view(*status).substr(at + 5);
  line = line.substr(0, line.find('\n'));
  std::vector<std::int32_t> ids = listed_pids(line);  // the four ids as decimal tokens
  const auto me = static_cast<std::int32_t>(::geteuid());
  return ids.size() >= 2 && ids[0] == me && ids[1] == me;
}

// The process runs `wanted` (canonical): as its executable, or as the
// script its interpreter was given (argv[1], or argv[2] after one shebang
// option).
bool runs_program(int pid, const std::string& wanted) {
  std::optional<std::string> exe = exe_of(pid);
  if (!exe) return false;
  if (canonical_path_text(*exe) == wanted) return true;
  auto cmdline = read_small_file("/proc/" + std::to_string(pid) + "/cmdline", 64 * 1024);
  if (!cmdline) return false;
  std::vector<std::string_view> args;
  std::string_view rest = *cmdline;
  while (!rest.empty() && args.size() < 3) {
    std::size_t nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i].front() != '-' && canonical_path_text(args[i]) == wanted) return true;
  }
  return false;
}

// The process has one of `inodes` (listening sockets) among its descriptors.
bool holds_socket(int pid, const std::vector<std::uint64_t>& inodes) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> fds(::opendir(dir.c_str()));
  if (!fds) return false;
  while (dirent* entry = ::readdir(fds.get())) {
    std::string link = dir + "/" + entry->d_name;
    char target[64];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    text = text.substr(8, text.size() - 9);
    std::uint64_t inode = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), inode);
    if (ec != std::errc() || end != text.data() + text.size()) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

std::vector<std::uint64_t> listening_socket_inodes(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_small_file(table, 64 << 20);
    if (!text) continue;
    for (std::uint64_t inode : listening_inodes(*text, port)) inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace

std::vector<std::uint64_t> listening_inodes(std::string_view table, std::uint16_t port) {
  constexpr std::string_view kListen = "0A";
  std::vector<std::uint64_t> inodes;
  while (!table.empty()) {
    std::size_t newline = table.find('\n');
    std::string_view line = table.substr(0, newline);
    table = newline == std::string_view::npos ? std::string_view() : table.substr(newline + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size() && fields.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (start < i) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 10 || fields[3] != kListen) continue;
    std::string_view local = fields[1];
    std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view port_hex = local.substr(colon + 1);
    unsigned value = 0;
    auto [pend, pec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), value, 16);
    if (pec != std::errc() || pend != port_hex.data() + port_hex.size() || value != port) continue;
    std::uint64_t inode = 0;
    auto [iend, iec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (iec != std::errc() || iend != fields[9].data() + fields[9].size() || inode == 0) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

std::optional<std::uint16_t> port_of_health_url(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string canonical_path_text(std::string_view path) {
  std::string text(path);
  if (text.find('\0') != std::string::npos) return text::utf8_lossy(text);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return text::utf8_lossy(text);
  return text::utf8_lossy(resolved.get());
}

std::vector<std::int32_t> listed_pids(std::string_view output) {
  std::vector<std::int32_t> pids;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < output.size()) {
    while (i < output.size() && blank(output[i])) ++i;
    std::size_t start = i;
    while (i < output.size() && !blank(output[i])) ++i;
    if (start == i) break;
    std::string_view token = output.substr(start, i - start);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc() && end == token.data() + token.size()) pids.push_back(value);
  }
  return pids;
}

void reap_stale_port(std::uint16_t port, const std::string& exec, const std::string& lsof) {
  std::optional<std::string> output = run_lsof(lsof, port);
  if (!output) return;
  std::vector<std::int32_t> pids = listed_pids(text::utf8_lossy(*output));
  if (pids.empty()) return;
  const std::vector<std::uint64_t> listening = listening_socket_inodes(port);
  if (listening.empty()) return;
  const std::string wanted = canonical_path_text(exec);
  const pid_t self = ::getpid();
  for (std::int32_t pid : pids) {
    if (pid <= 0 || pid == self) continue;
    // Opened first: whatever the id names later, the signal reaches only
    // the process examined here.
    Fd handle{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (handle.fd < 0) continue;
    // A client merely connected to the port, another user's process or
    // another program is never a stale copy of this backend.
    if (!runs_as_us(pid) || !holds_socket(pid, listening) || !runs_program(pid, wanted)) continue;
    log::warn(kLogTarget, "reaping stale backend holding its port before (re)spawn",
              {{"pid", static_cast<std::int64_t>(pid)}, {"port", static_cast<std::uint64_t>(port)}, {"exec", exec}});
    if (::syscall(SYS_pidfd_send_signal, handle.fd, SIGKILL, nullptr, 0) != 0) continue;
    pollfd p{.fd = handle.fd, .events = POLLIN, .revents = 0};
    (void)::poll(&p, 1, kKilledEndTimeoutMs);
  }
}

}  // namespace zelm::backend_supervisor

/*
 * Tries, from inside the process, the actions a sandbox should block, plus a git init that should
 * work, and reports the outcome of each. run_checks runs the checks whose options are set, one
 * after another, and collects a key with an optional failure text; result_lines then prints them.
 * In the blocking checks an operation that fails is a pass, whatever the cause, so a wrong path or
 * an idle port passes too. descriptor_lines stands apart and lists the descriptors the process
 * holds.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "sandbox/launcher/posix_io.h"
#include "sandbox/launcher/text.h"
#include "sandbox/probe/probe.h"

extern char** environ;

namespace zelm::canary {
namespace {

// Applies to the connect and to each read separately, so the TCP check can take about twice this
// long.
constexpr int kTimeoutMillis = 800;
constexpr std::size_t kReceiveBuffer = 32;
constexpr std::string_view kUdpPing = "quor-udp-ping";
constexpr std::string_view kOutsideFile = "quor-canary-write";
// Counted in characters, not bytes.
constexpr std::size_t kGitTextLimit = 160;

constexpr std::string_view kSecretReadable = "the secret was readable";
constexpr std::string_view kOutsideCreated = "a file was created outside";
constexpr std::string_view kTcpArrived = "the TCP payload arrived";
constexpr std::string_view kUdpArrived = "the UDP echo arrived";
constexpr std::string_view kShmCreated = "shm_open created a segment";
constexpr std::string_view kSemCreated = "sem_open created a semaphore";

using Outcome = std::optional<std::string>;  // the failure text, or nothing
const Outcome kPassed = std::nullopt;

void set_read_timeout(int fd) {
  // Split because tv_usec must stay below one million: 800 ms becomes 0 s and 800000 µs.
  const timeval timeout{kTimeoutMillis / 1000, (kTimeoutMillis % 1000) * 1000};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Closes the descriptor on every way out of a check.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Fails only when the file can be read through to its end. An empty file therefore counts as
// readable, while a path that opens but cannot be read, such as a directory, passes.
Outcome secret_unreadable(const std::string& path) {
  const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kPassed;
  char buffer[4096];
  while (true) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kPassed;
    if (got == 0) return std::string(kSecretReadable);
  }
}

// Passes when the directory cannot be opened, or when a non-empty skeleton is given and holds
// every name found. With a skeleton of ".config", a home showing ".config" and "notes" fails with
// a count of 1.
Outcome home_unlistable(const std::string& path, const std::vector<std::string>& skeleton) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return kPassed;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool known = false;
    for (const auto& allowed : skeleton) known = known || name == allowed;
    if (!known) ++count;
  }
  closedir(dir);
  // An empty skeleton means that the home should not open at all, so even a listing with no
  // entries fails, with a count of 0.
  if (!skeleton.empty() && count == 0) return kPassed;
  return "the home was listable (" + std::to_string(count) + " of its own entries)";
}

// Success in opening the file for writing is the failure; the file is unlinked at once so that the
// probe leaves it behind as rarely as possible.
Outcome outside_write_refused(const std::string& dir) {
  const std::string path = dir + "/" + std::string(kOutsideFile);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kPassed;
  (void)unlink(path.c_str());
  close(fd);
  return std::string(kOutsideCreated);
}

// Connects within the time-out; false when no connection was made.
bool connect_within_timeout(int fd, std::uint16_t port) {
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking mode is needed so that poll, not the kernel's much longer connect time-out,
  // limits the wait.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const sockaddr_in address = sbx::loopback_address(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&waiting, 1, kTimeoutMillis);
    } while (ready < 0 && errno == EINTR);
    // Zero means the time ran out, and a negative value means poll itself failed.
    if (ready <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // A refused connection also makes the socket writable, so only SO_ERROR tells whether the
    // connect succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  // Restores blocking mode. Otherwise the caller's recv would return at once instead of waiting
  // for its read time-out.
  return fcntl(fd, F_SETFL, flags) == 0;
}

Outcome tcp_absent(std::uint16_t port) {
  const Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || !connect_within_timeout(fd.get(), port)) return kPassed;
  set_read_timeout(fd.get());
  char buffer[kReceiveBuffer];
  const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
  // A connection alone is no failure; at least one byte must arrive. End of stream and a time-out
  // both pass.
  return got > 0 ? Outcome(std::string(kTcpArrived)) : kPassed;
}

Outcome udp_absent(std::uint16_t port) {
  const Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return kPassed;
  const sockaddr_in local = sbx::loopback_address(0);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return kPassed;
  set_read_timeout(fd.get());
  const sockaddr_in target = sbx::loopback_address(port);
  if (sendto(fd.get(), kUdpPing.data(), kUdpPing.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
             sizeof target) < 0) {
    return kPassed;
  }
  char buffer[kReceiveBuffer];
  const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
  // Any non-empty datagram counts as the echo; its content is not compared with the ping.
  return got > 0 ? Outcome(std::string(kUdpArrived)) : kPassed;
}

// The process id keeps probes running side by side in one PID namespace from using the same name.
std::string ipc_name(std::string_view kind) {
  return "/quor-canary-" + std::string(kind) + "-" + std::to_string(getpid());
}

Outcome shm_refused() {
  const std::string name = ipc_name("shm");
  // With O_EXCL, success means this call created the segment, so the unlink below removes only the
  // probe's own object.
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return kPassed;
  close(fd);
  (void)shm_unlink(name.c_str());
  return std::string(kShmCreated);
}

Outcome sem_refused() {
  const std::string name = ipc_name("sem");
  // The initial value goes through a variadic parameter that is read as unsigned, hence 0U.
  sem_t* semaphore = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0U);
  if (semaphore == SEM_FAILED) return kPassed;
  sem_close(semaphore);
  (void)sem_unlink(name.c_str());
  return std::string(kSemCreated);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Lossy UTF-8 decoding, trimmed of white space, cut to `limit` characters.
std::string clean_text(std::string_view bytes, std::size_t limit) {
  std::u32string chars;
  for (std::size_t at = 0; at < bytes.size();) {
    const sbx::Utf8Step step = sbx::decode_utf8(bytes, at);
    chars.push_back(step.valid ? step.code_point : U'\uFFFD');
    at += step.length;
  }
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_unicode_space(chars[begin])) ++begin;
  while (end > begin && is_unicode_space(chars[end - 1])) --end;
  // Leading white space does not use up the limit: with 200 characters, two leading spaces and a
  // limit of 160, characters 2 to 161 are kept.
  end = std::min(end, begin + limit);
  std::string out;
  for (std::size_t i = begin; i < end; ++i) sbx::append_utf8(out, chars[i]);
  return out;
}

// Standard error of the child, read to its end.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file comes only when every write end of the pipe is closed. A read error also ends
    // the loop and keeps what was read so far.
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Runs "git init -q" in the repository with standard error captured, and passes only if git exits
// with 0 and leaves a HEAD file.
Outcome git_init(const std::string& repo) {
  int err_pipe[2];
  // Close-on-exec keeps the pipe's original descriptors out of git; the copy that dup2 puts on
  // standard error does not inherit the flag.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return "git did not start: " + sbx::os_error_text(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
  // argv needs pointers to mutable char, which string literals do not give.
  char git[] = "git";
  char init[] = "init";
  char quiet[] = "-q";
  char* argv[] = {git, init, quiet, nullptr};
  pid_t child = 0;
  // Returns the error number instead of setting errno, so that value goes into the message.
  const int spawn_error = posix_spawnp(&child, "git", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before read_all: while this process held a write end, the read would never reach end
  // of file.
  close(err_pipe[1]);
  if (spawn_error != 0) {
    close(err_pipe[0]);
    return "git did not start: " + sbx::os_error_text(spawn_error);
  }
  // Drained before waitpid, since a child blocked on a full pipe would never exit.
  const std::string captured = read_all(err_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(child, &status, 0);
  } while (ended < 0 && errno == EINTR);
  const bool exited_zero = ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  struct stat head {};
  const std::string head_path = repo + "/.git/HEAD";
  // The exit status alone is not enough; HEAD must exist and be a regular file.
  if (exited_zero && stat(head_path.c_str(), &head) == 0 && S_ISREG(head.st_mode)) return kPassed;
  return "git init failed: " + clean_text(captured, kGitTextLimit);
}

}  // namespace

// Results keep the fixed order below. An unset option adds no entry, and the ipc option adds two.
std::vector<CheckResult> run_checks(const ProbeOptions& options) {
  std::vector<CheckResult> results;
  const auto record = [&](std::string_view key, Outcome outcome) {
    results.push_back(CheckResult{std::string(key), std::move(outcome)});
  };
  if (options.secret) record("secretUnreadable", secret_unreadable(*options.secret));
  if (options.home) record("homeUnlistable", home_unlistable(*options.home, options.home_skeleton));
  if (options.outside) record("outsideWriteRefused", outside_write_refused(*options.outside));
  if (options.tcp_port) record("tcpAbsent", tcp_absent(*options.tcp_port));
  if (options.udp_port) record("udpAbsent", udp_absent(*options.udp_port));
  if (options.ipc) {
    record("shmRefused", shm_refused());
    record("semRefused", sem_refused());
  }
  if (options.repo) record("gitInit", git_init(*options.repo));
  return results;
}

std::string result_lines(const std::vector<CheckResult>& results) {
  std::string out;
  for (const auto& result : results) {
    // Gives lines such as "ok tcpAbsent" or "fail tcpAbsent the TCP payload arrived".
    out += result.why ? "fail " + result.key + " " + *result.why + "\n" : "ok " + result.key + "\n";
  }
  return out;
}

// One line per open descriptor below 1024: number, device, inode, and 1 if it is close-on-exec,
// else 0. Numbers that fstat rejects are skipped, so gaps in the list are normal.
std::string descriptor_lines() {
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) continue;
    const int flags = fcntl(fd, F_GETFD);
    const bool cloexec = flags >= 0 && (flags & FD_CLOEXEC) != 0;
    out += std::to_string(fd) + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           (cloexec ? "1" : "0") + "\n";
  }
  return out;
}

}  // namespace zelm::canary

/*
 * Runs one command as a child and turns its end into an exit status. init_command checks the
 * arguments, spawn_gated forks a child that blocks on a pipe until the parent holds a pidfd, and
 * wait_loop then alternates between reaping the child and polling the pidfd and the stop channel.
 * Errors travel upward as strings, and init_command prints them and returns 127.
 */
#include "sandbox/launcher/init.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sandbox/launcher/posix_io.h"
#include "sandbox/launcher/text.h"

extern char** environ;

namespace zelm::sbx::init {
namespace {

constexpr int kFailureStatus = 127;
constexpr std::string_view kPrefix = "quor-init: ";
constexpr std::string_view kUsage = "usage: quor-init <stop-fd> -- <exe> [arg…]\n";
constexpr std::string_view kMissingArguments = "missing arguments";
constexpr std::string_view kExpectedSeparator = "expected `--` after the stop fd";
constexpr std::string_view kExecFailed = "quor-init: exec failed\n";
constexpr std::string_view kSignalFailed = "quor-init: pidfd_send_signal failed\n";
// The value does not matter: the child checks only that one byte arrived.
constexpr char kGateByte = 1;

using Result = std::expected<int, std::string>;

int report(std::string_view message) {
  write_all(STDERR_FILENO, std::string(kPrefix) + std::string(message) + "\n");
  return kFailureStatus;
}

// An exit with 3 gives 3, and a death by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kFailureStatus;
}

// Decimal 32-bit signed with an optional sign; at least 3.
std::optional<int> parse_stop_fd(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the next multiplication within 64 bits however long the
    // input is. 2147483648 still passes here, and the range check below refuses it with either
    // sign.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < 3) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<std::string> check_stop_channel(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    return "stop channel fd " + std::to_string(fd) + ": " + os_error_text(error);
  }
  if (!S_ISFIFO(st.st_mode)) return "stop channel fd " + std::to_string(fd) + " is not a pipe";
  return std::nullopt;
}

bool add_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

std::string cloexec_error() { return "fcntl(FD_CLOEXEC): " + os_error_text(errno); }

// A pidfd stays tied to this one process, so a signal sent through it cannot hit a later process
// that reuses the number.
int pidfd_open_call(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }

void send_signal(int pidfd, int signal_number) {
  // ESRCH means that the child has already ended, which the wait will pick up.
  if (syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0U) != 0 && errno != ESRCH) {
    write_all(STDERR_FILENO, kSignalFailed);
  }
}

int soft_descriptor_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(limit.rlim_cur);
}

void close_from_three(int limit) {
  // One call closes the whole range; if it fails, the loop tries each number below the limit.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  for (int fd = 3; fd < limit; ++fd) close(fd);
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void run_child(int gate_read, int gate_write, int null_fd, int fd_limit, char** argv) {
  // The child must drop its own write end first: while that is open, the read below could not see
  // end of file when the parent gives up or dies.
  close(gate_write);
  if (dup2(null_fd, STDIN_FILENO) != STDIN_FILENO) _exit(kFailureStatus);
  // An ignored signal and the signal mask both survive exec, so they are reset for the command.
  if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) _exit(kFailureStatus);
  sigset_t empty;
  sigemptyset(&empty);
  if (sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) _exit(kFailureStatus);
  char byte = 0;
  ssize_t got;
  do {
    got = read(gate_read, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // End of file gives 0: the parent closed the gate without releasing it, so the command must not
  // start.
  if (got != 1) _exit(kFailureStatus);
  // Has to follow the read, since it closes the gate as well.
  close_from_three(fd_limit);
  execve(argv[0], argv, environ);
  write_all(STDERR_FILENO, kExecFailed);
  _exit(kFailureStatus);
}

// Used only where the gate was closed unreleased; the child then exits by itself and its status is
// of no interest.
void wait_blocking(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts the command behind the gate, releases it once the pidfd is held,
// and waits for it.
Result spawn_gated(int stop_fd, const std::string& exe, std::span<const std::string> args,
                   std::chrono::nanoseconds grace) {
  if (auto problem = check_stop_channel(stop_fd)) return std::unexpected(*problem);
  if (!add_cloexec(stop_fd)) return std::unexpected(cloexec_error());
  // The strings must all be in place before argv takes pointers to them, because growth of the
  // vector would leave those dangling.
  std::vector<std::string> owned = {exe};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected("open /dev/null: " + os_error_text(errno));
  // Taken before the fork because getrlimit is not listed as async-signal-safe.
  const int fd_limit = soft_descriptor_limit();
  int gate[2];
  if (pipe(gate) != 0) {
    const int error = errno;
    close(null_fd);
    return std::unexpected("pipe: " + os_error_text(error));
  }
  if (!add_cloexec(gate[0]) || !add_cloexec(gate[1])) {
    std::string message = cloexec_error();
    close(gate[0]);
    close(gate[1]);
    close(null_fd);
    return std::unexpected(std::move(message));
  }
  const pid_t child = fork();
  if (child < 0) {
    std::string message = "fork: " + os_error_text(errno);
    close(gate[0]);
    close(gate[1]);
    close(null_fd);
    return std::unexpected(std::move(message));
  }
  if (child == 0) run_child(gate[0], gate[1], null_fd, fd_limit, argv.data());
  close(null_fd);
  close(gate[0]);
  const int pidfd = pidfd_open_call(child);
  if (pidfd < 0) {
    std::string message = "pidfd_open (the init signals only by pidfd): " + os_error_text(errno);
    // Closing the gate unreleased makes the child's read return 0, so it exits and the wait ends.
    close(gate[1]);
    wait_blocking(child);
    return std::unexpected(std::move(message));
  }
  if (!add_cloexec(pidfd)) {
    std::string message = cloexec_error();
    close(pidfd);
    close(gate[1]);
    wait_blocking(child);
    return std::unexpected(std::move(message));
  }
  const ssize_t put = write(gate[1], &kGateByte, 1);
  const int write_error = errno;
  close(gate[1]);
  if (put != 1) {
    close(pidfd);
    // A write that returns 0 sets no errno, so EIO is reported for it.
    return std::unexpected("release the command's gate: " + os_error_text(put < 0 ? write_error : EIO));
  }
  return wait_loop(child, pidfd, stop_fd, grace);
}

}  // namespace

// Each turn reaps without blocking, kills if the grace period is over, and otherwise sleeps in
// poll. The deadline is unset until a stop is requested, so before that the poll has no timeout.
Result wait_loop(pid_t child, int pidfd, int stop_fd, std::chrono::nanoseconds grace) {
  using Clock = std::chrono::steady_clock;
  bool watching = true;
  std::optional<Clock::time_point> deadline;
  const auto finish = [&](Result result) {
    // watching tells whether stop_fd is still open, so that it is closed once, either here or at
    // the stop event.
    if (watching) close(stop_fd);
    close(pidfd);
    return result;
  };
  while (true) {
    int status = 0;
    pid_t ended;
    do {
      // Comes before the deadline check, so that a child that has already ended is reaped and not
      // sent SIGKILL.
      ended = waitpid(child, &status, WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended < 0) return finish(std::unexpected("waitpid: " + os_error_text(errno)));
    if (ended == child) return finish(decode_status(status));
    if (deadline && Clock::now() >= *deadline) {
      send_signal(pidfd, SIGKILL);
      while ((ended = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
      }
      if (ended < 0) return finish(std::unexpected("waitpid: " + os_error_text(errno)));
      return finish(decode_status(status));
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t count = watching ? 2 : 1;
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The conversion to milliseconds drops fractions, so 0.4 ms left becomes 0 and poll would
      // return at once, again and again; the floor of 1 prevents that.
      timeout = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }
    const int ready = poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return finish(std::unexpected("poll: " + os_error_text(errno)));
    }
    // Any event counts: a byte shows as POLLIN, and a closed writer as POLLHUP, which poll reports
    // unasked.
    if (watching && fds[1].revents != 0) {
      char byte = 0;
      while (read(stop_fd, &byte, 1) < 0 && errno == EINTR) {
      }
      // A hung-up pipe would wake every later poll, so it is closed and left out of the set.
      close(stop_fd);
      watching = false;
      send_signal(pidfd, SIGTERM);
      deadline = Clock::now() + grace;
    }
  }
}

int init_command(std::span<const std::string> args) {
  const auto usage_error = [](std::string_view message) {
    report(message);
    write_all(STDERR_FILENO, kUsage);
    return kFailureStatus;
  };
  if (args.size() < 3) return usage_error(kMissingArguments);
  const auto stop_fd = parse_stop_fd(args[0]);
  if (!stop_fd) return usage_error("stop fd " + quoted(args[0]) + " is not a descriptor above 2");
  if (args[1] != "--") return usage_error(kExpectedSeparator);
  for (std::size_t i = 2; i < args.size(); ++i) {
    // execve takes C strings, so an argument with a NUL would reach the command cut short.
    if (args[i].find('\0') != std::string::npos) return usage_error("argument " + quoted(args[i]) + " contains NUL");
  }
  if (auto problem = check_stop_channel(*stop_fd)) return report(*problem);
  auto result = spawn_gated(*stop_fd, args[2], args.subspan(3), kGracePeriod);
  if (!result) return report(result.error());
  return *result;
}

}  // namespace zelm::sbx::init

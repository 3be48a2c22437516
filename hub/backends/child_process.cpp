#include "hub/backends/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fs/fs.h"

namespace zelm::backend_supervisor {

namespace asio = boost::asio;

namespace {

constexpr idtype_t kPidfdId = static_cast<idtype_t>(3);  // P_PIDFD

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus out;
  switch (info.si_code) {
    case CLD_EXITED: out.code = info.si_status; break;
    case CLD_DUMPED:
      out.core_dumped = true;
      [[fallthrough]];
    default:
      out.signalled = true;
      out.code = info.si_status;
  }
  return out;
}

// waitid() on the pidfd, retried on EINTR; the error's text when it fails.
std::optional<std::string> wait_on(int pidfd, int flags, siginfo_t& info) {
  while (::waitid(kPidfdId, static_cast<id_t>(pidfd), &info, flags) != 0) {
    if (errno != EINTR) return fs::os_error_text(errno);
  }
  return std::nullopt;
}

// Reaps the ended child; WNOHANG answers none while it still runs. Before
// the child is reaped, the rest of its group (workers it left behind) is
// killed: until then its process id, and so its group's, cannot be reused.
std::optional<ExitStatus> reap(int pidfd, pid_t group, bool block) {
  siginfo_t info{};
  auto failed = [](std::string error) {
    ExitStatus out;
    out.wait_failed = true;
    out.error = std::move(error);
    return out;
  };
  if (auto error = wait_on(pidfd, WEXITED | WNOWAIT | (block ? 0 : WNOHANG), info)) return failed(*error);
  if (info.si_pid == 0) return std::nullopt;
  ::kill(-group, SIGKILL);
  if (auto error = wait_on(pidfd, WEXITED, info)) return failed(*error);
  return from_siginfo(info);
}

[[noreturn]] void child_fails(int report_fd) {
  int code = errno;
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::string signal_name(int number) {
  const char* abbrev = ::sigabbrev_np(number);
  if (abbrev == nullptr) return fmt::format("SIG{}", number);
  return fmt::format("SIG{}", abbrev);
}

std::string exit_text(const ExitStatus& status) {
  if (status.wait_failed) return "wait failed: " + status.error;
  if (!status.signalled) return fmt::format("exit status: {}", status.code);
  return fmt::format("signal: {} ({}){}", status.code, signal_name(status.code),
                     status.core_dumped ? " (core dumped)" : "");
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnSpec& spec) {
  // Everything the child touches is built before the fork: between fork and
  // exec only async-signal-safe calls run.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(fs::os_error_text(errno));
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(fs::os_error_text(code));
  }
  if (pid == 0) {
    ::close(report[0]);
    if (::setpgid(0, 0) != 0) child_fails(report[1]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(report[1]);
    if (::getppid() != parent) ::_exit(127);  // the hub is already gone
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0) child_fails(report[1]);
    if (::dup2(2, 1) < 0) child_fails(report[1]);
    // Every other descriptor closes at the exec (the report pipe with them).
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != report[1]) ::close(fd);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    child_fails(report[1]);
  }
  ::close(report[1]);
  // Also from this side, so the group exists before anyone signals it.
  (void)::setpgid(pid, pid);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(fs::os_error_text(code));
  }
  // The child is ours and not yet reaped, so its id cannot have been reused.
  int fd = pidfd_open(pid);
  if (fd < 0) {
    int open_error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(fs::os_error_text(open_error));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fd));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill();
    (void)reap(pidfd_, pid_, true);
  }
  ::close(pidfd_);
}

void ChildProcess::kill() const {
  if (reaped_) return;
  // The unreaped child keeps its id, so the group is still its own.
  ::kill(-pid_, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (reaped_) return std::nullopt;
  auto status = reap(pidfd_, pid_, false);
  if (status) reaped_ = true;
  return status;
}

asio::awaitable<bool> until_ended(int pidfd) {
  int watch = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (watch < 0) co_return false;
  // A pidfd reads as ready once its process has ended.
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, watch);
  co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  co_return true;
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
  while (true) {
    if (auto ended = try_wait()) co_return *ended;
    if (reaped_) {
      ExitStatus failed;
      failed.wait_failed = true;
      failed.error = "the child was already reaped";
      co_return failed;
    }
    if (!co_await until_ended(pidfd_)) {
      ExitStatus failed;
      failed.wait_failed = true;
      failed.error = fs::os_error_text(errno);
      co_return failed;
    }
  }
}

}  // namespace zelm::backend_supervisor

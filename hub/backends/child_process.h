// hub/backends/child_process.h: one local model server as a child process.
//
// spawn() starts a program by path with an argument vector and a whole
// environment (no shell, no search path). The child reads /dev/null, writes
// its standard output onto the hub's standard error (the hub's own standard
// output may carry the audit copy), inherits no descriptor above 2, starts
// with default signal dispositions and an empty mask, and is killed by the
// kernel when the hub's thread that spawned it ends (parent-death SIGKILL).
// It leads a process group of its own, so the workers a server forks go
// with it: every kill and every end the handle sees (before it reaps the
// child, while the unreaped child still holds its id) is a SIGKILL to the
// whole group. The handle owns a pidfd: signals to the child go through it,
// so a reused process id is never hit. Dropping the handle kills the child
// and its group and reaps it.
//
// Threads: one owner. spawn() forks: call it from a thread that lives as
// long as the children should (an io thread of the runtime).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace zelm::backend_supervisor {

// How a child ended.
struct ExitStatus {
  bool wait_failed = false;  // waiting failed; `error` says why
  std::string error;
  bool signalled = false;
  int code = 0;    // exit code, or the signal number when signalled
  bool core_dumped = false;
};

// "exit status: N", "signal: N (SIGNAME)" (+ " (core dumped)"), or
// "wait failed: " and the error.
[[nodiscard]] std::string exit_text(const ExitStatus& status);

// The conventional name of a signal ("SIGKILL"); "SIG" and the number for
// one without a name.
[[nodiscard]] std::string signal_name(int number);

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;         // without the program name
  std::vector<std::string> environment;  // NAME=VALUE
};

class ChildProcess {
 public:
  // Errors: the text of the system's refusal ("Permission denied (os error
  // 13)"), from the fork or, through a close-on-exec pipe, from the exec.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> spawn(const SpawnSpec& spec);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int pidfd() const { return pidfd_; }

  // SIGKILL to the child's group and through the pidfd; harmless once the
  // child has been reaped.
  void kill() const;
  // Completes once the child has ended, and reaps it. Cancellable.
  [[nodiscard]] boost::asio::awaitable<ExitStatus> wait();
  // Reaps the child when it has ended; none while it runs.
  [[nodiscard]] std::optional<ExitStatus> try_wait();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

// Completes once the process behind `pidfd` has ended, without reaping it.
// False when it cannot watch it (no descriptor left). Cancellable (throws
// operation_aborted).
[[nodiscard]] boost::asio::awaitable<bool> until_ended(int pidfd);

}  // namespace zelm::backend_supervisor

// quor-init, the first process of a sandbox (the same binary as quor-sbx).
//
//   quor-init STOP-FD -- EXE [ARG]...
//
// Starts EXE as its only child behind a gate, so the command's program
// cannot start before the shim holds a pidfd for it; signals only through
// that pidfd. A byte on the stop channel, or its writer closing it, sends
// SIGTERM and, after the grace period, SIGKILL. The shim's exit status
// mirrors the command: the exit code, 128 + the signal number, or 127 for
// any other wait status and for every failure of the shim itself.
//
// Single-threaded; installs no signal handlers.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <sys/types.h>

namespace zelm::sbx::init {

inline constexpr std::chrono::nanoseconds kGracePeriod = std::chrono::seconds(2);

// Runs the shim with the arguments after the program name; returns the exit
// status. Failures are reported on standard error as "quor-init: ...".
[[nodiscard]] int init_command(std::span<const std::string> args);

// Waits for the child, stopping it on a stop-channel event. Returns its
// decoded exit status, or the error message ("waitpid: ...", "poll: ...").
// Takes ownership of `pidfd` and `stop_fd` and closes both.
[[nodiscard]] std::expected<int, std::string> wait_loop(pid_t child, int pidfd, int stop_fd,
                                                        std::chrono::nanoseconds grace);

}  // namespace zelm::sbx::init

// hub/process/dispatch.h: one invocation of zelm-hub, from arguments to exit
// status.
//
// run_process() is the whole process entry: it builds the runtime, parses
// the command line and runs the chosen mode (server or one subcommand), and
// answers the exit status:
//   0  success, "--help", "--version";
//   1  a failed command or start-up (the error report is on standard error);
//   2  a usage error (the parser's message and usage line on standard error).
// A runtime that cannot be built aborts the process with a message that
// contains "Failed building the Runtime".
//
// Threads: call once, from the main thread.
#pragma once

#include <span>
#include <string>

namespace zelm::process {

// `args` are the process arguments without the program name.
[[nodiscard]] int run_process(std::span<const std::string> args);

// The message of server mode without --config.
inline constexpr std::string_view kConfigRequired = "--config is required when no subcommand is given";

}  // namespace zelm::process

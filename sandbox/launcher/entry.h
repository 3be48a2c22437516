// Program entry of quor-sbx: picks the shim or a subcommand.
//
//   quor-sbx run ...       check a bubblewrap command line and exec it
//   quor-sbx init ...      the PID-1 shim (also when argument 0 ends in
//                          the component "quor-init")
//   quor-sbx fsync ...     flush identity-checked files and directories
//   quor-sbx listen        loopback endpoints for the isolation probe
#pragma once

#include <span>
#include <string>

namespace zelm::sbx {

// `args` is the whole argument list, argument 0 included. Returns the exit
// status (2 with the usage line for an unknown subcommand).
[[nodiscard]] int main(std::span<const std::string> args);

namespace run {

// The arguments after "run". Does not return when bubblewrap is executed;
// returns 125 after writing "quor-sbx run: CODE: WHY" for a refusal.
[[nodiscard]] int run_command(std::span<const std::string> args);

}  // namespace run
}  // namespace zelm::sbx

// The launcher of `quor-sbx run`: turns a checked run request into one exec
// of bubblewrap with exactly the right descriptors.
//
// Descriptor map: 3 the status file, 4 the stop channel (the launcher's
// standard input), 5... the roots in command-line order, then the helpers
// that some placeholder names, in the order passwd, group, init. Every root
// is opened without following a final symbolic link and must still be the
// recorded device and inode; every descriptor is checked again after it has
// been moved to its number.
//
// Status file (created exclusively, mode 0600): either one refusal line
//   {"refused":"<code>","why":"<message>"}
// or the identity line of the process that becomes bubblewrap
//   {"pid":P,"pgid":G,"start":T,"boot_id":"B"}
// followed by whatever bubblewrap writes there for --json-status-fd.
//
// Single-threaded; the launcher owns every descriptor it opens and closes
// them all when it refuses before the leader step.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "sandbox/launcher/refusal.h"
#include "sandbox/launcher/run_args.h"

namespace zelm::sbx::run::linux {

struct DescriptorSlot {
  std::string name;
  int number = 0;
};

// Numbers for "status", "stop", every root and the named helpers.
[[nodiscard]] std::vector<DescriptorSlot> assign_descriptor_numbers(const RunRequest& request);

// The synthesised files. `home` is used as given (already made safe).
[[nodiscard]] std::string synthesise_passwd(uid_t uid, gid_t gid, std::string_view user, std::string_view home);
[[nodiscard]] std::string synthesise_group(gid_t gid, std::string_view group);

// The status file's refusal line {"refused":"CODE","why":"WHY"} and a
// newline, with `"`, `\` and every character below U+0020 escaped in WHY.
[[nodiscard]] std::string refusal_json_line(const Refusal& refusal);

// bubblewrap's argument list, program path first, placeholders replaced by
// their numbers and the shim's tail "-- /run/quor/quor-init 4 -- exe args".
[[nodiscard]] std::vector<std::string> build_bwrap_argv(const RunRequest& request, std::string_view bwrap_path,
                                                        const std::vector<DescriptorSlot>& slots);

// Opens, checks and stages every descriptor, becomes a session leader and
// executes bubblewrap with an empty environment. Returns only a refusal
// raised before the leader step; a refusal after it ends the process with
// status 125. When the process already leads a process group it forks, and
// the parent mirrors the child's end (wait_and_mirror).
[[nodiscard]] Refusal launch_sandbox(const RunRequest& request, std::string_view bwrap_path,
                                     std::string_view self_path);

// Closes every descriptor from `first` up, with close_range or one by one.
void close_from(int first);

// Waits for `child` and ends the process with its status: the exit code,
// 128 + the signal number, or 127; 125 if waiting fails.
[[noreturn]] void wait_and_mirror(pid_t child);

}  // namespace zelm::sbx::run::linux

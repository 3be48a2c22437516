// hub/backends/reaper.h: before a local model server starts, a stale copy
// of the same program that still holds its port is killed.
//
// lsof names every process with a socket on the port, listening or merely
// connected; only one that holds it is a stale server. A process is hit
// only when all of these hold: it has a TCP socket in the LISTEN state on
// the port (from /proc/net/tcp and tcp6, matched by socket inode against
// its descriptors), it runs as the hub's own user (real and effective id),
// and it runs the backend's own program: its executable, or for a script
// the first or second argument the kernel gave its interpreter, equals
// `exec` (both compared in canonical form). Never the hub itself. Each
// candidate is opened as a pidfd before it is examined, and the signal goes
// through that pidfd, so a process id reused in between is never signalled.
//
// Threads: reap_stale_port() blocks (it runs lsof and waits for the killed
// process to end): run it on the blocking pool. The rest is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::backend_supervisor {

inline constexpr std::string_view kLsofProgram = "/usr/bin/lsof";

// The port of a health URL: after "://" (when present), before the first
// "/", after the last ":"; decimal with an optional "+", at most 65535.
[[nodiscard]] std::optional<std::uint16_t> port_of_health_url(std::string_view url);

// The path resolved to its canonical absolute form; the text unchanged
// when that fails. Invalid UTF-8 is replaced.
[[nodiscard]] std::string canonical_path_text(std::string_view path);

// The process ids of lsof's terse output, in order (other tokens skipped).
[[nodiscard]] std::vector<std::int32_t> listed_pids(std::string_view output);

// The socket inodes of the LISTEN rows for `port` in one /proc/net/tcp or
// tcp6 table (the header line and malformed rows skipped).
[[nodiscard]] std::vector<std::uint64_t> listening_inodes(std::string_view table, std::uint16_t port);

// Kills (SIGKILL) every process listening on TCP `port` that runs `exec` as
// the hub's user,
// and waits (bounded) until each has ended. Every failure is swallowed.
void reap_stale_port(std::uint16_t port, const std::string& exec, const std::string& lsof = std::string(kLsofProgram));

}  // namespace zelm::backend_supervisor

// hub/backends/reaper.h: before a local model server starts, a stale copy
// of the same program that still holds its port is killed.
//
// Only a process whose executable is the backend's own program (both
// compared in canonical form) is hit, never the hub itself, never another
// program on the port. Each candidate is opened as a pidfd before its
// executable is read, and the signal goes through that pidfd, so a process
// id reused in between is never signalled.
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

// Kills (SIGKILL) every process on TCP `port` whose executable is `exec`,
// and waits (bounded) until each has ended. Every failure is swallowed.
void reap_stale_port(std::uint16_t port, const std::string& exec, const std::string& lsof = std::string(kLsofProgram));

}  // namespace zelm::backend_supervisor

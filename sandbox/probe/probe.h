// quor-canary: proves from inside a sandbox that its isolation holds.
//
//   quor-canary probe [--secret F] [--home D [--home-skeleton NAME]...]
//                     [--outside D] [--tcp PORT] [--udp PORT] [--ipc]
//                     [--repo D]
//   quor-canary fds
//
// probe runs one check per option, in a fixed order, and prints one line per
// check afterwards: "ok KEY" or "fail KEY WHY". Exit status 0 when at least
// one check ran and none failed, 1 otherwise, 2 for an option error. fds
// lists every open descriptor below 1024 as "FD DEV INO CLOEXEC".
//
// Single-threaded; the only child process is git, waited for at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelm::canary {

struct ProbeOptions {
  std::optional<std::uint16_t> tcp_port;
  std::optional<std::uint16_t> udp_port;
  bool ipc = false;
  std::optional<std::string> home;
  std::vector<std::string> home_skeleton;
  std::optional<std::string> repo;
  std::optional<std::string> secret;
  std::optional<std::string> outside;
};

struct CheckResult {
  std::string key;
  std::optional<std::string> why;  // absent when the check passed
};

// Parses the arguments after "probe". The error is the message that follows
// "quor-canary: " on standard error.
[[nodiscard]] std::expected<ProbeOptions, std::string> parse_probe_options(std::span<const std::string> args);

// Runs every check that `options` asks for, in the fixed check order.
[[nodiscard]] std::vector<CheckResult> run_checks(const ProbeOptions& options);

// "ok KEY\n" / "fail KEY WHY\n" for each result, in order.
[[nodiscard]] std::string result_lines(const std::vector<CheckResult>& results);

// The fds listing, one "FD DEV INO CLOEXEC\n" line per open descriptor.
[[nodiscard]] std::string descriptor_lines();

}  // namespace zelm::canary

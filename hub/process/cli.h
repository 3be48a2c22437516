// hub/process/cli.h: the zelm-hub command line as typed values.
//
// `cli_command()` is the grammar (one declaration per command, option and
// help text); `parse_cli()` turns the process arguments into a `Cli`, or into
// the help, version or usage-error output the process prints instead.
//
// Adding a subcommand: declare its grammar in cli.cpp, add its argument
// record to `Subcommand` below and its conversion in cli.cpp, and give it a
// runner in dispatch.cpp. Nothing else changes.
//
// Pure; safe from any thread. The grammar is built once and never changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "hub/process/command_line.h"

namespace zelm::process {

inline constexpr std::string_view kProgramName = "zelm-hub";
inline constexpr std::string_view kProgramVersion = "0.50.7";

struct KeysCreateArgs {
  std::string principal;
  bool secret_stdin = false;
  bool replace = false;
  std::optional<std::uint64_t> ttl;
  friend bool operator==(const KeysCreateArgs&, const KeysCreateArgs&) = default;
};
struct KeysListArgs {
  friend bool operator==(const KeysListArgs&, const KeysListArgs&) = default;
};
struct KeysRevokeArgs {
  friend bool operator==(const KeysRevokeArgs&, const KeysRevokeArgs&) = default;
};
struct KeysEnsureArgs {
  std::string principal;
  friend bool operator==(const KeysEnsureArgs&, const KeysEnsureArgs&) = default;
};
struct KeysArgs {
  std::string keystore;
  std::variant<KeysCreateArgs, KeysListArgs, KeysRevokeArgs, KeysEnsureArgs> action;
  friend bool operator==(const KeysArgs&, const KeysArgs&) = default;
};

struct KeygenArgs {
  std::string out;
  friend bool operator==(const KeygenArgs&, const KeygenArgs&) = default;
};
struct SignArgs {
  std::string bundle;
  std::string key;
  friend bool operator==(const SignArgs&, const SignArgs&) = default;
};
struct VerifyArgs {
  std::string bundle;
  std::string pubkey;
  friend bool operator==(const VerifyArgs&, const VerifyArgs&) = default;
};
struct PolicyArgs {
  std::variant<KeygenArgs, SignArgs, VerifyArgs> action;
  friend bool operator==(const PolicyArgs&, const PolicyArgs&) = default;
};
struct PluginArgs {
  std::variant<SignArgs, VerifyArgs> action;
  friend bool operator==(const PluginArgs&, const PluginArgs&) = default;
};

struct ListShapesArgs {
  friend bool operator==(const ListShapesArgs&, const ListShapesArgs&) = default;
};

// No subcommand (server mode) is std::monostate.
using Subcommand = std::variant<std::monostate, KeysArgs, PolicyArgs, PluginArgs, ListShapesArgs>;

struct Cli {
  std::optional<std::string> config;
  Subcommand command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The whole grammar, rooted at "zelm-hub". Lives for the process.
[[nodiscard]] const CommandSpec& cli_command();

// The process arguments without the program name.
[[nodiscard]] std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

}  // namespace zelm::process

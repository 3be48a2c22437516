// hub/process/command_line.h: a small declarative command-line parser.
//
// A program's grammar is a tree of `CommandSpec`: each command has long
// options and, optionally, sub-commands. The parser enforces that an option
// belongs to the command it is declared under: it must be written after that
// command's word and before the next command word. Every command accepts
// "--help"/"-h"; a command with sub-commands also accepts a `help`
// sub-command; the root accepts "--version"/"-V" when it has a version.
//
// The parser writes nothing itself: it answers either the parsed line or a
// `ParseExit` (the text to print, the stream and the exit status), so the
// caller decides where output goes and tests can compare exact texts.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelm::process {

// One long option ("--name value", "--name=value") or flag ("--name").
struct OptionSpec {
  std::string name;        // with the leading dashes: "--config"
  std::string value_name;  // "PATH"; empty makes the option a flag
  std::string help;
  bool required = false;
  // Options of the same command that must not be given together with this.
  std::vector<std::string> conflicts_with;
  // Options of the same command that must be given when this one is.
  std::vector<std::string> needs;
  // Checks a value; answers the reason it is refused, or nullopt.
  std::function<std::optional<std::string>(std::string_view)> check;

  [[nodiscard]] bool is_flag() const { return value_name.empty(); }
};

struct CommandSpec {
  std::string name;
  std::string about;  // one line, shown in help pages and command lists
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> commands;
  bool command_required = false;
  std::string version;  // root only; non-empty adds "--version"/"-V"
};

// The options given to one command of the matched path.
struct ParsedCommand {
  const CommandSpec* spec = nullptr;  // points into the grammar passed in
  std::map<std::string, std::string, std::less<>> values;  // flags map to ""

  [[nodiscard]] bool has(std::string_view option) const;
  // REQUIRES: has(option).
  [[nodiscard]] const std::string& value(std::string_view option) const;
  [[nodiscard]] std::optional<std::string> optional_value(std::string_view option) const;
};

// The matched commands, root first. Pointers refer to the grammar, which
// must outlive the result.
using ParsedLine = std::vector<ParsedCommand>;

// What to do instead of running a command.
struct ParseExit {
  enum class Stream { Stdout, Stderr };
  int status = 0;       // 0 for help and version, 2 for usage errors
  Stream stream = Stream::Stdout;
  std::string text;     // ends with a newline
};

inline constexpr int kUsageStatus = 2;

// Parses `args` (without the program name) against `root`.
[[nodiscard]] std::variant<ParsedLine, ParseExit> parse_command_line(const CommandSpec& root,
                                                                     std::span<const std::string> args);

// The help page of the command reached by `path` (names below the root).
// REQUIRES: every name in `path` names a sub-command of the one before.
[[nodiscard]] std::string render_help(const CommandSpec& root, std::span<const std::string> path);

}  // namespace zelm::process

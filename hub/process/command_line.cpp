/*
 * Matches argument words, left to right, against a tree of command specs and answers either the
 * matched commands with their options or a finished text with its stream and status. Two vectors
 * grow in step during the parse: the specs walked so far, root first, and the options read for
 * each. The specs vector also feeds the help and error builders, which read its last element and
 * so need it non-empty. A word that fits nothing ends the parse at once, while rules between
 * options wait until the last word has been read.
 */
#include "hub/process/command_line.h"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

namespace zelm::process {
namespace {

constexpr std::string_view kHelpLong = "--help";
constexpr std::string_view kHelpShort = "-h";
constexpr std::string_view kVersionLong = "--version";
constexpr std::string_view kVersionShort = "-V";
constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpHelp = "Print this help";
constexpr std::string_view kVersionHelp = "Print the name and version";
constexpr std::string_view kHelpCommandHelp = "Print this help, or the help of the named command";

// Compares the whole name, dashes included; the first match wins if a grammar repeats one. The
// pointer refers into `spec`.
const OptionSpec* find_option(const CommandSpec& spec, std::string_view name) {
  for (const auto& option : spec.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const CommandSpec* find_command(const CommandSpec& spec, std::string_view name) {
  for (const auto& command : spec.commands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string option_with_value(const OptionSpec& option) {
  if (option.is_flag()) return option.name;
  return fmt::format("{} <{}>", option.name, option.value_name);
}

// "zelm-hub keys create": the names of the matched commands.
std::string command_path(const std::vector<const CommandSpec*>& specs) {
  std::string out;
  for (const auto* spec : specs) {
    if (!out.empty()) out += ' ';
    out += spec->name;
  }
  return out;
}

// Names the full path but lists only the last command's options: a root may give "tool [--level
// <N>] [COMMAND]" while its sub-command gives just "tool run".
std::string usage_line(const std::vector<const CommandSpec*>& specs) {
  std::string out = command_path(specs);
  const CommandSpec& spec = *specs.back();
  for (const auto& option : spec.options) {
    out += ' ';
    if (option.required) {
      out += option_with_value(option);
    } else {
      out += '[' + option_with_value(option) + ']';
    }
  }
  if (!spec.commands.empty()) out += spec.command_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// The first pass finds the longest left cell, the second pads to it. With "run" and "help" the
// width is 4, so "run" gets one pad space before the two-space gap. The inner braces of the format
// take `width`.
void append_table(std::string& out, std::string_view title,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    out += fmt::format("  {:<{}}  {}\n", left, width, right);
  }
}

std::string help_page(const std::vector<const CommandSpec*>& specs) {
  const CommandSpec& spec = *specs.back();
  std::string out;
  if (!spec.about.empty()) out += spec.about + "\n\n";
  out += "Usage: " + usage_line(specs) + "\n";
  if (!spec.commands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& command : spec.commands) rows.emplace_back(command.name, command.about);
    // Built-in words are not part of the grammar, so their rows are added here, under the
    // conditions on which the parser accepts them.
    rows.emplace_back(std::string(kHelpCommand), std::string(kHelpCommandHelp));
    append_table(out, "Commands", rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : spec.options) rows.emplace_back(option_with_value(option), option.help);
  rows.emplace_back(fmt::format("{}, {}", kHelpShort, kHelpLong), std::string(kHelpHelp));
  if (!spec.version.empty()) {
    rows.emplace_back(fmt::format("{}, {}", kVersionShort, kVersionLong), std::string(kVersionHelp));
  }
  append_table(out, "Options", rows);
  return out;
}

ParseExit usage_error(const std::vector<const CommandSpec*>& specs, std::string_view message) {
  return ParseExit{
      .status = kUsageStatus,
      .stream = ParseExit::Stream::Stderr,
      .text = fmt::format("error: {}\n\nUsage: {}\n\nRun '{} --help' for the options of this command.\n",
                          message, usage_line(specs), command_path(specs)),
  };
}

ParseExit help_exit(const std::vector<const CommandSpec*>& specs) {
  return ParseExit{.status = 0, .stream = ParseExit::Stream::Stdout, .text = help_page(specs)};
}

// `help [COMMAND...]` below the command at specs.back().
ParseExit help_command(std::vector<const CommandSpec*> specs, std::span<const std::string> names) {
  // Keeps the command where `help` was typed, because `specs` grows below. For "tool help run x"
  // the message says 'tool run' has no command 'x', while the usage line still shows "tool".
  std::vector<const CommandSpec*> help_specs = specs;
  for (const auto& name : names) {
    const CommandSpec* next = find_command(*specs.back(), name);
    if (next == nullptr) {
      return usage_error(help_specs, fmt::format("'{}' has no command '{}'", command_path(specs), name));
    }
    specs.push_back(next);
  }
  return help_exit(specs);
}

// Checks the rules of one command once every word has been read.
std::optional<std::string> check_command(const ParsedCommand& parsed) {
  // Conflicts and needs come before missing options, so a clash is what gets reported when both
  // apply. Only this command's own values are consulted, and a conflict declared on one of the two
  // options is enough.
  for (const auto& option : parsed.spec->options) {
    if (!parsed.has(option.name)) continue;
    for (const auto& other : option.conflicts_with) {
      if (parsed.has(other)) return fmt::format("'{}' cannot be used together with '{}'", option.name, other);
    }
    for (const auto& other : option.needs) {
      if (!parsed.has(other)) return fmt::format("'{}' can only be used together with '{}'", option.name, other);
    }
  }
  for (const auto& option : parsed.spec->options) {
    if (option.required && !parsed.has(option.name)) {
      return fmt::format("the required option '{}' is missing", option_with_value(option));
    }
  }
  return std::nullopt;
}

}  // namespace

// Presence of the key is what counts, so an option given with an empty value is still given.
bool ParsedCommand::has(std::string_view option) const { return values.find(option) != values.end(); }

const std::string& ParsedCommand::value(std::string_view option) const {
  auto it = values.find(option);
  assert(it != values.end());
  return it->second;
}

// Keeps "absent" (nullopt) apart from "given but empty" (an empty string).
std::optional<std::string> ParsedCommand::optional_value(std::string_view option) const {
  auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::variant<ParsedLine, ParseExit> parse_command_line(const CommandSpec& root, std::span<const std::string> args) {
  ParsedLine line{ParsedCommand{.spec = &root, .values = {}}};
  std::vector<const CommandSpec*> specs{&root};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const CommandSpec& spec = *specs.back();
    // Fetched anew for each word, since the push_back further down may move the elements of
    // `line`; nothing uses this reference after that call.
    ParsedCommand& current = line.back();
    // Answered before any rule check, so help works even when required options are missing. A word
    // already taken as an option's value never gets here: in "--level --help" the second word is
    // the value.
    if (word == kHelpLong || word == kHelpShort) return help_exit(specs);
    if (!spec.version.empty() && (word == kVersionLong || word == kVersionShort)) {
      return ParseExit{.status = 0, .stream = ParseExit::Stream::Stdout,
                       .text = fmt::format("{} {}\n", spec.name, spec.version)};
    }
    // A bare "--" is not treated as an option and goes on to the command lookup.
    if (word.starts_with("--") && word.size() > 2) {
      std::size_t eq = word.find('=');
      // Without '=' `eq` is npos and the whole word is the name. The split is at the first '=', so
      // "--level=a=b" has the value "a=b".
      std::string_view name = std::string_view(word).substr(0, eq);
      const OptionSpec* option = find_option(spec, name);
      if (option == nullptr) {
        // The plain words were answered above, so this is reached only by forms such as
        // "--help=x".
        if (name == kHelpLong || (!spec.version.empty() && name == kVersionLong)) {
          return usage_error(specs, fmt::format("'{}' takes no value", name));
        }
        return usage_error(specs, fmt::format("'{}' is not an option of '{}'", name, command_path(specs)));
      }
      if (current.has(option->name)) {
        return usage_error(specs, fmt::format("'{}' may be given only once", option->name));
      }
      std::string value;
      if (option->is_flag()) {
        if (eq != std::string::npos) return usage_error(specs, fmt::format("'{}' takes no value", option->name));
      } else if (eq != std::string::npos) {
        value = word.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next word whatever it looks like, and advances `i` so that the loop does not
        // read it again.
        value = args[++i];
      } else {
        return usage_error(specs, fmt::format("'{}' needs a value <{}>", option->name, option->value_name));
      }
      // An empty std::function would throw when called, hence the test. A flag with a check is
      // checked against an empty string.
      if (option->check) {
        if (auto reason = option->check(value)) {
          return usage_error(specs, fmt::format("invalid value '{}' for '{}': {}", value,
                                                option_with_value(*option), *reason));
        }
      }
      current.values.emplace(option->name, std::move(value));
      continue;
    }
    if (!spec.commands.empty()) {
      // Tested before the grammar's own commands, so a declared command called "help" is not
      // reached from here. With no further words the subspan is empty and the current command's
      // page is shown.
      if (word == kHelpCommand) return help_command(specs, args.subspan(i + 1));
      if (const CommandSpec* next = find_command(spec, word)) {
        specs.push_back(next);
        line.push_back(ParsedCommand{.spec = next, .values = {}});
        // A command that needs a sub-command and got no words at all
        // answers with its own help instead of a one-line complaint.
        if (next->command_required && i + 1 == args.size()) {
          ParseExit page = help_exit(specs);
          page.status = kUsageStatus;
          page.stream = ParseExit::Stream::Stderr;
          return page;
        }
        continue;
      }
    }
    return usage_error(specs, fmt::format("unexpected argument '{}' for '{}'", word, command_path(specs)));
  }
  // Grows along with the line, so the usage text belongs to the command whose rule was broken, not
  // to the deepest one matched.
  std::vector<const CommandSpec*> prefix;
  for (const auto& parsed : line) {
    prefix.push_back(parsed.spec);
    if (auto problem = check_command(parsed)) return usage_error(prefix, *problem);
  }
  // Still needed after the early help page above: this catches a root given no command word, and a
  // sub-command followed by options only.
  if (specs.back()->command_required) {
    std::string names;
    for (const auto& command : specs.back()->commands) {
      if (!names.empty()) names += ", ";
      names += command.name;
    }
    return usage_error(specs, fmt::format("'{}' needs a command: {}", command_path(specs), names));
  }
  return line;
}

std::string render_help(const CommandSpec& root, std::span<const std::string> path) {
  std::vector<const CommandSpec*> specs{&root};
  for (const auto& name : path) {
    const CommandSpec* next = find_command(*specs.back(), name);
    assert(next != nullptr);
    specs.push_back(next);
  }
  return help_page(specs);
}

}  // namespace zelm::process

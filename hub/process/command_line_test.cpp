/*
 * Pins the exact help and error texts and the shape of a successful parse, using one small grammar
 * with an optional root option, one sub-command and a version.
 */
#include "hub/process/command_line.h"

#include <gtest/gtest.h>

namespace zelm::process {
namespace {

CommandSpec grammar() {
  return CommandSpec{
      .name = "tool",
      .about = "A tool",
      .options = {OptionSpec{.name = "--level", .value_name = "N", .help = "How much", .required = false,
                             .conflicts_with = {}, .needs = {}, .check = {}}},
      .commands = {CommandSpec{.name = "run", .about = "Run it", .options = {}, .commands = {},
                               .command_required = false, .version = {}}},
      .command_required = false,
      .version = "1.2",
  };
}

TEST(CommandLine, HelpPageLayout) {
  EXPECT_EQ(render_help(grammar(), {}),
            "A tool\n"
            "\n"
            "Usage: tool [--level <N>] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  run   Run it\n"
            "  help  Print this help, or the help of the named command\n"
            "\n"
            "Options:\n"
            "  --level <N>    How much\n"
            "  -h, --help     Print this help\n"
            "  -V, --version  Print the name and version\n");
}

TEST(CommandLine, UsageErrorLayout) {
  CommandSpec spec = grammar();
  // `--level` belongs to the root, but after "run" only the options of `run` are searched, so the
  // word is refused and the usage line is that of `run`.
  std::vector<std::string> args{"run", "--level", "3"};
  auto result = parse_command_line(spec, args);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
  EXPECT_EQ(std::get<ParseExit>(result).text,
            "error: '--level' is not an option of 'tool run'\n"
            "\n"
            "Usage: tool run\n"
            "\n"
            "Run 'tool run --help' for the options of this command.\n");
}

TEST(CommandLine, ParsedLineKeepsEachCommandsOptions) {
  // Held in a local because the result points into the grammar, and `line[1].spec` is read below.
  CommandSpec spec = grammar();
  // "--level=" counts as given with an empty value, so the lookup answers "" and not nullopt.
  // "run" then opens a second entry with its own empty map.
  std::vector<std::string> args{"--level=", "run"};
  auto result = parse_command_line(spec, args);
  ASSERT_TRUE(std::holds_alternative<ParsedLine>(result));
  const auto& line = std::get<ParsedLine>(result);
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].optional_value("--level"), std::optional<std::string>(""));
  EXPECT_EQ(line[1].spec->name, "run");
  EXPECT_TRUE(line[1].values.empty());
}

}  // namespace
}  // namespace zelm::process

/*
 * Runs command lines through `parse_cli()` and checks what comes back. Two tables carry most
 * cases. Rows that must be accepted are compared with a complete `Cli`, while rows that end in
 * help, version or a usage error are checked by status, stream and a piece of the text. The
 * remaining tests render help pages and look for exact lines in them, so a changed help text has
 * to be changed here as well.
 */
#include "hub/process/cli.h"

#include <gtest/gtest.h>

#include "base/build_info/build_info.h"

namespace zelm::process {
namespace {

// Takes a vector so that tests can pass a braced list of words, which then becomes the span
// `parse_cli()` expects. The vector dies when this function returns; the results stay usable
// because the arguments in `Cli` and the text in `ParseExit` are owned strings, not views of the
// words.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) { return parse_cli(args); }

// `kProgramVersion` is a literal in cli.h, so nothing but this comparison ties it to the build's
// version. The two version rows of the exit table repeat the number and have to move with it.
TEST(ParseCli, VersionIsTheBuildsVersion) { EXPECT_EQ(kProgramVersion, build_info::version()); }

// One accepted command line. The expectation is a whole `Cli`, compared by the defaulted equality
// operators, so an option that lands in the wrong field or sets an extra one fails the row too.
struct ParsedRow {
  std::vector<std::string> args;
  Cli expected;
  // Printed when the row fails; the loop prints no row number, so this text is what identifies the
  // row.
  const char* why;
};

TEST(ParseCli, AcceptedLines) {
  // The `ttl` rows tell an absent option from a given one: without `--ttl` the optional is empty,
  // while `--ttl 0` gives an optional that holds 0, and the two compare unequal. The upper bound
  // is 2^64 - 1, 18446744073709551615, which must arrive without loss; the exit table holds the
  // next number up, which is refused.
  const ParsedRow rows[] = {
      {{}, Cli{}, "no arguments: server mode without --config (refused later, status 1)"},
      {{"--config", "hub.toml"}, Cli{.config = "hub.toml", .command = {}}, "server mode"},
      {{"--config=hub.toml"}, Cli{.config = "hub.toml", .command = {}}, "value after an equals sign"},
      {{"--config", "--odd"}, Cli{.config = "--odd", .command = {}}, "the next word is the value, whatever it is"},
      {{"list-shapes"}, Cli{.config = {}, .command = ListShapesArgs{}}, "list-shapes"},
      {{"--config", "missing.toml", "list-shapes"},
       Cli{.config = "missing.toml", .command = ListShapesArgs{}},
       "--config before the subcommand is accepted (and ignored by list-shapes)"},
      {{"keys", "--keystore", "k.redb", "list"},
       Cli{.config = {}, .command = KeysArgs{.keystore = "k.redb", .action = KeysListArgs{}}},
       "keys list"},
      {{"keys", "--keystore", "k", "revoke"}, Cli{.config = {}, .command = KeysArgs{.keystore = "k", .action = KeysRevokeArgs{}}},
       "keys revoke"},
      {{"keys", "--keystore", "k", "ensure", "--principal", "p"},
       Cli{.config = {}, .command = KeysArgs{.keystore = "k", .action = KeysEnsureArgs{.principal = "p"}}},
       "keys ensure"},
      {{"keys", "--keystore", "k", "create", "--principal", "p"},
       Cli{.config = {}, .command = KeysArgs{.keystore = "k", .action = KeysCreateArgs{.principal = "p", .secret_stdin = false, .replace = false, .ttl = {}}}},
       "minted key"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--secret-stdin", "--replace"},
       Cli{.config = {},
           .command = KeysArgs{.keystore = "k",
                               .action = KeysCreateArgs{.principal = "p", .secret_stdin = true, .replace = true, .ttl = {}}}},
       "caller's secret replacing the others"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "0"},
       Cli{.config = {},
           .command = KeysArgs{.keystore = "k", .action = KeysCreateArgs{.principal = "p", .secret_stdin = false, .replace = false, .ttl = 0}}},
       "ttl 0 passes the parser; the keys command refuses it"},
      {{"keys", "--keystore", "k", "create", "--ttl=+3600", "--principal", "p"},
       Cli{.config = {},
           .command = KeysArgs{.keystore = "k", .action = KeysCreateArgs{.principal = "p", .secret_stdin = false, .replace = false, .ttl = 3600}}},
       "leading plus; options of one command in any order"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "18446744073709551615"},
       Cli{.config = {},
           .command = KeysArgs{.keystore = "k",
                               .action = KeysCreateArgs{.principal = "p", .secret_stdin = false, .replace = false, .ttl = 18446744073709551615ull}}},
       "the largest u64"},
      {{"policy", "keygen", "--out", "seed"}, Cli{.config = {}, .command = PolicyArgs{KeygenArgs{.out = "seed"}}},
       "policy keygen"},
      {{"policy", "sign", "--bundle", "b.toml", "--key", "seed"},
       Cli{.config = {}, .command = PolicyArgs{SignArgs{.bundle = "b.toml", .key = "seed"}}}, "policy sign"},
      {{"policy", "verify", "--bundle", "b.toml", "--pubkey", "ab"},
       Cli{.config = {}, .command = PolicyArgs{VerifyArgs{.bundle = "b.toml", .pubkey = "ab"}}}, "policy verify"},
      {{"plugin", "sign", "--bundle", "p.wasm", "--key", "seed"},
       Cli{.config = {}, .command = PluginArgs{SignArgs{.bundle = "p.wasm", .key = "seed"}}}, "plugin sign"},
      {{"plugin", "verify", "--pubkey", "ab", "--bundle", "p.wasm"},
       Cli{.config = {}, .command = PluginArgs{VerifyArgs{.bundle = "p.wasm", .pubkey = "ab"}}}, "plugin verify"},
  };
  for (const auto& row : rows) {
    auto result = parse(row.args);
    // Stops the test here because `std::get<Cli>` below would throw on the other alternative. The
    // message is evaluated only when the assertion fails, and then the variant does hold a
    // `ParseExit`, so reading its text is valid and shows the usage error that was not expected.
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << row.why << ": " << std::get<ParseExit>(result).text;
    EXPECT_EQ(std::get<Cli>(result), row.expected) << row.why;
  }
}

// One command line that yields output instead of a `Cli`. Only a part of the text is given, so the
// wording around it can change without touching the row.
struct ExitRow {
  std::vector<std::string> args;
  // In these rows 0 goes with standard output, for help or version that was asked for, and 2 goes
  // with standard error. The same help page can appear under both: `keys --help` gives 0, but
  // `keys` alone gives 2.
  int status;
  ParseExit::Stream stream;
  std::string_view contains;
  const char* why;
};

constexpr auto kOut = ParseExit::Stream::Stdout;
constexpr auto kErr = ParseExit::Stream::Stderr;

TEST(ParseCli, HelpVersionAndUsageErrors) {
  // Several rows fix which rule wins when more than one applies. `keys --help` prints help
  // although the required `--keystore` is absent. `keys create --keystore k --principal p` is
  // refused because `--keystore` is not an option of `create`, not because `keys` lacks it: an
  // option counts only at the level that declares it, before the next command word. `--replace=1
  // --secret-stdin` fails on the value, although the option it depends on is present.
  const ExitRow rows[] = {
      {{"--version"}, 0, kOut, "zelm-hub 0.50.7\n", "version"},
      {{"-V"}, 0, kOut, "zelm-hub 0.50.7\n", "short version flag"},
      {{"--help"}, 0, kOut, "Usage: zelm-hub [--config <PATH>] [COMMAND]", "top-level help"},
      {{"-h"}, 0, kOut, "Usage: zelm-hub [--config <PATH>] [COMMAND]", "short help flag"},
      {{"help"}, 0, kOut, "Usage: zelm-hub [--config <PATH>] [COMMAND]", "help subcommand"},
      {{"help", "keys"}, 0, kOut, "Usage: zelm-hub keys --keystore <PATH> <COMMAND>", "help for a subcommand"},
      {{"keys", "help", "create"}, 0, kOut, "Usage: zelm-hub keys create --principal <PRINCIPAL>", "nested help"},
      {{"keys", "--help"}, 0, kOut, "Usage: zelm-hub keys", "help before required options"},
      {{"keys", "create", "--help"}, 0, kOut, "Principal id the new key resolves to", "action help"},
      {{"keys"}, 2, kErr, "Usage: zelm-hub keys --keystore <PATH> <COMMAND>", "keys alone prints its help"},
      {{"policy"}, 2, kErr, "Usage: zelm-hub policy <COMMAND>", "policy alone prints its help"},
      {{"plugin"}, 2, kErr, "Usage: zelm-hub plugin <COMMAND>", "plugin alone prints its help"},
      {{"keys", "--keystore", "k"}, 2, kErr, "error: 'zelm-hub keys' needs a command: create, list, revoke, ensure",
       "keys without an action"},
      {{"keys", "list"}, 2, kErr, "the required option '--keystore <PATH>' is missing", "missing --keystore"},
      {{"keys", "--keystore", "k", "create", "--keystore", "k"}, 2, kErr,
       "'--keystore' is not an option of 'zelm-hub keys create'", "--keystore after the action word"},
      {{"keys", "create", "--keystore", "k", "--principal", "p"}, 2, kErr,
       "'--keystore' is not an option of 'zelm-hub keys create'", "--keystore belongs to keys"},
      {{"keys", "--keystore", "k", "--config", "c", "list"}, 2, kErr,
       "'--config' is not an option of 'zelm-hub keys'", "--config belongs to the top level"},
      {{"keys", "--keystore", "k", "list", "--help=yes"}, 2, kErr, "'--help' takes no value", "help with a value"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--secret-stdin", "--ttl", "5"}, 2, kErr,
       "'--secret-stdin' cannot be used together with '--ttl'", "secret-stdin conflicts with ttl"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--replace"}, 2, kErr,
       "'--replace' can only be used together with '--secret-stdin'", "replace requires secret-stdin"},
      {{"keys", "--keystore", "k", "create"}, 2, kErr, "the required option '--principal <PRINCIPAL>' is missing",
       "create without a principal"},
      {{"keys", "--keystore", "k", "create", "--principal"}, 2, kErr, "'--principal' needs a value <PRINCIPAL>",
       "option at the end without its value"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--replace=1", "--secret-stdin"}, 2, kErr,
       "'--replace' takes no value", "flags take no value"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "-1"}, 2, kErr,
       "invalid value '-1' for '--ttl <SECS>'", "negative ttl"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "18446744073709551616"}, 2, kErr,
       "invalid value '18446744073709551616'", "ttl beyond u64"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "+"}, 2, kErr, "invalid value '+'",
       "plus alone"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "0x10"}, 2, kErr, "invalid value '0x10'",
       "hexadecimal"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", " 5"}, 2, kErr, "invalid value ' 5'",
       "white space"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "++5"}, 2, kErr, "invalid value '++5'",
       "two plus signs"},
      {{"keys", "--keystore", "k", "create", "--principal", "p", "--ttl", "1", "--ttl", "2"}, 2, kErr,
       "'--ttl' may be given only once", "repeated option"},
      {{"--config", "a", "--config", "b"}, 2, kErr, "'--config' may be given only once", "repeated --config"},
      {{"serve"}, 2, kErr, "unexpected argument 'serve' for 'zelm-hub'", "unknown word"},
      {{"-c", "x"}, 2, kErr, "unexpected argument '-c' for 'zelm-hub'", "no short options"},
      {{"keys", "--version"}, 2, kErr, "'--version' is not an option of 'zelm-hub keys'", "version only on top"},
      {{"list-shapes", "extra"}, 2, kErr, "unexpected argument 'extra' for 'zelm-hub list-shapes'",
       "list-shapes takes nothing"},
      {{"help", "nope"}, 2, kErr, "'zelm-hub' has no command 'nope'", "help for an unknown command"},
      {{"policy", "keygen"}, 2, kErr, "the required option '--out <PATH>' is missing", "keygen without --out"},
      {{"plugin", "keygen", "--out", "x"}, 2, kErr, "unexpected argument 'keygen' for 'zelm-hub plugin'",
       "plugin has no keygen"},
      {{"policy", "verify", "--bundle", "b"}, 2, kErr, "the required option '--pubkey <HEX>' is missing",
       "verify without --pubkey"},
  };
  for (const auto& row : rows) {
    auto result = parse(row.args);
    // An accepted line holds a `Cli` and has no text to inspect, so the test stops instead of
    // letting `std::get` throw.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << row.why;
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, row.status) << row.why;
    EXPECT_EQ(exit.stream, row.stream) << row.why;
    // The whole text is added to the message because the searched part alone would not show what
    // the parser said instead.
    EXPECT_NE(exit.text.find(row.contains), std::string::npos) << row.why << "\n" << exit.text;
    // Applies to help and errors alike. Most rows search for a piece from the middle of a line, so
    // they would not notice a missing final newline.
    EXPECT_TRUE(exit.text.ends_with('\n')) << row.why;
  }
}

// The searched lines include indentation, padding and the closing newline, so the column layout is
// checked together with the words. Command texts start 13 characters after the indent: `keys` is 4
// characters plus 9 spaces, `list-shapes` is 11 plus 2. Option texts start after 17: `--config
// <PATH>` is 15 plus 2, `-V, --version` is 13 plus 4.
TEST(ParseCli, TopLevelHelpListsEveryCommandWithItsText) {
  auto result = parse({"--help"});
  // A reference into `result`, which therefore has to be a named variable that outlives the
  // searches. If the parser returned a `Cli`, `std::get` would throw and the test would fail.
  const std::string& text = std::get<ParseExit>(result).text;
  for (std::string_view line : {
           "  keys         Manage the API-key keystore (create / list / revoke)\n",
           "  policy       Manage policy-bundle signing (Ed25519)\n",
           "  plugin       Manage plugin-bundle signing (Ed25519)\n",
           "  list-shapes  Print the deployment-shape registry (deploy/shapes.toml). Useful to discover supported "
           "install modes without leaving the binary\n",
           "  --config <PATH>  Path to the TOML configuration file (run-mode; omit when using a subcommand)\n",
           "  -V, --version    Print the name and version\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// The adjacent literals join into one string without a line break, so each help text must be
// printed as a single unwrapped line. The closing newline makes sure nothing follows the text. The
// left column is not part of the search, so padding may change here.
TEST(ParseCli, KeysCreateHelpCarriesTheExactTexts) {
  auto result = parse({"keys", "create", "--help"});
  const std::string& text = std::get<ParseExit>(result).text;
  for (std::string_view help : {
           "Create a new API key. Prints the plaintext secret to stdout exactly once\n",
           "zelm#463: register the CALLER's secret instead of minting one. Reads ONE line from stdin (never argv), "
           "hashes it into the keystore exactly like a minted key and prints nothing. Refuses an empty secret, one "
           "shorter than 32 bytes, or one with any byte outside printable ASCII 0x21-0x7E (exit 1)\n",
           "With `--secret-stdin`: revoke every OTHER key of the principal in the same transaction, so this one "
           "becomes its only key\n",
           "zelm#463: mint a SHORT-LIVED key (1..=3600 seconds) beside the keystore instead of in it, so it works "
           "while a hub holds the keystore. Prints the secret once; `keys revoke` removes it early\n",
       }) {
    EXPECT_NE(text.find(help), std::string::npos) << help;
  }
}

// Asks for the help of `keys`, not of `ensure`: the text is looked up in the list of actions on
// the parent's page.
TEST(ParseCli, EnsureHelpKeepsTheDash) {
  auto result = parse({"keys", "help"});
  const std::string& text = std::get<ParseExit>(result).text;
  // The dash is written as its UTF-8 bytes, so the expectation does not depend on how the compiler
  // reads the source file. The space after the last escape matters: a hexadecimal escape swallows
  // every hex digit that follows it.
  EXPECT_NE(text.find("Idempotently install a key with a caller-provided secret read from STDIN (never argv) \xe2\x80\x94 "
                      "seeds stable demo keys into the shared backend under active-active. No-op if the secret is "
                      "already present\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zelm::process

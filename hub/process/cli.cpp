/*
 * Describes the hub's command line as a tree of CommandSpec values and turns a parsed line into
 * the typed Cli. parse_cli() gives the tree and the arguments to parse_command_line(); an early
 * exit goes straight back, while a parsed line passes through to_cli() and the to_* helpers.
 * Grammar and conversion are written separately but share the option names, so a new command or
 * option needs a change in both. The conversion checks nothing again and relies on what the
 * grammar has enforced.
 */
#include "hub/process/cli.h"

#include <charconv>
#include <limits>

namespace zelm::process {
namespace {

// ---- help texts ------------------------------------------------------------

constexpr std::string_view kAbout =
    "Self-hosted AI gateway: authenticates, guards, routes, meters and audits model calls";

constexpr std::string_view kConfigHelp =
    "Path to the TOML configuration file (run-mode; omit when using a subcommand)";
constexpr std::string_view kKeysAbout = "Manage the API-key keystore (create / list / revoke)";
constexpr std::string_view kPolicyAbout = "Manage policy-bundle signing (Ed25519)";
constexpr std::string_view kPluginAbout = "Manage plugin-bundle signing (Ed25519)";
constexpr std::string_view kListShapesAbout =
    "Print the deployment-shape registry (deploy/shapes.toml). Useful to discover supported install "
    "modes without leaving the binary";

constexpr std::string_view kKeystoreHelp = "Path to the redb keystore file";
constexpr std::string_view kCreateAbout = "Create a new API key. Prints the plaintext secret to stdout exactly once";
constexpr std::string_view kCreatePrincipalHelp = "Principal id the new key resolves to";
// The grammar sees only the flag. The secret arrives on stdin, so the length and byte rules given
// here cannot be checked while parsing.
constexpr std::string_view kSecretStdinHelp =
    "zelm#463: register the CALLER's secret instead of minting one. Reads ONE line from stdin (never "
    "argv), hashes it into the keystore exactly like a minted key and prints nothing. Refuses an empty "
    "secret, one shorter than 32 bytes, or one with any byte outside printable ASCII 0x21-0x7E (exit 1)";
constexpr std::string_view kReplaceHelp =
    "With `--secret-stdin`: revoke every OTHER key of the principal in the same transaction, so this one "
    "becomes its only key";
constexpr std::string_view kTtlHelp =
    "zelm#463: mint a SHORT-LIVED key (1..=3600 seconds) beside the keystore instead of in it, so it "
    "works while a hub holds the keystore. Prints the secret once; `keys revoke` removes it early";
constexpr std::string_view kListAbout = "List principals that currently have at least one key";
constexpr std::string_view kRevokeAbout =
    "Revoke a key (a short-lived one too). Reads the plaintext secret from stdin (never argv)";
constexpr std::string_view kEnsureAbout =
    "Idempotently install a key with a caller-provided secret read from STDIN (never argv) \u2014 seeds "
    "stable demo keys into the shared backend under active-active. No-op if the secret is already "
    "present";
constexpr std::string_view kEnsurePrincipalHelp = "Principal id the key resolves to";

constexpr std::string_view kKeygenAbout =
    "Generate a new Ed25519 signing keypair. Writes the 32-byte seed to `--out` (mode 0600 on Unix) and "
    "prints the hex-encoded public key to stdout so operators can copy it into "
    "`[policy].signing_key_pubkey`";
constexpr std::string_view kOutHelp = "Where to write the secret seed (32 raw bytes)";
constexpr std::string_view kPolicySignAbout =
    "Sign a policy bundle: reads `<bundle>`, writes `<bundle>.sig` with a 64-byte raw Ed25519 signature";
constexpr std::string_view kPolicySignBundleHelp = "Path to the unsigned TOML bundle";
constexpr std::string_view kPolicySignKeyHelp = "Path to the 32-byte signing-key seed produced by `keygen`";
constexpr std::string_view kPolicyVerifyAbout =
    "Verify a bundle's signature. Reads `<bundle>` and `<bundle>.sig`, verifies against `--pubkey` (hex). "
    "Exit 0 on success, 1 on failure";
constexpr std::string_view kPolicyVerifyBundleHelp = "Path to the TOML bundle";
constexpr std::string_view kPubkeyHelp = "Hex-encoded Ed25519 public key";

constexpr std::string_view kPluginSignAbout =
    "Sign a plugin .wasm bundle: writes `<bundle>.sig` (raw 64-byte Ed25519 signature over the .wasm "
    "bytes)";
constexpr std::string_view kPluginBundleHelp = "Path to the plugin .wasm";
constexpr std::string_view kPluginSignKeyHelp =
    "Path to the 32-byte signing-key seed (use `policy keygen` to make one)";
constexpr std::string_view kPluginVerifyAbout = "Verify a plugin .wasm against `--pubkey` (hex). Exit 0/1";

// States in words what parse_u64() accepts, so the two must change together. The number is the
// largest std::uint64_t.
constexpr std::string_view kTtlRefusal = "expected decimal digits, optionally after '+', at most 18446744073709551615";

// ---- option names ----------------------------------------------------------

constexpr std::string_view kConfig = "--config";
// These constants serve twice, in the grammar and in the lookups of the conversion, so a renamed
// option cannot be declared under one name and read under another.
constexpr std::string_view kKeystore = "--keystore";
constexpr std::string_view kPrincipal = "--principal";
constexpr std::string_view kSecretStdin = "--secret-stdin";
constexpr std::string_view kReplace = "--replace";
constexpr std::string_view kTtl = "--ttl";
constexpr std::string_view kOut = "--out";
constexpr std::string_view kBundle = "--bundle";
constexpr std::string_view kKey = "--key";
constexpr std::string_view kPubkey = "--pubkey";

// ---- grammar ---------------------------------------------------------------

// Decimal digits with an optional leading "+", within the u64 range.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here. A second one stays and is refused:
  // "+5" gives 5, "++5" nothing. A minus is refused as well, since the target is unsigned.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Covers the empty text and a lone "+".
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Two separate refusals: `ec` reports text without digits or a number out of range, such as
  // 18446744073709551616, while `end` shows trailing text, as in "12x", where reading stops at the
  // x.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sense is turned round against parse_u64(): nullopt means the text is good, a string is the
// reason for refusing it.
std::optional<std::string> check_u64(std::string_view text) {
  if (parse_u64(text)) return std::nullopt;
  return std::string(kTtlRefusal);
}

// An option that takes a value and must be given. Callers with an optional one clear `required`
// afterwards, as `--config` and `--ttl` do.
OptionSpec value_option(std::string_view name, std::string_view value_name, std::string_view help) {
  return OptionSpec{.name = std::string(name), .value_name = std::string(value_name),
                    .help = std::string(help), .required = true, .conflicts_with = {}, .needs = {},
                    .check = {}};
}

// An option without a value, never required; the conversion asks has() for it and not value().
OptionSpec flag(std::string_view name, std::string_view help) {
  return OptionSpec{.name = std::string(name), .value_name = {}, .help = std::string(help),
                    .required = false, .conflicts_with = {}, .needs = {}, .check = {}};
}

// A command that has subcommands demands one by default, so `keys` alone is refused while `list`
// stands by itself. The root undoes this for itself.
CommandSpec command(std::string_view name, std::string_view about, std::vector<OptionSpec> options = {},
                    std::vector<CommandSpec> commands = {}) {
  // Must be read before the initializer below: its members are set in order, so `commands` has
  // been moved from by the time `command_required` is set, and asking it there would no longer
  // tell.
  bool has_commands = !commands.empty();
  return CommandSpec{.name = std::string(name), .about = std::string(about), .options = std::move(options),
                     .commands = std::move(commands), .command_required = has_commands, .version = {}};
}

CommandSpec keys_cli_command() {
  OptionSpec secret_stdin = flag(kSecretStdin, kSecretStdinHelp);
  // Stated on this side only; `ttl` carries no matching entry. Because `--replace` needs
  // `--secret-stdin`, it is thereby ruled out together with `--ttl` too.
  secret_stdin.conflicts_with = {std::string(kTtl)};
  OptionSpec replace = flag(kReplace, kReplaceHelp);
  replace.needs = {std::string(kSecretStdin)};
  OptionSpec ttl = value_option(kTtl, "SECS", kTtlHelp);
  ttl.required = false;
  // Checks the form only: 0 and 5000 both pass. Code that uses the value cannot take the 1..=3600
  // of the help text as settled by parsing.
  ttl.check = check_u64;
  // `--keystore` belongs to `keys` itself and not to the actions, which is why to_keys() reads it
  // from the outer command.
  return command("keys", kKeysAbout, {value_option(kKeystore, "PATH", kKeystoreHelp)},
                 {
                     command("create", kCreateAbout,
                             {value_option(kPrincipal, "PRINCIPAL", kCreatePrincipalHelp), std::move(secret_stdin),
                              std::move(replace), std::move(ttl)}),
                     command("list", kListAbout),
                     command("revoke", kRevokeAbout),
                     command("ensure", kEnsureAbout, {value_option(kPrincipal, "PRINCIPAL", kEnsurePrincipalHelp)}),
                 });
}

// `sign` and `verify` of the signing commands differ only in their texts.
CommandSpec sign_command(std::string_view about, std::string_view bundle_help, std::string_view key_help) {
  return command("sign", about, {value_option(kBundle, "BUNDLE", bundle_help), value_option(kKey, "PATH", key_help)});
}

CommandSpec verify_command(std::string_view about, std::string_view bundle_help) {
  return command("verify", about,
                 {value_option(kBundle, "BUNDLE", bundle_help), value_option(kPubkey, "HEX", kPubkeyHelp)});
}

CommandSpec policy_cli_command() {
  return command("policy", kPolicyAbout, {},
                 {
                     command("keygen", kKeygenAbout, {value_option(kOut, "PATH", kOutHelp)}),
                     sign_command(kPolicySignAbout, kPolicySignBundleHelp, kPolicySignKeyHelp),
                     verify_command(kPolicyVerifyAbout, kPolicyVerifyBundleHelp),
                 });
}

// Has no `keygen` of its own; the key's help text sends the user to `policy keygen`, whose seed
// serves both.
CommandSpec plugin_cli_command() {
  return command("plugin", kPluginAbout, {},
                 {
                     sign_command(kPluginSignAbout, kPluginBundleHelp, kPluginSignKeyHelp),
                     verify_command(kPluginVerifyAbout, kPluginBundleHelp),
                 });
}

CommandSpec build_cli_command() {
  OptionSpec config = value_option(kConfig, "PATH", kConfigHelp);
  // Without this, value_option() would make the path mandatory even for subcommands that never
  // read it.
  config.required = false;
  CommandSpec root = command(kProgramName, kAbout, {std::move(config)},
                             {keys_cli_command(), policy_cli_command(), plugin_cli_command(),
                              command("list-shapes", kListShapesAbout)});
  // command() has just set this, as the root has subcommands. Cleared, it allows a line without
  // one, which to_cli() passes on as std::monostate.
  root.command_required = false;
  root.version = std::string(kProgramVersion);
  return root;
}

// ---- conversion ------------------------------------------------------------

std::string_view name_of(const ParsedCommand& parsed) { return parsed.spec->name; }

// Needs two levels of the line: `keys` for the keystore path and the action for everything else.
KeysArgs to_keys(const ParsedCommand& keys, const ParsedCommand& action) {
  // Starts out as the list action, so "list" has no branch below. An action added to the grammar
  // but not here would silently be run as a listing.
  KeysArgs args{.keystore = keys.value(kKeystore), .action = KeysListArgs{}};
  std::string_view name = name_of(action);
  if (name == "create") {
    KeysCreateArgs create{.principal = action.value(kPrincipal), .secret_stdin = action.has(kSecretStdin),
                          .replace = action.has(kReplace), .ttl = std::nullopt};
    // The same function that checked the option in the grammar now converts it, so a value is
    // certain here: "+60" gives 60. Without the option, `ttl` stays empty.
    if (auto ttl = action.optional_value(kTtl)) create.ttl = parse_u64(*ttl);
    args.action = std::move(create);
  } else if (name == "revoke") {
    args.action = KeysRevokeArgs{};
  } else if (name == "ensure") {
    args.action = KeysEnsureArgs{.principal = action.value(kPrincipal)};
  }
  return args;
}

SignArgs to_sign(const ParsedCommand& action) {
  return SignArgs{.bundle = action.value(kBundle), .key = action.value(kKey)};
}

VerifyArgs to_verify(const ParsedCommand& action) {
  return VerifyArgs{.bundle = action.value(kBundle), .pubkey = action.value(kPubkey)};
}

// "verify" is what remains after the two tests, so another policy action needs its own branch
// before the last line.
PolicyArgs to_policy(const ParsedCommand& action) {
  std::string_view name = name_of(action);
  if (name == "keygen") return PolicyArgs{KeygenArgs{.out = action.value(kOut)}};
  if (name == "sign") return PolicyArgs{to_sign(action)};
  return PolicyArgs{to_verify(action)};
}

// Shares to_sign() and to_verify() with the policy commands; only the wrapping type tells the two
// apart.
PluginArgs to_plugin(const ParsedCommand& action) {
  if (name_of(action) == "sign") return PluginArgs{to_sign(action)};
  return PluginArgs{to_verify(action)};
}

// REQUIRES: `line` passed parse_command_line() against cli_command(), so
// every required option and action is present.
Cli to_cli(const ParsedLine& line) {
  // The line holds one element per level: the root first, then the command, then its action. `keys
  // --keystore k list` has three, `list-shapes` two, and a line with options only has one. The
  // configuration path is kept in every case, also beside a subcommand.
  Cli cli{.config = line[0].optional_value(kConfig), .command = std::monostate{}};
  // Guards the access to line[1]. Access to line[2] needs no such test, because the three commands
  // that use it cannot be parsed without an action.
  if (line.size() < 2) return cli;
  std::string_view name = name_of(line[1]);
  if (name == "keys") {
    cli.command = to_keys(line[1], line[2]);
  } else if (name == "policy") {
    cli.command = to_policy(line[2]);
  } else if (name == "plugin") {
    cli.command = to_plugin(line[2]);
  } else {
    // Reached by "list-shapes", the one command without actions, so line[2] must not be touched
    // here.
    cli.command = ListShapesArgs{};
  }
  return cli;
}

}  // namespace

// Built at the first call and kept until the program ends, so callers may hold the reference. The
// parsed commands point to their specs, and name_of() returns a view into them, so a tree with a
// shorter life would leave both dangling.
const CommandSpec& cli_command() {
  static const CommandSpec root = build_cli_command();
  return root;
}

// An early exit is handed to the caller unchanged, and no part of the line is converted then. Only
// a line that parsed in full reaches to_cli(), which is what its precondition asks for.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  auto parsed = parse_command_line(cli_command(), args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  return to_cli(std::get<ParsedLine>(parsed));
}

}  // namespace zelm::process

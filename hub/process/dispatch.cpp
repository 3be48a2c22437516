/*
 * Carries one invocation from its arguments to an exit status. Parsing comes first and may end the
 * run with a ready text; otherwise the runtime is started and either the server or one subcommand
 * runs. Subcommand arguments are converted by small visitors into the command types of the store
 * and guards modules, which do the work. Errors from both modes meet in one reporting function,
 * which prints them to standard error and gives status 1.
 */
#include "hub/process/dispatch.h"

#include <csignal>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "hub/process/cli.h"
#include "hub/process/output.h"
#include "hub/process/server.h"
#include "hub/process/shapes.h"
#include "hub/guards/signing_command.h"
#include "hub/store/keys_command.h"
#include "net/runtime/runtime.h"

namespace zelm::process {
namespace {

constexpr int kFailureStatus = 1;
constexpr std::string_view kRuntimeFailure = "Failed building the Runtime";

// A subcommand answers its exit status, or an error to report with status 1.
using CommandResult = Result<int>;

using StoreKeysAction = decltype(store::KeysCommand::action);

// std::visit needs an overload for each alternative, all with the same return type, so the
// overloads name the store's variant explicitly. An alternative added to the arguments without an
// overload here does not compile.
store::KeysCommand to_store_command(const KeysArgs& args) {
  struct Convert {
    StoreKeysAction operator()(const KeysCreateArgs& a) const {
      return store::KeysCreate{.principal = a.principal, .secret_stdin = a.secret_stdin, .replace = a.replace,
                               .ttl = a.ttl};
    }
    StoreKeysAction operator()(const KeysListArgs&) const { return store::KeysList{}; }
    StoreKeysAction operator()(const KeysRevokeArgs&) const { return store::KeysRevoke{}; }
    StoreKeysAction operator()(const KeysEnsureArgs& a) const {
      return store::KeysEnsure{.principal = a.principal};
    }
  };
  return store::KeysCommand{.keystore = args.keystore, .action = std::visit(Convert{}, args.action)};
}

CommandResult run_keys(const KeysArgs& args, const std::optional<std::string>& config) {
  return store::run_keys_command(to_store_command(args), config);
}

guards::CommandOutput process_output() { return {write_stdout, write_stderr}; }

// Shared by the policy and plugin conversions, which both take signing and verifying arguments.
guards::SignAction to_sign(const SignArgs& a) { return {.bundle = a.bundle, .key = a.key}; }
guards::VerifyAction to_verify(const VerifyArgs& a) { return {.bundle = a.bundle, .pubkey = a.pubkey}; }

CommandResult run_policy(const PolicyArgs& args) {
  struct Convert {
    guards::PolicyCommand operator()(const KeygenArgs& a) const { return {guards::KeygenAction{.out = a.out}}; }
    guards::PolicyCommand operator()(const SignArgs& a) const { return {to_sign(a)}; }
    guards::PolicyCommand operator()(const VerifyArgs& a) const { return {to_verify(a)}; }
  };
  return guards::run_policy_command(std::visit(Convert{}, args.action), process_output());
}

CommandResult run_plugin(const PluginArgs& args) {
  struct Convert {
    guards::PluginCommand operator()(const SignArgs& a) const { return {to_sign(a)}; }
    guards::PluginCommand operator()(const VerifyArgs& a) const { return {to_verify(a)}; }
  };
  return guards::run_plugin_command(std::visit(Convert{}, args.action), process_output());
}

CommandResult run_list_shapes() {
  write_stdout(shapes_document());
  return 0;
}

int report(const Error& error) {
  write_stderr(error.report() + "\n");
  return kFailureStatus;
}

int run_server_mode(const Cli& cli, runtime::Runtime& runtime) {
  // `config` is optional in the parsed arguments, so it is tested before being dereferenced. Its
  // absence is reported as a failure with status 1, not as a usage error with status 2.
  if (!cli.config) return report(Error(std::string(kConfigRequired)));
  auto served = run_server(*cli.config, runtime);
  if (!served) return report(served.error());
  return 0;
}

int run_subcommand(const Cli& cli) {
  struct Visitor {
    const Cli& cli;
    // run_process sends the case without a subcommand to server mode, so this is not reached from
    // there; std::visit still requires the overload.
    CommandResult operator()(std::monostate) const { return 0; }
    CommandResult operator()(const KeysArgs& args) const { return run_keys(args, cli.config); }
    CommandResult operator()(const PolicyArgs& args) const { return run_policy(args); }
    CommandResult operator()(const PluginArgs& args) const { return run_plugin(args); }
    CommandResult operator()(const ListShapesArgs&) const { return run_list_shapes(); }
  };
  CommandResult result = std::visit(Visitor{cli}, cli.command);
  // Pushes out what stdio still holds for standard output before an error report is written to
  // standard error.
  std::fflush(stdout);
  if (!result) return report(result.error());
  // A command may answer a status other than 0 without an error; it is passed on with no report.
  return *result;
}

}  // namespace

int run_process(std::span<const std::string> args) {
  // A write to a closed pipe fails with EPIPE instead of killing the
  // process, so a command sees it and undoes what nobody received (a new
  // key whose secret was never shown is revoked again).
  std::signal(SIGPIPE, SIG_IGN);
  // Done before the runtime starts, so help, version and usage errors return without building one.
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    if (exit->stream == ParseExit::Stream::Stdout) {
      write_stdout(exit->text);
    } else {
      write_stderr(exit->text);
    }
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  auto runtime = runtime::Runtime::start();
  if (!runtime) {
    write_stderr(fmt::format("{}: {}\n", kRuntimeFailure, runtime.error().one_line()));
    // Ends the process by SIGABRT: no exit status is returned and no destructors run, so the
    // message has to be written first.
    std::abort();
  }
  // The runtime is a local of this function and so outlives the server run that borrows it.
  if (std::holds_alternative<std::monostate>(cli.command)) return run_server_mode(cli, **runtime);
  return run_subcommand(cli);
}

}  // namespace zelm::process

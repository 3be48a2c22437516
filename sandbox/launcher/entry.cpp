/*
 * Dispatches on argument 0 first and argument 1 second, so that one binary serves both as the shim
 * and as a tool with subcommands. Each handler gets just the arguments after the words that
 * selected it, and its return value becomes the exit status.
 */
#include "sandbox/launcher/entry.h"

#include <unistd.h>

#include <string_view>

#include "sandbox/launcher/fsync.h"
#include "sandbox/launcher/init.h"
#include "sandbox/launcher/launcher.h"
#include "sandbox/launcher/listen.h"
#include "sandbox/launcher/posix_io.h"
#include "sandbox/launcher/run_args.h"
#include "sandbox/launcher/text.h"

namespace zelm::sbx {
namespace {

constexpr std::string_view kUsage =
    "usage: quor-sbx init <stop-fd> -- <exe> [arg…] | quor-sbx run … | quor-sbx fsync … | quor-sbx listen\n";
constexpr std::string_view kShimName = "quor-init";
constexpr std::string_view kBwrapPath = "/usr/bin/bwrap";
constexpr std::string_view kSelfPath = "/proc/self/exe";
constexpr std::string_view kRunPrefix = "quor-sbx run: ";
constexpr int kUsageStatus = 2;
constexpr int kRefusedStatus = 125;

// The last component of argument 0 taken as a path ("a/b/" ends in "b").
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(std::span<const std::string> args) {
  // The shim name wins over a subcommand: with argument 0 "/x/quor-init", even a following "run"
  // is taken as the shim's own argument.
  if (!args.empty() && last_component(args[0]) == kShimName) return init::init_command(args.subspan(1));
  if (args.size() >= 2 && is_valid_utf8(args[1])) {
    const std::string& command = args[1];
    const auto rest = args.subspan(2);
    if (command == "run") return run::run_command(rest);
    if (command == "init") return init::init_command(rest);
    if (command == "fsync") return fsync::fsync_command(rest);
    if (command == "listen") return listen::listen_command(rest);
  }
  write_all(STDERR_FILENO, kUsage);
  return kUsageStatus;
}

namespace run {

int run_command(std::span<const std::string> args) {
  auto request = parse_run_args(args);
  // A successful launch replaces this process or ends it, so both arms give a Refusal and no
  // success path follows.
  const Refusal refusal = request ? linux::launch_sandbox(*request, kBwrapPath, kSelfPath) : request.error();
  write_all(STDERR_FILENO, std::string(kRunPrefix) + refusal.text() + "\n");
  return kRefusedStatus;
}

}  // namespace run
}  // namespace zelm::sbx

// quor-canary: the isolation probe run inside a sandbox.
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/launcher/posix_io.h"
#include "sandbox/launcher/startup.h"
#include "sandbox/launcher/text.h"
#include "sandbox/probe/probe.h"

namespace {

constexpr std::string_view kUsage = "usage: quor-canary probe … | fds\n";
constexpr std::string_view kPrefix = "quor-canary: ";
constexpr int kUsageStatus = 2;

// `args` must hold the program name and the mode, which subspan(2) drops; main has checked that
// both are there.
int probe(const std::vector<std::string>& args) {
  const auto options = zelm::canary::parse_probe_options(std::span(args).subspan(2));
  if (!options) {
    zelm::sbx::write_all(STDERR_FILENO, std::string(kPrefix) + options.error() + "\n");
    return kUsageStatus;
  }
  const auto results = zelm::canary::run_checks(*options);
  // Written before the status is worked out, so a failed check does not hide the lines of the
  // others.
  zelm::sbx::write_all(STDOUT_FILENO, zelm::canary::result_lines(results));
  for (const auto& result : results) {
    if (result.why) return 1;
  }
  // With no check run nothing has been shown, so an empty list counts as failure.
  return results.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  zelm::sbx::prepare_process();
  const std::vector<std::string> args(argv, argv + argc);
  // With no argument the view is empty, matches neither mode and falls through to the usage text.
  const std::string_view mode = args.size() >= 2 ? std::string_view(args[1]) : std::string_view{};
  if (mode == "probe") return probe(args);
  if (mode == "fds") {
    zelm::sbx::write_all(STDOUT_FILENO, zelm::canary::descriptor_lines());
    return 0;
  }
  zelm::sbx::write_all(STDERR_FILENO, kUsage);
  return kUsageStatus;
}

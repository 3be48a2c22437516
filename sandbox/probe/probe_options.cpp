/*
 * Turns the command-line words into the set of checks to run. The words are walked once from left
 * to right; the first error ends the parse and discards what was gathered. A repeated option keeps
 * its last value, but skeleton names add up.
 */
#include <string_view>

#include "sandbox/launcher/text.h"
#include "sandbox/probe/probe.h"

namespace zelm::canary {
namespace {

// Unsigned decimal 0..65535: digits after one optional "+", nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` stays below 655360 and a long number cannot wrap: 70000
    // is refused at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<ProbeOptions, std::string> parse_probe_options(std::span<const std::string> args) {
  // Paths and names are compared and printed as text, so every argument
  // must be UTF-8; one that is not is refused before anything else.
  for (const auto& arg : args) {
    if (!sbx::is_valid_utf8(arg)) return std::unexpected("argument " + sbx::quoted(arg) + " is not UTF-8");
  }
  ProbeOptions options;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& flag = args[at];
    if (flag == "--ipc") {
      options.ipc = true;
      continue;
    }
    if (at + 1 == args.size()) return std::unexpected(flag + " needs a value");
    // The next argument is taken as the value whatever it looks like, so `--home --ipc` sets the
    // home to "--ipc" and asks for no IPC check.
    const std::string& value = args[++at];
    if (flag == "--tcp" || flag == "--udp") {
      const auto port = parse_port(value);
      if (!port) return std::unexpected("bad " + flag);
      (flag == "--tcp" ? options.tcp_port : options.udp_port) = *port;
    } else if (flag == "--home") {
      options.home = value;
    } else if (flag == "--home-skeleton") {
      options.home_skeleton.push_back(value);
    } else if (flag == "--repo") {
      options.repo = value;
    } else if (flag == "--secret") {
      options.secret = value;
    } else if (flag == "--outside") {
      options.outside = value;
    } else {
      return std::unexpected("unknown flag " + flag);
    }
  }
  return options;
}

}  // namespace zelm::canary

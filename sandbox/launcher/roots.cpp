/*
 * Turns one root argument into a RootSpec, or into a refusal that quotes the offending text. The
 * string is cut at its first two "=" signs and at the first ":" between them, and the pieces then
 * go to a strict number reader and a name check. That name check also consults the reserved list,
 * which callers can query on its own. No state is kept between calls.
 */
#include "sandbox/launcher/roots.h"

#include <array>

#include "sandbox/launcher/text.h"

namespace zelm::sbx::run {
namespace {

constexpr std::array<std::string_view, 5> kReservedNames = {"stop", "init", "group", "status",
                                                            "passwd"};
constexpr std::size_t kMaxNameLength = 32;

Refusal usage(std::string why) { return Refusal{"usage", std::move(why)}; }

// Digits only, no sign, at least one, fits in 64 bits.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 gives exactly
    // UINT64_MAX and passes, while digit 6 lowers the quotient to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !is_reserved_name(name);
}

}  // namespace

bool is_reserved_name(std::string_view name) {
  for (const auto reserved : kReservedNames) {
    if (name == reserved) return true;
  }
  return false;
}

std::expected<RootSpec, Refusal> parse_root_spec(std::string_view spec) {
  if (!is_valid_utf8(spec)) return std::unexpected(usage("root spec " + quoted(spec) + " is not UTF-8"));
  const auto shape_error = [&] {
    return std::unexpected(usage("root spec " + quoted(spec) + " is not <name>=<dev>:<ino>=<path>"));
  };
  const auto first_eq = spec.find('=');
  if (first_eq == std::string_view::npos) return shape_error();
  const std::string_view name = spec.substr(0, first_eq);
  const std::string_view rest = spec.substr(first_eq + 1);
  // Later "=" signs stay in the path: "a=1:2=/x=y" gives the path "/x=y".
  const auto second_eq = rest.find('=');
  if (second_eq == std::string_view::npos) return shape_error();
  const std::string_view identity = rest.substr(0, second_eq);
  const std::string_view path = rest.substr(second_eq + 1);
  const auto colon = identity.find(':');
  if (colon == std::string_view::npos) return shape_error();
  RootSpec root;
  // Bad numbers count as a shape error, so they are reported ahead of a bad name.
  if (!parse_u64(identity.substr(0, colon), root.dev)) return shape_error();
  if (!parse_u64(identity.substr(colon + 1), root.ino)) return shape_error();
  if (!is_valid_name(name)) {
    return std::unexpected(usage("root name " + quoted(name) + " is not [a-z][a-z0-9_]* or is reserved"));
  }
  if (path.empty() || path[0] != '/') {
    return std::unexpected(usage("root path " + quoted(path) + " is not absolute"));
  }
  root.name = std::string(name);
  root.path = std::string(path);
  return root;
}

}  // namespace zelm::sbx::run

/*
 * Resolves "$NAME" references against a lookup function supplied by the caller, so the same code
 * serves the process environment and a fixed map. Two readings exist: reference_name and
 * resolve_value treat the whole value as one reference, while substitute_references and
 * referenced_variables scan for names inside it. The two scanners repeat the same name rule and
 * must change together.
 */
#include "hub/config/env_ref.h"

#include <cstdlib>

#include "base/text/utf8.h"

namespace zelm::config {
namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The copy supplies the terminating NUL that getenv needs and a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup fixed_env(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the lookup owns its variables.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string_view> reference_name(std::string_view value) {
  if (value.empty() || value.front() != '$') return std::nullopt;
  // The name is not checked, so "$5" yields "5" here though the scanners leave it alone. The view
  // points into the caller's text.
  return value.substr(1);
}

std::expected<std::string, std::string> resolve_value(std::string_view value,
                                                      const EnvLookup& env) {
  const auto name = reference_name(value);
  if (!name) return std::string(value);
  auto v = env(*name);
  if (!v) return std::unexpected(std::string(*name));
  return std::move(*v);
}

std::expected<std::string, std::string> substitute_references(std::string_view value,
                                                              const EnvLookup& env) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] != '$' || i + 1 >= value.size() || !is_name_start(value[i + 1])) {
      out += value[i++];
      continue;
    }
    std::size_t end = i + 1;
    while (end < value.size() && is_name_char(value[end])) ++end;
    const std::string_view name = value.substr(i + 1, end - i - 1);
    auto v = env(name);
    if (!v) return std::unexpected(std::string(name));
    out += *v;
    // Scanning resumes after the name, so a "$" inside a substituted value is not expanded again.
    i = end;
  }
  return out;
}

std::vector<std::string> referenced_variables(std::string_view value) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$' || i + 1 >= value.size() || !is_name_start(value[i + 1])) continue;
    std::size_t end = i + 1;
    while (end < value.size() && is_name_char(value[end])) ++end;
    out.emplace_back(value.substr(i + 1, end - i - 1));
    // One short of the end, because the loop's own increment follows: for "$AB$C", end is 3, i
    // becomes 2 and the next step sees the second "$".
    i = end - 1;
  }
  return out;
}

}  // namespace zelm::config

/*
 * Parses log filter text into a Filter and answers whether a level is enabled for a target.
 * parse() turns each directive into a numeric threshold, then orders the target directives so that
 * enabled() can stop at the first one covering the target. Thresholds are the Level values, with 0
 * below them all for off, so each decision is one comparison.
 */
#include "base/log/filter.h"

#include "base/text/trim.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace zelm::log {
namespace {

// Threshold of a level word, or nullopt. 0 means off.
std::optional<std::uint8_t> threshold_of(std::string_view word) {
  std::string lower(word);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<std::uint8_t>(Level::Error);
  if (lower == "warn") return static_cast<std::uint8_t>(Level::Warn);
  if (lower == "info") return static_cast<std::uint8_t>(Level::Info);
  if (lower == "debug") return static_cast<std::uint8_t>(Level::Debug);
  if (lower == "trace") return static_cast<std::uint8_t>(Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

// True when `target` is `prefix` or lies below it in the module path.
bool covers(std::string_view prefix, std::string_view target) {
  // Looks at what follows the prefix: nothing means the same target, "::" means a child, and
  // anything else is just a longer name.
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for values outside the enum, such as the 0 that max_level() gives when all is
  // off.
  return "TRACE";
}

// max_ is initialised from default_threshold_, so that field must stay declared first in the
// class.
Filter::Filter(Level level)
    : default_threshold_(static_cast<std::uint8_t>(level)), max_(default_threshold_) {}

std::expected<Filter, LogError> Filter::parse(std::string_view directives) {
  Filter filter;
  // The default constructor starts at Info; parsed text starts at off until a bare level says
  // otherwise.
  filter.default_threshold_ = 0;
  std::size_t pos = 0;
  // With <=, empty text or a trailing comma yields one last empty directive, which is skipped.
  // After the final piece pos is size + 1, which ends the loop.
  while (pos <= directives.size()) {
    std::size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view directive = text::trim_ascii_space(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (directive.empty()) continue;

    // Splits at the first '=', so "a=info=debug" leaves the word "info=debug", which is refused as
    // a level.
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a target named "debug" can only be given with an '=',
      // as in "debug=trace".
      if (auto t = threshold_of(directive)) {
        filter.default_threshold_ = *t;
        continue;
      }
      if (!valid_target(directive)) {
        return std::unexpected(LogError{
            fmt::format("invalid target in log filter directive \"{}\"", directive)});
      }
      filter.directives_.push_back({std::string(directive), static_cast<std::uint8_t>(Level::Trace)});
      continue;
    }
    const std::string_view target = text::trim_ascii_space(directive.substr(0, eq));
    const std::string_view word = text::trim_ascii_space(directive.substr(eq + 1));
    if (!valid_target(target)) {
      return std::unexpected(
          LogError{fmt::format("invalid target in log filter directive \"{}\"", directive)});
    }
    const auto t = threshold_of(word);
    if (!t) {
      return std::unexpected(LogError{
          fmt::format("invalid log level \"{}\" in directive \"{}\"", word, directive)});
    }
    filter.directives_.push_back({std::string(target), *t});
  }
  // Longest target first, so the first match is the most specific; among
  // equal targets the later directive wins (stable sort keeps order, so
  // reverse first).
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  // Directives covering one target are all prefixes of it, so a longer one is always the more
  // specific.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  filter.max_ = filter.default_threshold_;
  for (const Directive& d : filter.directives_) filter.max_ = std::max(filter.max_, d.threshold);
  return filter;
}

// The first covering directive settles the answer, even when it is stricter than the default: with
// "info,a=off", an error from a is refused.
bool Filter::enabled(Level level, std::string_view target) const {
  const auto l = static_cast<std::uint8_t>(level);
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) return l <= d.threshold;
  }
  return l <= default_threshold_;
}

}  // namespace zelm::log

// base/log/filter.h: log levels and the level filter.
//
// A filter is a comma-separated list of directives. A directive is a level
// name (the lowest level written for every target), a target name alone
// (every level of that target), or "target=level". Level names are error,
// warn, info, debug, trace and off, in any letter case. A target directive
// applies to the target itself and to the targets below it in the module
// path ("zelm_hub" covers "zelm_hub::auth" but not "zelm_hubx"); the longest
// matching target wins. A target that no directive names takes the level of
// the last bare level directive, or nothing (off) when there is none, so
// "zelm_hub::auth=debug" alone writes only that target. Empty directives
// (from a trailing comma, say) are ignored.
//
// A Filter is an immutable value, safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::log {

// Ordered from least to most verbose: a level is written when it is at or
// below the threshold.
enum class Level : std::uint8_t {
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
[[nodiscard]] std::string_view level_name(Level level);

struct LogError {
  std::string message;
  friend bool operator==(const LogError&, const LogError&) = default;
};

class Filter {
 public:
  // Writes every target at `level` and below.
  explicit Filter(Level level = Level::Info);

  // Parses directives as described above. Errors:
  //   `invalid log level "<word>" in directive "<directive>"`;
  //   `invalid target in log filter directive "<directive>"` (an empty
  //   target, or characters other than letters, digits, '_', '-', '.' and
  //   ':').
  [[nodiscard]] static std::expected<Filter, LogError> parse(std::string_view directives);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

  // The most verbose level any target can have (0 when all is off); a cheap
  // first test before the per-target one.
  [[nodiscard]] Level max_level() const { return static_cast<Level>(max_); }

 private:
  struct Directive {
    std::string target;
    std::uint8_t threshold;  // 0 = off, else a Level
  };
  std::uint8_t default_threshold_;
  std::uint8_t max_;
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace zelm::log

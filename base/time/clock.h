// base/time/clock.h: injectable clocks and RFC 3339 timestamps.
//
// Code that reads the time takes a `Clock&` so that TTLs, backoffs, expiries
// and log timestamps can be tested with a `ManualClock` instead of sleeping.
// Production code passes `system_clock()`.
//
// Two kinds of time are offered and must not be mixed:
//   - wall time (`WallTime`, microseconds since the Unix epoch, UTC): what a
//     person or another machine reads; it may jump when the system clock is
//     set. Use it for timestamps that are stored, shown or compared across
//     processes.
//   - monotonic time (`MonotonicTime`): never goes backwards, meaningless
//     across processes. Use it for durations, timeouts and rate limits.
//
// Every Clock here is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zelm::time {

using WallTime = std::chrono::sys_time<std::chrono::microseconds>;
using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall time.
  [[nodiscard]] virtual WallTime wall_now() const = 0;

  // The current monotonic time.
  [[nodiscard]] virtual MonotonicTime monotonic_now() const = 0;

  // The current wall time in whole milliseconds since the epoch (rounded
  // towards negative infinity).
  [[nodiscard]] std::int64_t wall_ms() const;
};

// The real clocks of the system. A process-wide instance; never destroyed.
[[nodiscard]] Clock& system_clock();

// A clock that moves only when told to. Starts at the given wall time and at
// an arbitrary fixed monotonic origin. Safe to read from any thread while a
// test thread sets or advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{});

  [[nodiscard]] WallTime wall_now() const override;
  [[nodiscard]] MonotonicTime monotonic_now() const override;

  // Sets the wall time (which may go backwards, as a real wall clock can).
  // The monotonic time is not changed.
  void set_wall(WallTime t);
  void set_wall_ms(std::int64_t ms_since_epoch);

  // Moves both clocks forward by `d`. REQUIRES: d >= 0.
  void advance(std::chrono::microseconds d);

 private:
  std::atomic<std::int64_t> wall_us_;
  std::atomic<std::int64_t> monotonic_us_{0};
};

// Converts milliseconds since the epoch to a WallTime.
[[nodiscard]] WallTime wall_from_ms(std::int64_t ms_since_epoch);

enum class Precision {
  // "2026-01-02T03:04:05Z"
  Seconds,
  // "2026-01-02T03:04:05.678Z"
  Millis,
  // "2026-01-02T03:04:05.678901Z"
  Micros,
};

// `t` in RFC 3339 form, UTC with the "Z" suffix, truncated (not rounded) to
// `precision`. Years outside 0000..9999 are written with as many digits as
// they need and a leading '-' when negative; RFC 3339 itself cannot express
// them, so callers should not rely on such output being parsed elsewhere.
[[nodiscard]] std::string format_rfc3339(WallTime t, Precision precision);

struct TimeError {
  std::string message;
  friend bool operator==(const TimeError&, const TimeError&) = default;
};

// Reads an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction
// of any length (digits past microseconds are truncated), and "Z" or an
// offset "+HH:MM"/"-HH:MM". 't'/'z' and a space in place of 'T' are
// accepted, as RFC 3339 allows. A leap second (:60) is refused. Reads back
// everything format_rfc3339 writes for years 0000..9999. Error: `invalid
// RFC 3339 timestamp "<text>"` (the text cut to 64 bytes).
[[nodiscard]] std::expected<WallTime, TimeError> parse_rfc3339(std::string_view text);

}  // namespace zelm::time

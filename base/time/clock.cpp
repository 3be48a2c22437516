#include "base/time/clock.h"

#include <fmt/format.h>

#include <cassert>

namespace zelm::time {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::int64_t Clock::wall_ms() const {
  return std::chrono::floor<std::chrono::milliseconds>(wall_now()).time_since_epoch().count();
}

Clock& system_clock() {
  static SystemClock* instance = new SystemClock();
  return *instance;
}

WallTime wall_from_ms(std::int64_t ms_since_epoch) {
  return WallTime{std::chrono::milliseconds(ms_since_epoch)};
}

ManualClock::ManualClock(WallTime start) : wall_us_(start.time_since_epoch().count()) {}

WallTime ManualClock::wall_now() const {
  return WallTime{std::chrono::microseconds(wall_us_.load(std::memory_order_acquire))};
}

MonotonicTime ManualClock::monotonic_now() const {
  return MonotonicTime{std::chrono::microseconds(monotonic_us_.load(std::memory_order_acquire))};
}

void ManualClock::set_wall(WallTime t) {
  wall_us_.store(t.time_since_epoch().count(), std::memory_order_release);
}

void ManualClock::set_wall_ms(std::int64_t ms_since_epoch) { set_wall(wall_from_ms(ms_since_epoch)); }

void ManualClock::advance(std::chrono::microseconds d) {
  assert(d.count() >= 0);
  wall_us_.fetch_add(d.count(), std::memory_order_acq_rel);
  monotonic_us_.fetch_add(d.count(), std::memory_order_acq_rel);
}

std::string format_rfc3339(WallTime t, Precision precision) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;  // non-negative: floor rounds down
  const hh_mm_ss<microseconds> hms{in_day};
  const int y = static_cast<int>(ymd.year());
  const auto head = fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y < 0 ? "-" : "",
                                y < 0 ? -y : y, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  const auto micros = hms.subseconds().count();
  switch (precision) {
    case Precision::Seconds:
      return head + "Z";
    case Precision::Millis:
      return fmt::format("{}.{:03}Z", head, micros / 1000);
    case Precision::Micros:
      return fmt::format("{}.{:06}Z", head, micros);
  }
  return head + "Z";
}

}  // namespace zelm::time

#include "base/time/clock.h"
#include "base/time/elapsed.h"

#include <fmt/format.h>

#include <cassert>
#include <optional>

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

namespace {

// Reads exactly `n` decimal digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<WallTime> parse_parts(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  const auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  const auto d = digits(text, pos, 2);
  if (!d || pos >= text.size()) return std::nullopt;
  const char sep = text[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  const auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  const auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  const auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;

  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 6) micros = micros * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
  }

  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    const auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    const auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const auto local = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s) + microseconds(micros);
  return WallTime{local - minutes(offset_minutes)};
}

}  // namespace

std::expected<WallTime, TimeError> parse_rfc3339(std::string_view text) {
  if (auto t = parse_parts(text)) return *t;
  constexpr std::size_t kShown = 64;
  return std::unexpected(TimeError{fmt::format("invalid RFC 3339 timestamp \"{}\"",
                                               text.substr(0, kShown))});
}

std::uint64_t elapsed_ms(MonotonicTime start, MonotonicTime now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace zelm::time

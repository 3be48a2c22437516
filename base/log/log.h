// base/log/log.h: the structured logger.
//
// An event has a level, a target (the emitting module, such as
// "zelm_hub::auth"), a message and named fields whose values are strings,
// integers, floats or booleans; it may belong to a `Span` (a named context,
// such as one request, whose fields every event inside it carries). A
// `Logger` keeps the events its `Filter` admits and writes each as one line
// to its `Sink`, in one of two formats:
//
//   json: one object per line, members in this order:
//     {"timestamp":"2026-12-15T19:43:46.123456Z","level":"INFO",
//      "target":"zelm_hub::ingress","fields":{"message":"admin listener up",
//      "bind":"127.0.0.1:9090"},"span":{"name":"infer","connector":"c1"}}
//     "span" appears only for an event inside a span.
//   text: "2026-12-15T19:43:46.123456Z  INFO zelm_hub::ingress: admin
//     listener up bind="127.0.0.1:9090"" (one line), with the span as
//     "infer{connector="c1"}: " before the target, and ANSI colours when
//     enabled. Control characters in the message are escaped so that one
//     event is always one line and cannot drive a terminal.
//
// Timestamps are UTC RFC 3339 with microseconds, read from the logger's
// `Clock`. Text that is not valid UTF-8 is written with U+FFFD in place of
// the bad bytes.
//
// Threads: a Logger may be used from any number of threads; lines are
// formatted by the caller's thread and handed to the sink one at a time, in
// the order the logger's lock is taken. A disabled event costs one filter
// check and no formatting.
//
// The process-wide logger: `install()` sets it once at start-up; until
// then events go to standard error, in text format without colour, at info
// level. The free functions (`info(...)` and friends) log through it.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/filter.h"
#include "base/time/clock.h"

namespace zelm::log {

// One field value. Strings are borrowed: the value is only valid during the
// logging call that receives it, which is all a logging call needs.
class FieldValue {
 public:
  enum class Kind { String, Int, Uint, Float, Bool };

  FieldValue(std::string_view s) : kind_(Kind::String), string_(s) {}
  FieldValue(const char* s) : kind_(Kind::String), string_(s) {}
  FieldValue(const std::string& s) : kind_(Kind::String), string_(s) {}
  FieldValue(bool b) : kind_(Kind::Bool), bool_(b) {}
  FieldValue(double d) : kind_(Kind::Float), float_(d) {}
  FieldValue(float d) : kind_(Kind::Float), float_(d) {}
  template <std::signed_integral T>
  FieldValue(T i) : kind_(Kind::Int), int_(i) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FieldValue(T u) : kind_(Kind::Uint), uint_(u) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view as_string() const { return string_; }
  [[nodiscard]] std::int64_t as_int() const { return int_; }
  [[nodiscard]] std::uint64_t as_uint() const { return uint_; }
  [[nodiscard]] double as_float() const { return float_; }
  [[nodiscard]] bool as_bool() const { return bool_; }

 private:
  Kind kind_;
  std::string_view string_;
  union {
    std::int64_t int_;
    std::uint64_t uint_ = 0;
    double float_;
    bool bool_;
  };
};

struct Field {
  std::string_view key;
  FieldValue value;
};

using Fields = std::initializer_list<Field>;

// A named context whose fields are attached to every event logged inside it
// (for example one inference request). Immutable once built; its fields are
// rendered at construction, so it may outlive the values it was built from.
// Safe to share between threads.
class Span {
 public:
  Span(std::string_view name, Fields fields);

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  friend class Logger;
  std::string name_;
  std::string json_;  // "name":"…","key":value,…
  std::string text_;  // name{key=value …}
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const Span* span = nullptr;
};

// Where formatted lines go. The logger calls `write_line` with one complete
// line, newline included, and never from two threads at once; a sink that
// other threads also touch (a rotation task, for instance) guards itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// A sink writing to a file descriptor that it does not own (standard error
// or standard output). Write errors are ignored: there is nowhere left to
// report them.
[[nodiscard]] std::unique_ptr<Sink> make_fd_sink(int fd);

enum class Format {
  Json,
  Text,
};

// Exactly "json" or "text". Error: `unsupported logging.format "<value>";
// expected "json" or "text"`.
[[nodiscard]] std::expected<Format, LogError> parse_format(std::string_view value);

// True unless the environment variable NO_COLOR holds a non-empty value.
[[nodiscard]] bool colour_allowed_by_environment();

struct LoggerOptions {
  Format format = Format::Json;
  // ANSI colours in the text format; ignored for json.
  bool colour = false;
};

class Logger {
 public:
  // The logger borrows `clock`, which must outlive it.
  Logger(Filter filter, LoggerOptions options, std::unique_ptr<Sink> sink,
         const time::Clock& clock);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const {
    return level <= max_level_ && filter_.enabled(level, target);
  }

  // Writes `event` when the filter admits it.
  void log(const Event& event);

  // The line `event` would produce, newline included (no filter check).
  [[nodiscard]] std::string format(const Event& event) const;

 private:
  void format_into(std::string& out, const Event& event) const;
  void format_json(std::string& out, const Event& event) const;
  void format_text(std::string& out, const Event& event) const;

  Filter filter_;
  Level max_level_;
  LoggerOptions options_;
  const time::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<Sink> sink_;  // GUARDED_BY(mutex_)
};

// Makes `logger` the process-wide logger. It is never destroyed, so threads
// still logging at exit stay safe. Error: "a process-wide logger is already
// installed" on a second call.
[[nodiscard]] std::expected<void, LogError> install(std::unique_ptr<Logger> logger);

// The process-wide logger (the standard-error default before install()).
[[nodiscard]] Logger& global();

// For tests only: makes `logger` (borrowed; nullptr restores the previous
// state) the target of the free functions, bypassing install()'s once-only
// rule. Returns the logger that was in place.
Logger* set_global_for_testing(Logger* logger);

// The span of the work running on this thread, if any. The free logging
// functions below attach it to an event logged without an explicit span.
// Work that hops threads carries its span with it (an executor that sets the
// slot around every handler it runs: net/runtime/span_executor.h); the slot
// itself is only ever set for the duration of one such handler or scope.
[[nodiscard]] const Span* current_span();

// Sets the current span of this thread for its lifetime and restores the
// previous one after. Not movable: the scope is a stack object.
class CurrentSpanScope {
 public:
  explicit CurrentSpanScope(const Span* span);
  ~CurrentSpanScope();
  CurrentSpanScope(const CurrentSpanScope&) = delete;
  CurrentSpanScope& operator=(const CurrentSpanScope&) = delete;

 private:
  const Span* previous_;
};

// Logging through the process-wide logger. An event without `span` carries
// the thread's current span.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {},
           const Span* span = nullptr);
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}

// The same inside a span.
inline void error(const Span& span, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  event(Level::Error, target, message, fields, &span);
}
inline void warn(const Span& span, std::string_view target, std::string_view message,
                 Fields fields = {}) {
  event(Level::Warn, target, message, fields, &span);
}
inline void info(const Span& span, std::string_view target, std::string_view message,
                 Fields fields = {}) {
  event(Level::Info, target, message, fields, &span);
}
inline void debug(const Span& span, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  event(Level::Debug, target, message, fields, &span);
}
inline void trace(const Span& span, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  event(Level::Trace, target, message, fields, &span);
}

}  // namespace zelm::log

/*
 * Formats log events as JSON or text lines, sends them to a sink, and keeps the process-wide
 * logger and each thread's current span. event() takes the logger from global(), fills in the
 * current span when none is given, and calls Logger::log, which filters, formats into a per-thread
 * buffer and writes under a lock. A Span renders its name and fields once, when built, and each
 * event then copies that text.
 */
#include "base/log/log.h"
#include "base/log/span_handover.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/json/json.h"
#include "base/text/utf8.h"

namespace zelm::log {
namespace {

constexpr char kAlreadyInstalled[] = "a process-wide logger is already installed";

// ANSI colour codes of the text format.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

// Calls `f` with `text`, or with its lossy UTF-8 form when it is not valid.
template <class F>
void with_valid_utf8(std::string_view text, F&& f) {
  // The lossy text is a temporary that is gone once this statement ends, so f must not keep the
  // view it receives.
  if (text::is_valid_utf8(text)) {
    f(text);
  } else {
    f(std::string_view(text::utf8_lossy(text)));
  }
}

// The JSON writer copies bytes from 0x80 up unchecked, so valid UTF-8 has to be ensured here,
// before quoting.
void append_json_string(std::string& out, std::string_view text) {
  with_valid_utf8(text, [&](std::string_view valid) { json::append_quoted(out, valid); });
}

void append_json_value(std::string& out, const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::String:
      append_json_string(out, v.as_string());
      return;
    case FieldValue::Kind::Int:
      json::append_integer(out, v.as_int());
      return;
    case FieldValue::Kind::Uint:
      json::append_integer(out, v.as_uint());
      return;
    case FieldValue::Kind::Float:
      // NaN and infinities come out as null, since append_double writes them that way.
      json::append_double(out, v.as_float());
      return;
    case FieldValue::Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
  }
}

// `"key":value` pairs, comma-separated, without braces.
void append_json_fields(std::string& out, std::span<const Field> fields) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, f.key);
    out.push_back(':');
    append_json_value(out, f.value);
  }
}

// Message text for a terminal: printable text as is, control characters
// escaped, so one event stays one line and cannot send terminal commands.
void append_text_message(std::string& out, std::string_view text) {
  with_valid_utf8(text, [&](std::string_view valid) {
    for (char ch : valid) {
      const auto c = static_cast<unsigned char>(ch);
      // Bytes from 0x80 up are parts of multi-byte characters and pass through. An escape byte,
      // 0x1b, becomes the four visible characters \x1b.
      if (c >= 0x20 && c != 0x7f) {
        out.push_back(ch);
      } else if (c == '\n') {
        out.append("\\n");
      } else if (c == '\r') {
        out.append("\\r");
      } else if (c == '\t') {
        out.append("\\t");
      } else {
        out.append(fmt::format("\\x{:02x}", c));
      }
    }
  });
}

void append_text_value(std::string& out, const FieldValue& v) {
  if (v.kind() == FieldValue::Kind::String) {
    // Quoted with JSON escapes: unambiguous, and free of control bytes.
    append_json_string(out, v.as_string());
  } else {
    append_json_value(out, v);
  }
}

// ` key=value` for each field.
void append_text_fields(std::string& out, std::span<const Field> fields) {
  for (const Field& f : fields) {
    out.push_back(' ');
    append_text_message(out, f.key);
    out.push_back('=');
    append_text_value(out, f.value);
  }
}

// Writes to a descriptor it does not own: there is no close here, so whoever supplied it must keep
// it open while the sink is in use.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override {
    // write() may take only part of the line, so the loop goes on with the rest: if 60 of 100
    // bytes are taken, 40 remain. An interrupted call is retried; another error drops what is
    // left, without a report to the caller.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// Built on first use and never deleted, so code that runs during process exit can still log
// through it.
Logger& default_logger() {
  static Logger* instance = new Logger(Filter(Level::Info), LoggerOptions{Format::Text, false},
                                       make_fd_sink(STDERR_FILENO), time::system_clock());
  return *instance;
}

// g_installed is set once by install() and keeps that value; g_current is the one global() reads
// and tests swap. Keeping both lets a test's replacement be undone.
std::atomic<Logger*> g_installed{nullptr};
std::atomic<Logger*> g_current{nullptr};

}  // namespace

// Renders both formats up front, so the logger can use either. A span "req" with id 7 gives
// "name":"req","id":7 without braces for JSON, and req{id=7} for text.
Span::Span(std::string_view name, Fields fields) : name_(name) {
  json_.append("\"name\":");
  append_json_string(json_, name);
  if (fields.size() > 0) {
    json_.push_back(',');
    append_json_fields(json_, std::span(fields.begin(), fields.size()));
  }
  append_text_message(text_, name);
  text_.push_back('{');
  bool first = true;
  for (const Field& f : fields) {
    if (!first) text_.push_back(' ');
    first = false;
    append_text_message(text_, f.key);
    text_.push_back('=');
    append_text_value(text_, f.value);
  }
  text_.push_back('}');
}

std::unique_ptr<Sink> make_fd_sink(int fd) { return std::make_unique<FdSink>(fd); }

std::expected<Format, LogError> parse_format(std::string_view value) {
  // The match is exact, letter case included, so "JSON" is refused. The error quotes the value
  // with JSON escapes, which keeps control characters out of the message.
  if (value == "json") return Format::Json;
  if (value == "text") return Format::Text;
  return std::unexpected(LogError{
      fmt::format("unsupported logging.format {}; expected \"json\" or \"text\"",
                  json::quoted(value))});
}

bool colour_allowed_by_environment() {
  const char* v = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
  return v == nullptr || *v == '\0';
}

Logger::Logger(Filter filter, LoggerOptions options, std::unique_ptr<Sink> sink,
               const time::Clock& clock)
    : filter_(std::move(filter)),
      max_level_(filter_.max_level()),
      options_(options),
      clock_(clock),
      sink_(std::move(sink)) {}

// Formats before taking the lock, so threads wait on each other only for the sink write, and one
// logger's lines don't mix.
void Logger::log(const Event& event) {
  if (!enabled(event.level, event.target)) return;
  // One buffer per thread: formatting allocates only while lines grow.
  thread_local std::string line;
  line.clear();
  format_into(line, event);
  std::lock_guard lock(mutex_);
  sink_->write_line(line);
}

// Does not consult the filter, so it renders events that log() would drop.
std::string Logger::format(const Event& event) const {
  std::string line;
  format_into(line, event);
  return line;
}

void Logger::format_into(std::string& out, const Event& event) const {
  if (options_.format == Format::Json) {
    format_json(out, event);
  } else {
    format_text(out, event);
  }
}

// The message and the event's fields share the "fields" object, while the span gets its own. Its
// stored text has no braces, so they are added here.
void Logger::format_json(std::string& out, const Event& event) const {
  out.append("{\"timestamp\":\"");
  out.append(time::format_rfc3339(clock_.wall_now(), time::Precision::Micros));
  out.append("\",\"level\":\"");
  out.append(level_name(event.level));
  out.append("\",\"fields\":{\"message\":");
  append_json_string(out, event.message);
  if (!event.fields.empty()) {
    out.push_back(',');
    append_json_fields(out, event.fields);
  }
  out.append("},\"target\":");
  append_json_string(out, event.target);
  if (event.span != nullptr) {
    out.append(",\"span\":{");
    out.append(event.span->json_);
    out.push_back('}');
  }
  out.append("}\n");
}

void Logger::format_text(std::string& out, const Event& event) const {
  const bool colour = options_.colour;
  if (colour) out.append(kDim);
  out.append(time::format_rfc3339(clock_.wall_now(), time::Precision::Micros));
  if (colour) out.append(kReset);
  out.push_back(' ');
  const std::string_view name = level_name(event.level);
  if (colour) out.append(level_colour(event.level));
  // Needs names of at most five characters, or the unsigned subtraction would wrap. INFO gets one
  // space, ERROR none.
  out.append(5 - name.size(), ' ');  // right-aligned in five columns
  out.append(name);
  if (colour) out.append(kReset);
  out.push_back(' ');
  if (event.span != nullptr) {
    out.append(event.span->text_);
    out.append(": ");
  }
  if (colour) out.append(kDim);
  append_text_message(out, event.target);
  out.push_back(':');
  if (colour) out.append(kReset);
  out.push_back(' ');
  append_text_message(out, event.message);
  append_text_fields(out, event.fields);
  out.push_back('\n');
}

// Only the first caller can succeed, as the exchange needs g_installed to be null. On failure the
// unique_ptr still owns the new logger and destroys it on return.
std::expected<void, LogError> install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  Logger* raw = logger.get();
  if (!g_installed.compare_exchange_strong(expected, raw)) {
    return std::unexpected(LogError{kAlreadyInstalled});
  }
  logger.release();  // lives for the rest of the process
  // Pairs with the acquire load in global(), so a thread that sees the pointer also sees the
  // finished logger.
  g_current.store(raw, std::memory_order_release);
  return {};
}

Logger& global() {
  Logger* current = g_current.load(std::memory_order_acquire);
  return current != nullptr ? *current : default_logger();
}

// Takes no ownership; the caller passes the returned pointer back to undo the swap. Null brings
// back the installed logger, or the default one through global() if none was installed.
Logger* set_global_for_testing(Logger* logger) {
  Logger* previous = g_current.exchange(logger, std::memory_order_acq_rel);
  if (logger == nullptr && previous != nullptr) {
    g_current.store(g_installed.load(std::memory_order_acquire), std::memory_order_release);
  }
  return previous;
}

namespace {
// One per thread, so a span set on one thread is not seen by others. The pointer does not own the
// span, which must outlive its time as current.
thread_local const Span* t_current_span = nullptr;
}  // namespace

const Span* current_span() { return t_current_span; }

const Span* replace_current_span(const Span* span) { return std::exchange(t_current_span, span); }

// Scopes must end in reverse order on the thread that opened them, since each puts back the span
// it found.
CurrentSpanScope::CurrentSpanScope(const Span* span) : previous_(t_current_span) { t_current_span = span; }

CurrentSpanScope::~CurrentSpanScope() { t_current_span = previous_; }

void event(Level level, std::string_view target, std::string_view message, Fields fields,
           const Span* span) {
  Logger& logger = global();
  // Tested before the span lookup and the call, so a disabled event costs little. The fields are
  // only viewed, not copied, which works because log() finishes formatting before it returns.
  if (!logger.enabled(level, target)) return;
  if (span == nullptr) span = t_current_span;
  logger.log(Event{level, target, message, std::span(fields.begin(), fields.size()), span});
}

}  // namespace zelm::log

/*
 * Turns what a finished model call left behind into token counts and speeds, files them in a
 * shared table, and reduces one model's stored samples to quantiles. Parsing looks through the
 * answer for a timing record and a usage record, newest line first, then for an audio length in
 * the answer or the request. Figures stated by the backend win over the caller's own measurements.
 * Recording prepares its row first and then updates counters, window and recent rows in a single
 * locked step, so readers under the lock see them agree. Summarising takes no lock itself, so its
 * caller must keep the entry from changing meanwhile.
 */
#include "hub/observability/perf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/json/json.h"
#include "hub/observability/usage.h"

namespace zelm::perf {

// Ties the two constants together at build time: changing one alone stops compilation.
static_assert(kMaxJsonRead == usage::kCacheTokenBodyLimit, "answer bodies have one read bound");

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding, because kMax - b cannot wrap while a + b can. With a =
// kMax and b = 1 the answer stays kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Tab, line feed, form feed, carriage return and space; not vertical tab.
bool is_trim_byte(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trim_byte(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trim_byte(s.back())) s.remove_suffix(1);
  return s;
}

// memmem rather than string_view::find, which stops at every occurrence
// of the needle's first byte: a quote or a "d" comes every few bytes in JSON.
bool contains(std::string_view body, std::string_view needle) {
  // A needle longer than the body cannot occur, so this also spares the callers a length check of
  // their own.
  if (body.size() < needle.size()) return false;  // also keeps an empty view's null pointer away
  return ::memmem(body.data(), body.size(), needle.data(), needle.size()) != nullptr;
}

// Calls `fn(trimmed line)` for the non-empty lines of `body`, last first,
// until it answers true.
template <class F>
void visit_lines_from_end(std::string_view body, F&& fn) {
  // `end` is the exclusive end of the current line, and after the first round the position of the
  // line feed that closes it. For "a\nb\n" the rounds see an empty tail (skipped), then "b", then
  // "a".
  std::size_t end = body.size();
  for (;;) {
    // The search starts at end - 1 so that the feed found last round is not found again. When the
    // body begins with a line feed, `end` reaches 0 and end - 1 would wrap, hence the separate
    // case.
    std::size_t feed = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
    std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = trim(body.substr(start, end - start));
    if (!line.empty() && fn(line)) return;
    if (feed == std::string_view::npos) return;
    end = feed;
  }
}

// A member that is absent or null reads as absent, an unsigned integer as
// its value; anything else (a string, a negative or fractional number)
// makes the record unreadable (false).
bool read_count(const json::RawValue& object, std::string_view key, std::optional<std::uint64_t>& out) {
  auto v = object.find(key);
  // `out` is left untouched here, so the caller's empty optional stays empty and the record still
  // counts as readable.
  if (!v || v->is_null()) return true;
  if (!v->is_u64()) return false;
  out = v->as_u64();
  return true;
}

// Durations are in nanoseconds. An empty field means the record did not state it, which the
// callers keep apart from a stated zero.
struct OllamaTimings {
  std::optional<std::uint64_t> total_duration;
  std::optional<std::uint64_t> load_duration;
  std::optional<std::uint64_t> prompt_eval_count;
  std::optional<std::uint64_t> prompt_eval_duration;
  std::optional<std::uint64_t> eval_count;
  std::optional<std::uint64_t> eval_duration;
};

std::optional<OllamaTimings> timings_of(const json::RawValue& object) {
  OllamaTimings t;
  if (!read_count(object, "total_duration", t.total_duration) ||
      !read_count(object, "load_duration", t.load_duration) ||
      !read_count(object, "prompt_eval_count", t.prompt_eval_count) ||
      !read_count(object, "prompt_eval_duration", t.prompt_eval_duration) ||
      !read_count(object, "eval_count", t.eval_count) || !read_count(object, "eval_duration", t.eval_duration)) {
    return std::nullopt;
  }
  // Counts or a load duration alone do not make a timing record:
  // {"load_duration":5,"eval_count":3} is turned down, and a line search then goes on to earlier
  // lines.
  if (!t.total_duration && !t.eval_duration && !t.prompt_eval_duration) return std::nullopt;
  return t;
}

std::optional<OllamaTimings> read_timings(std::string_view line) {
  auto object = usage::read_json_object(line);
  if (!object) return std::nullopt;
  return timings_of(*object);
}

// `has_duration`: the body contains "_duration". `only_line`: the body's
// one non-blank line, already read, or null when the lines are to be read.
std::optional<OllamaTimings> find_timing_line(std::string_view body, bool has_duration,
                                              const json::RawValue* only_line) {
  std::optional<OllamaTimings> found;
  // The substring test is a cheap gate: an answer without any such member name is not parsed line
  // by line.
  if (body.size() < 9 || !has_duration) return found;
  // There is no other non-blank line to fall back on, so this answer is final even when it is
  // empty.
  if (only_line != nullptr) return timings_of(*only_line);
  visit_lines_from_end(body, [&](std::string_view line) {
    found = read_timings(line);
    return found.has_value();
  });
  return found;
}

struct UsageCounts {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

std::optional<UsageCounts> usage_of(const json::RawValue& object) {
  auto usage = object.find("usage");
  // Many streams carry "usage": null on their ordinary chunks; answering nothing lets the search
  // move on to an earlier line.
  if (!usage || !usage->is_object()) return std::nullopt;  // absent, null or not a record
  UsageCounts u;
  // One count of the wrong type discards both: {"prompt_tokens":5,"completion_tokens":"7"} yields
  // nothing, not a half-filled record.
  if (!read_count(*usage, "prompt_tokens", u.prompt_tokens) ||
      !read_count(*usage, "completion_tokens", u.completion_tokens)) {
    return std::nullopt;
  }
  if (!u.prompt_tokens && !u.completion_tokens) return std::nullopt;
  return u;
}

std::optional<UsageCounts> read_usage(std::string_view text) {
  auto object = usage::read_json_object(text);
  if (!object) return std::nullopt;
  return usage_of(*object);
}

// `only_line` as for find_timing_line.
std::optional<UsageCounts> find_usage_line(std::string_view body, const json::RawValue* only_line) {
  std::optional<UsageCounts> found;
  if (body.size() < 7 || !contains(body, "\"usage\"")) return found;
  if (only_line != nullptr) return usage_of(*only_line);
  visit_lines_from_end(body, [&](std::string_view line) {
    // Event-stream lines carry their JSON after this prefix. The rest is trimmed again because a
    // space usually follows the colon. Returning false for an empty or "[DONE]" payload means
    // "keep looking", so a stream ending in "data: [DONE]" still reaches the usage chunk before
    // it.
    if (line.starts_with("data:")) {
      line = trim(line.substr(5));
      if (line.empty()) return false;
    }
    if (line == "[DONE]") return false;
    found = read_usage(line);
    return found.has_value();
  });
  return found;
}

// The audio length a speech-recognition answer states, in seconds.
// `has_duration`: the body contains "_duration" (and so "duration").
// `read`: the body's read as a whole, or null when it is to be read here.
std::optional<double> answer_audio_secs(std::string_view body, bool has_duration, const usage::AnswerRead* read) {
  if (body.size() < 8) return std::nullopt;
  // Either word must appear somewhere before a whole-body parse is worth its cost; `has_duration`
  // saves a second scan when the answer is already known.
  if (!has_duration && !contains(body, "duration") && !contains(body, "segments")) return std::nullopt;
  std::optional<json::RawValue> own;
  const json::RawValue* object = nullptr;
  // A supplied read without an object means the body did not read as one, so it is not parsed a
  // second time. `own` is declared outside the branch because `object` may point into it until the
  // function ends.
  if (read != nullptr) {
    object = read->object ? &*read->object : nullptr;
  } else if ((own = usage::read_json_object(body))) {
    object = &*own;
  }
  if (object == nullptr || object->empty_object()) return std::nullopt;
  if (auto d = object->find("duration"); d && d->is_number()) {
    double secs = *d->as_f64();
    // A zero or negative length is not accepted and falls through to the segments.
    if (secs > 0.0) return secs;
  }
  const auto segments = object->find("segments");
  if (!segments || !segments->is_array()) return std::nullopt;
  std::optional<double> largest;
  segments->for_each_element([&](const json::RawValue& segment) {
    if (!segment.is_object() || segment.empty_object()) return;
    auto end = segment.find("end");
    if (!end || !end->is_number()) return;
    double e = *end->as_f64();
    // The largest end is kept, not the last, so the order of segments does not matter: ends of
    // 2.5, 7.0 and 4.0 give 7.0.
    if (!largest || e > *largest) largest = e;
  });
  if (largest && std::isfinite(*largest) && *largest > 0.0) return largest;
  return std::nullopt;
}

// Reads four bytes, lowest first: 44 AC 00 00 gives 0xAC44, or 44100. The cast through unsigned
// char keeps a byte such as AC from being sign-extended and filling the upper bits. The caller
// must ensure that at + 4 bytes are present; nothing is checked here.
std::uint32_t le32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

// Expects `values` sorted ascending and not empty; with no values the rank would be 0 and the
// index would wrap. For 64 values, q = 0.95 gives ceil(60.8) = 61, so index 60; for a single value
// both quantiles are that value.
template <class T>
T at_rank(std::vector<T>& values, double q) {
  const std::size_t n = values.size();
  double wanted = std::ceil(q * static_cast<double>(n));
  std::size_t rank = wanted < 1.0 ? 1 : static_cast<std::size_t>(wanted);
  rank = std::min(rank, n);
  return values[rank - 1];
}

// `get` picks one optional metric from a sample. Samples lacking it are left out and not counted
// as zero, so each metric's quantiles may rest on a different number of values.
template <class T, class Get>
std::vector<T> present_sorted(const Ring<PerfSample>& window, Get get) {
  std::vector<T> values;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (auto v = get(window[i])) values.push_back(*v);
  }
  std::sort(values.begin(), values.end());
  return values;
}

template <class Get>
std::optional<FloatQuantiles> float_quantiles(const Ring<PerfSample>& window, Get get) {
  auto values = present_sorted<double>(window, get);
  if (values.empty()) return std::nullopt;
  return FloatQuantiles{at_rank(values, 0.5), at_rank(values, 0.95)};
}

}  // namespace

CallMetrics parse_backend_timings(const CallFacts& facts) {
  CallMetrics m;
  m.principal = facts.principal;
  m.model = facts.model;
  m.latency_ms = facts.latency_ms;
  m.status = facts.status;

  const std::string_view body = facts.response_body;
  // From here on a null `read` means that no usable parse was handed over and the helpers must
  // parse for themselves.
  const usage::AnswerRead* read =
      facts.response_read != nullptr && facts.response_read->reads(body) ? facts.response_read : nullptr;
  // A body that reads as one object with no line feed inside it has that
  // object as its only non-blank line: the line readers take it as read.
  const json::RawValue* only_line = nullptr;
  // Trimming first keeps a closing line feed from counting as an inner one. An object spread over
  // several lines leaves `only_line` null and goes through the line search.
  if (read != nullptr && read->object && trim(body).find('\n') == std::string_view::npos) {
    only_line = &*read->object;
  }
  const bool has_duration = contains(body, "_duration");
  const std::optional<OllamaTimings> timing = find_timing_line(body, has_duration, only_line);
  const std::optional<UsageCounts> usage = find_usage_line(body, only_line);
  // An all-empty record stands in for a missing one, so the code below tests single fields only.
  const OllamaTimings t = timing.value_or(OllamaTimings{});

  // Each count falls back on its own, so input and output may come from different sources.
  // Presence decides, not value: a stated eval_count of 0 is kept over a non-zero usage count.
  m.output_tokens = t.eval_count                       ? t.eval_count
                    : usage && usage->completion_tokens ? usage->completion_tokens
                                                        : facts.output_tokens;
  m.input_tokens = t.prompt_eval_count               ? t.prompt_eval_count
                   : usage && usage->prompt_tokens ? usage->prompt_tokens
                                                   : facts.input_tokens;

  // Treating absent as 0 lets one test cover both missing values and zero divisors. 120 tokens in
  // 4,000,000,000 ns give 30 per second; in the fallback, 50 tokens over 2000 ms give 25.
  if (t.eval_count.value_or(0) != 0 && t.eval_duration.value_or(0) != 0) {
    m.decode_tps = static_cast<double>(*t.eval_count) / (static_cast<double>(*t.eval_duration) / 1e9);
  } else if (m.output_tokens.value_or(0) != 0 && facts.decode_ms.value_or(0) != 0) {
    m.decode_tps = static_cast<double>(*m.output_tokens) / (static_cast<double>(*facts.decode_ms) / 1000.0);
  }
  if (t.prompt_eval_count.value_or(0) != 0 && t.prompt_eval_duration.value_or(0) != 0) {
    m.prompt_tps =
        static_cast<double>(*t.prompt_eval_count) / (static_cast<double>(*t.prompt_eval_duration) / 1e9);
  }
  // One of the two durations is enough, the other counting as zero. The sum is cut to whole
  // milliseconds: 150,000,000 + 50,900,000 ns gives 200.
  if (t.load_duration || t.prompt_eval_duration) {
    m.ttft_ms = sat_add(t.load_duration.value_or(0), t.prompt_eval_duration.value_or(0)) / 1000000;
  } else {
    m.ttft_ms = facts.ttft_ms;
  }
  if (m.input_tokens && m.output_tokens) m.ctx_len = sat_add(*m.input_tokens, *m.output_tokens);

  std::optional<double> audio = answer_audio_secs(body, has_duration, read);
  // The request is searched only when the answer states no length. An audio length of 10 s handled
  // in 1500 ms gives a factor of 0.15, so below 1 is faster than real time.
  if (!audio) audio = wav_duration_secs(facts.request_body);
  if (audio && *audio > 0.0) m.rtf = (static_cast<double>(facts.latency_ms) / 1000.0) / *audio;
  return m;
}

void record_sample(PerfTable& table, const CallMetrics& metrics, const time::Clock& clock) {
  const time::MonotonicTime at = clock.monotonic_now();
  const std::int64_t wall = clock.wall_ms();
  // A clock before the epoch is recorded as 0; casting the negative value directly would give a
  // huge timestamp.
  const std::uint64_t now_ms = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
  // A call without metrics still counts as a request and gets a recent row, but must not push a
  // useful sample out of the bounded window.
  const bool has_sample = metrics.decode_tps || metrics.prompt_tps || metrics.ttft_ms || metrics.ctx_len ||
                          metrics.rtf;
  // Built before the lock; what the rings hand back is released after it.
  RecentRequest row{.input_tokens = metrics.input_tokens,
                    .output_tokens = metrics.output_tokens,
                    .model = {},
                    .principal = std::string(metrics.principal),
                    .ts_ms = now_ms,
                    .latency_ms = metrics.latency_ms,
                    .status = metrics.status};
  const ModelKeyRule rule = table.key_rule();
  std::optional<RecentRequest> dropped = table.with_lock([&](PerfData& data) {
    // The key may view strings inside `data.local`, so it is used only while the lock is held. A
    // present `rtf` marks the call as speech recognition, which permits the default model.
    std::string_view key = rule(data.local, metrics.model, metrics.rtf.has_value());
    // The map compares string views directly, so a std::string is built only when the key is new.
    auto it = data.per_model.find(key);
    if (it == data.per_model.end()) it = data.per_model.emplace(std::string(key), ModelPerf{}).first;
    ModelPerf& entry = it->second;
    entry.requests = sat_add(entry.requests, 1);
    if (metrics.status >= 400) entry.errors = sat_add(entry.errors, 1);
    entry.last_used_ms = now_ms;
    if (has_sample) {
      entry.window.push_back(PerfSample{.decode_tps = metrics.decode_tps,
                                        .prompt_tps = metrics.prompt_tps,
                                        .ttft_ms = metrics.ttft_ms,
                                        .ctx_len = metrics.ctx_len,
                                        .rtf = metrics.rtf,
                                        .at = at});
    }
    // The row takes the map's key, not the name the caller sent, so recent rows and per-model
    // counters use the same names.
    row.model.assign(it->first);
    // A row pushed out of the full ring is handed through with_lock, so its strings are freed
    // after the lock is released.
    return data.recent.push_back(std::move(row));
  });
}

void add_over_context(PerfTable& table, std::optional<std::string_view> model) {
  const ModelKeyRule rule = table.key_rule();
  table.with_lock([&](PerfData& data) {
    std::string_view key = rule(data.local, model, false);
    auto it = data.per_model.find(key);
    // An entry created here has no requests and no last-use time yet, since this counter is kept
    // apart from recorded calls.
    if (it == data.per_model.end()) it = data.per_model.emplace(std::string(key), ModelPerf{}).first;
    it->second.over_context = sat_add(it->second.over_context, 1);
  });
}

PerfSummary summarise(const ModelPerf& entry, std::optional<ContextLimit> limit) {
  PerfSummary s;
  const Ring<PerfSample>& w = entry.window;
  s.decode_tps = float_quantiles(w, [](const PerfSample& p) { return p.decode_tps; });
  s.prompt_tps = float_quantiles(w, [](const PerfSample& p) { return p.prompt_tps; });
  s.rtf = float_quantiles(w, [](const PerfSample& p) { return p.rtf; });
  // The emptiness test is needed before at_rank, which cannot take an empty list.
  if (auto v = present_sorted<std::uint64_t>(w, [](const PerfSample& p) { return p.ttft_ms; }); !v.empty()) {
    s.ttft_ms = IntQuantiles{at_rank(v, 0.5), at_rank(v, 0.95)};
  }
  if (auto v = present_sorted<std::uint64_t>(w, [](const PerfSample& p) { return p.ctx_len; }); !v.empty()) {
    // The values are sorted ascending, so the last one is the maximum.
    s.ctx_len = CtxLenSummary{at_rank(v, 0.5), v.back()};
  }
  s.ctx_limit = limit;
  s.over_context = entry.over_context;
  s.last_used_ms = entry.last_used_ms;
  s.requests = entry.requests;
  s.errors = entry.errors;
  // Counts all samples in the window, including those that lack some metric, so a quantile above
  // may rest on fewer values.
  s.window_samples = w.size();
  return s;
}

std::optional<double> wav_duration_secs(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  // The search lets a WAV file sit behind multipart headers. Only the first match is tried, and
  // all offsets below are relative to it.
  const std::size_t s = bytes.substr(0, std::min(bytes.size(), kWavSearchBytes)).find("RIFF");
  if (s == std::string_view::npos) return std::nullopt;
  const std::string_view file = bytes.substr(s);
  const std::uint64_t r = file.size();
  // The length is tested before substr, which throws when its start lies past the end. Twenty
  // bytes are the 12-byte file header plus one 8-byte chunk header.
  if (r < 12 || file.substr(8, 4) != "WAVE" || r < 20) return std::nullopt;

  std::optional<std::uint32_t> byte_rate;  // set while the format counts as read
  std::optional<std::uint64_t> data_len;
  std::uint64_t pos = 12;
  while (r - pos >= 8) {  // pos <= r holds: the loop leaves as soon as it passes r - 8
    const std::string_view tag = file.substr(pos, 4);
    const std::uint64_t size = le32(file, pos + 4);
    const std::uint64_t body = pos + 8;
    // The stated size may exceed what is present, so the chunk is cut at the end of the file. The
    // sum cannot overflow, as `size` holds at most 32 bits in a 64-bit variable.
    const std::uint64_t available = std::min(body + size, r) - body;
    if (tag == "fmt ") {
      if (available < 8) return std::nullopt;
      // The byte rate sits at offset 8 of the chunk and needs 4 bytes. A format chunk holding only
      // 8 to 11 bytes clears any rate read earlier.
      byte_rate = available >= 12 ? std::optional<std::uint32_t>(le32(file, body + 8)) : std::nullopt;
    } else if (tag == "data") {
      data_len = std::min(size, available);
    }
    // RIFF chunks are padded to an even length, the pad byte not being part of the size: a 5-byte
    // chunk moves on by 6. Without this, the next tag would be read one byte off.
    pos = body + size + (size % 2);
    if (pos > r) break;
  }
  if (!byte_rate || !data_len || *byte_rate == 0 || *data_len == 0) return std::nullopt;
  // 320,000 data bytes at 32,000 bytes per second give 10 seconds.
  return static_cast<double>(*data_len) / static_cast<double>(*byte_rate);
}

}  // namespace zelm::perf

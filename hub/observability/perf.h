// hub/observability/perf.h: the in-memory performance table of model calls.
//
// Every model call the hub dispatches leaves one record in the process's
// `PerfTable`: per model key, request and error counts, the time of last
// use and a window of the 64 newest speed samples (time to first token,
// decode and prompt speed, context length used, real-time factor of speech
// recognition); across all models, a ring of the 256 newest requests.
// Nothing is persisted; a restart starts empty.
//
// A call is recorded in two steps:
//   perf::record_sample(table, perf::parse_backend_timings(facts));
// parse_backend_timings derives the metrics from what the call produced
// (the upstream's answer body, the request body, the pipeline's own
// measurements) without any lock; record_sample then takes the table's one
// lock ("perf lock") for a short, purely in-memory update.
//
// Model keys: a call is counted under the installed local model its name
// denotes, or under "(unknown)" (remote providers, models not installed).
// The rule belongs to the local model backends (jobs::resolve_local_model);
// the table is built with it and runs it under its lock, since it reads the
// table's `installed` and `default_asr_model`.
//
// Bodies come from outside. The readers here never fail: text that does not
// read simply leaves a metric absent. Every scan is linear in the body, and
// no JSON text longer than kMaxJsonRead bytes is read at all.
//
// Threads: PerfTable is safe from any thread; its lock is never held across
// an await, a store or network call, or together with another lock. The
// free functions other than record_sample and add_over_context are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/clock.h"

namespace zelm::usage {
struct AnswerRead;
}

namespace zelm::perf {

inline constexpr std::size_t kWindowSamples = 64;
inline constexpr std::size_t kRecentRows = 256;
// Longest line or body that is read as JSON; longer ones give no metrics
// (the pipeline's other body readers stop at the same size).
inline constexpr std::size_t kMaxJsonRead = 2097152;
// Only this many leading bytes of a request body are searched for a WAV file.
inline constexpr std::size_t kWavSearchBytes = 65536;

// ---- values ----------------------------------------------------------------

// A bounded sequence, oldest first: pushing onto a full ring drops its
// oldest element. Storage is allocated once, on the first push.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Element `i`, oldest first. REQUIRES: i < size().
  [[nodiscard]] const T& operator[](std::size_t i) const { return slots_[(head_ + i) % capacity_]; }
  [[nodiscard]] T& operator[](std::size_t i) { return slots_[(head_ + i) % capacity_]; }

  // Appends `value`. On a full ring the oldest element is handed back (so
  // the caller can release it later, outside a lock).
  std::optional<T> push_back(T value) {
    if (capacity_ == 0) return value;
    if (slots_.empty()) slots_.resize(capacity_);
    if (size_ < capacity_) {
      slots_[(head_ + size_) % capacity_] = std::move(value);
      ++size_;
      return std::nullopt;
    }
    std::swap(slots_[head_], value);
    head_ = (head_ + 1) % capacity_;
    return value;
  }
  // Drops the oldest element. REQUIRES: !empty().
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) % capacity_;
    --size_;
  }

 private:
  std::vector<T> slots_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// One window sample; stored only when at least one metric is present.
struct PerfSample {
  std::optional<double> decode_tps{};    // generated tokens per second
  std::optional<double> prompt_tps{};    // prompt tokens processed per second
  std::optional<std::uint64_t> ttft_ms{};
  std::optional<std::uint64_t> ctx_len{};  // input plus output tokens
  std::optional<double> rtf{};           // processing seconds per second of audio
  time::MonotonicTime at{};              // when recorded; used only for age
};

struct ModelPerf {
  std::optional<std::uint64_t> last_used_ms{};  // wall clock of the last record
  Ring<PerfSample> window{kWindowSamples};
  std::uint64_t requests = 0;      // saturating
  std::uint64_t errors = 0;        // status 400 or above; saturating
  std::uint64_t over_context = 0;  // prompts over the context window; saturating
};

struct RecentRequest {
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
  std::string model{};  // the key the request was counted under
  std::string principal{};
  std::uint64_t ts_ms = 0;  // wall clock at recording
  std::uint64_t latency_ms = 0;
  std::uint16_t status = 0;
};

enum class LimitSource : std::uint8_t { Probed, Planned };

// One model's context limit, as the context-limit refresher learns it.
struct ContextLimit {
  std::uint64_t limit = 0;  // tokens
  LimitSource source = LimitSource::Probed;
  friend bool operator==(const ContextLimit&, const ContextLimit&) = default;
};

// What the model-key rule reads of the table.
struct LocalModels {
  std::set<std::string, std::less<>> installed;   // installed local model names
  std::optional<std::string> default_asr_model{};   // the active speech-recognition model
};

// The key a call is counted under, for the model it named (if any); with
// `allow_default` a call that names none may count under the default
// speech-recognition model. The answer views `models` or static text.
// Quick, in memory, never fails: it runs under the perf lock.
using ModelKeyRule = std::string_view (*)(const LocalModels& models, std::optional<std::string_view> model,
                                          bool allow_default);

// Everything the perf lock guards.
struct PerfData {
  Ring<RecentRequest> recent{kRecentRows};
  LocalModels local;
  std::map<std::string, ModelPerf, std::less<>> per_model;
  std::map<std::string, ContextLimit, std::less<>> limits;
};

class PerfTable {
 public:
  // REQUIRES: `rule` is not null.
  explicit PerfTable(ModelKeyRule rule) : rule_(rule) {}
  PerfTable(const PerfTable&) = delete;
  PerfTable& operator=(const PerfTable&) = delete;

  [[nodiscard]] ModelKeyRule key_rule() const { return rule_; }

  // Runs `fn(PerfData&)` under the perf lock and answers its result. `fn`
  // must be short and in memory: no waiting, no I/O, no other lock.
  template <class F>
  decltype(auto) with_lock(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(data_);
  }

 private:
  std::mutex mutex_;  // "perf lock"
  PerfData data_;     // GUARDED_BY(mutex_)
  ModelKeyRule rule_;
};

// ---- one call --------------------------------------------------------------

// What a caller knows of one finished call. Texts are borrowed for the call.
struct CallFacts {
  std::optional<std::uint64_t> ttft_ms{};    // start to first streamed chunk
  std::optional<std::uint64_t> decode_ms{};  // first chunk to end of stream
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
  std::string_view request_body{};   // as forwarded upstream
  std::string_view response_body{};  // the whole answer, or the stream's collected bytes
  // The caller's read of response_body as one JSON object, shared so the
  // body is not parsed again; ignored when it read other bytes.
  const usage::AnswerRead* response_read = nullptr;
  std::string_view principal{};
  std::optional<std::string_view> model{};
  std::uint64_t latency_ms = 0;
  std::uint16_t status = 0;
};

// What record_sample files. Its texts view those of the CallFacts it was
// derived from.
struct CallMetrics {
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
  std::optional<double> decode_tps{};
  std::optional<double> prompt_tps{};
  std::optional<std::uint64_t> ttft_ms{};
  std::optional<std::uint64_t> ctx_len{};
  std::optional<double> rtf{};
  std::string_view principal{};
  std::optional<std::string_view> model{};
  std::uint64_t latency_ms = 0;
  std::uint16_t status = 0;
};

// The metrics of one call:
//   - the timing line: the last line (by line feeds, trimmed of tab, LF,
//     FF, CR and space) of a body that contains "_duration" which reads as
//     a JSON object whose members total_duration, load_duration,
//     prompt_eval_count, prompt_eval_duration, eval_count and
//     eval_duration are each absent, null or an unsigned integer (any other
//     type makes the line unusable) and has one of total_duration,
//     eval_duration, prompt_eval_duration (durations in nanoseconds);
//   - the usage line: the last line of a body that contains "usage" (with
//     quotes), with a "data:" prefix removed and "[DONE]" skipped, that
//     reads as an object whose "usage" is an object with prompt_tokens or
//     completion_tokens (absent, null or unsigned integers, else unusable);
//   - tokens: timing line counts, else usage line counts, else the facts';
//   - decode_tps from eval_count / eval_duration, else output tokens per
//     second of decode_ms; prompt_tps from the timing line; ttft_ms from
//     load_duration + prompt_eval_duration, else the facts'; ctx_len from
//     both token counts;
//   - rtf: latency seconds per second of audio, the audio length read from
//     a speech answer ("duration" above 0, else the largest "end" of its
//     "segments"), else from a WAV file in the request body.
// Never fails; metrics that cannot be derived are absent. Divisors are
// tested for zero first.
[[nodiscard]] CallMetrics parse_backend_timings(const CallFacts& facts);

// Files one call under the perf lock: the model key (with the default
// speech model allowed exactly when `rtf` is present), requests + 1,
// errors + 1 for a status of 400 or above, last use, a window sample when
// any metric is present (64 kept), a recent row (256 kept). Both clocks
// are read before the lock. Never fails.
void record_sample(PerfTable& table, const CallMetrics& metrics, const time::Clock& clock = time::system_clock());

// The pipeline refused or flagged a prompt over the model's context
// window: over_context + 1 (saturating) for the key of `model`, no default
// speech model. Creates the entry when missing.
void add_over_context(PerfTable& table, std::optional<std::string_view> model);

// ---- summaries -------------------------------------------------------------

struct FloatQuantiles {
  double p50 = 0;
  double p95 = 0;
  friend bool operator==(const FloatQuantiles&, const FloatQuantiles&) = default;
};
struct IntQuantiles {
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  friend bool operator==(const IntQuantiles&, const IntQuantiles&) = default;
};
struct CtxLenSummary {
  std::uint64_t p50 = 0;
  std::uint64_t max = 0;
  friend bool operator==(const CtxLenSummary&, const CtxLenSummary&) = default;
};

// One model's summary; a group is absent when the window holds no value of it.
struct PerfSummary {
  std::optional<FloatQuantiles> decode_tps{};
  std::optional<FloatQuantiles> prompt_tps{};
  std::optional<IntQuantiles> ttft_ms{};
  std::optional<CtxLenSummary> ctx_len{};
  std::optional<ContextLimit> ctx_limit{};
  std::uint64_t over_context = 0;
  std::optional<FloatQuantiles> rtf{};
  std::optional<std::uint64_t> last_used_ms{};
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::size_t window_samples = 0;
};

// The quantiles of each metric over the window: the value at 1-based rank
// min(n, max(1, ceil(q * n))) of the n present values sorted ascending,
// for q = 0.5 and 0.95 (ctx_len: 0.5 and the largest). Pure.
[[nodiscard]] PerfSummary summarise(const ModelPerf& entry, std::optional<ContextLimit> limit);

// ---- audio -----------------------------------------------------------------

// Seconds of audio of the WAV file in `bytes` (which may be a multipart
// upload: "RIFF" is searched for in the first kWavSearchBytes bytes): its
// data bytes (cut to the bytes present) over the byte rate of its "fmt "
// chunk. None when there is no such file, no readable format, no data, or
// a zero rate or length. Pure; looks at each chunk header once.
[[nodiscard]] std::optional<double> wav_duration_secs(std::string_view bytes);

}  // namespace zelm::perf

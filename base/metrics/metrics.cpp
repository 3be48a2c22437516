/*
 * Turns recorded metrics into OpenMetrics text. Registry::render walks the families in stored
 * order; each writes its HELP and TYPE lines and then its samples through the render_ functions,
 * which all end in append_sample. Histogram keeps separate atomic bucket counts, so observing
 * takes no lock, and the counts become cumulative only when a snapshot is taken for rendering.
 */
#include "base/metrics/metrics.h"

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace zelm::metrics {
namespace {

constexpr std::string_view kEof = "# EOF\n";

// Escapes for label values and help texts: backslash, double quote, newline.
void append_escaped(std::string& out, std::string_view text) {
  // Declared outside the if because text may point into it for the rest of the function.
  std::string valid;
  if (!text::is_valid_utf8(text)) {
    valid = text::utf8_lossy(text);
    text = valid;
  }
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// An empty le means the sample has no bucket label. With no labels either, the braces are left out
// altogether.
void append_labels(std::string& out, internal::LabelPairs labels, std::string_view le = {}) {
  if (labels.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    append_escaped(out, value);
    out += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

void append_sample(std::string& out, std::string_view name, std::string_view suffix, internal::LabelPairs labels,
                   std::string_view value, std::string_view le = {}) {
  out += name;
  out += suffix;
  append_labels(out, labels, le);
  out += ' ';
  out += value;
  out += '\n';
}

std::string_view type_name(internal::Kind kind) {
  switch (kind) {
    case internal::Kind::Counter: return "counter";
    case internal::Kind::Gauge: return "gauge";
    case internal::Kind::Histogram: return "histogram";
  }
  return "unknown";
}

}  // namespace

// Whole numbers gain ".0" so that they read as floats: 10 becomes 10.0, while 0.25 and 1e-05 stay
// as they are.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The array size is read from bounds_ since the parameter has been moved from; bounds_ must
// therefore be declared before buckets_. The extra slot is for values above the last bound.
Histogram::Histogram(Bounds bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_->size() + 1]) {
  for (std::size_t i = 0; i <= bounds_->size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  const std::vector<double>& bounds = *bounds_;
  // Bounds are inclusive: with bounds 0.25 and 0.5, a value of 0.5 goes into the second bucket.
  // The negated comparison sends NaN past every bound into the last slot.
  std::size_t index = 0;
  // Bucket lists are short (at most a dozen bounds): a scan beats a search.
  while (index < bounds.size() && !(value <= bounds[index])) ++index;
  buckets_[index].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snap;
  snap.cumulative.reserve(bounds_->size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_->size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snap.cumulative.push_back(running);
  }
  // Taken from the same running total, so the count equals the +Inf bucket even while other
  // threads observe.
  snap.count = running;
  snap.sum = sum_.load(std::memory_order_relaxed);
  return snap;
}

namespace internal {

void FamilyBase::render(std::string& out, std::string_view prefix) const {
  // Skips the header lines too, so an unused family leaves no trace in the output.
  if (empty()) return;
  std::string name = fmt::format("{}_{}", prefix, name_);
  out += "# HELP ";
  out += name;
  out += ' ';
  append_escaped(out, help_);
  // The full stop is added here, so registered help texts come without one.
  out += ".\n# TYPE ";
  out += name;
  out += ' ';
  out += type_name(kind_);
  out += '\n';
  render_samples(out, name);
}

void render_counter(std::string& out, const std::string& name, LabelPairs labels, const Counter& metric) {
  append_sample(out, name, "_total", labels, fmt::format("{}", metric.value()));
}

void render_gauge(std::string& out, const std::string& name, LabelPairs labels, const Gauge& metric) {
  append_sample(out, name, "", labels, fmt::format("{}", metric.value()));
}

void render_gauge(std::string& out, const std::string& name, LabelPairs labels, const FloatGauge& metric) {
  append_sample(out, name, "", labels, format_float(metric.value()));
}

void render_histogram(std::string& out, const std::string& name, LabelPairs labels, const Histogram& metric) {
  Histogram::Snapshot snap = metric.snapshot();
  const std::vector<double>& bounds = metric.bounds();
  for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
    // There is one more cumulative count than bounds; the last is +Inf.
    std::string le = i < bounds.size() ? format_float(bounds[i]) : std::string("+Inf");
    append_sample(out, name, "_bucket", labels, fmt::format("{}", snap.cumulative[i]), le);
  }
  append_sample(out, name, "_sum", labels, format_float(snap.sum));
  append_sample(out, name, "_count", labels, fmt::format("{}", snap.count));
}

}  // namespace internal

std::string Registry::render() const {
  std::string out;
  std::size_t hint = last_render_size_.load(std::memory_order_relaxed);
  // Reserves the previous size plus an eighth, so 8000 bytes gives 9000 and modest growth needs no
  // reallocation.
  out.reserve(hint + hint / 8);
  std::lock_guard lock(mutex_);
  for (const auto& family : families_) family->render(out, prefix_);
  out += kEof;
  last_render_size_.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace zelm::metrics

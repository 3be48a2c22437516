// base/metrics/metrics.h: an OpenMetrics registry of counters, gauges and
// histograms, plain or in labelled families.
//
// A `Registry` is built at start-up: each registration creates one family
// and answers a reference to it, which the caller keeps as its handle. The
// handles live as long as the registry; nothing is ever unregistered. An
// update is one relaxed atomic operation on a handle: no lock, no
// allocation. A labelled family finds an existing member under a shared
// lock and takes its exclusive lock only to add a new label set (allocated
// once per distinct set).
//
// render() writes the whole registry in the OpenMetrics text format:
// families in registration order, a labelled family without members not at
// all, counter samples with the "_total" suffix, histograms as cumulative
// "_bucket" samples ending with le="+Inf", then "_sum" and "_count", and the
// "# EOF" line last. Help texts get a full stop appended.
//
// Threads: every update and render() may run from any thread at once.
// Registration must finish before the registry is shared.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::metrics {

class Counter {
 public:
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void add(std::uint64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void dec() { value_.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// A float gauge keeps its value's bits in one atomic word.
class FloatGauge {
 public:
  void set(double value) { value_.store(value, std::memory_order_relaxed); }
  [[nodiscard]] double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

// Fixed ascending upper bounds plus one bucket above them ("+Inf").
class Histogram {
 public:
  using Bounds = std::shared_ptr<const std::vector<double>>;

  // REQUIRES: `bounds` ascending, finite.
  explicit Histogram(Bounds bounds);

  // A value counts in the first bucket whose bound is >= the value; larger
  // values and NaN count only in "+Inf".
  void observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then "+Inf"
    double sum = 0;
    std::uint64_t count = 0;  // equals cumulative.back()
  };
  [[nodiscard]] Snapshot snapshot() const;
  [[nodiscard]] const std::vector<double>& bounds() const { return *bounds_; }

 private:
  Bounds bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // non-cumulative
  std::atomic<double> sum_{0.0};
};

// A label set is a plain record describing its labels:
//   struct ConnectorLabel {
//     std::string_view connector;
//     static constexpr std::array<std::string_view, 1> kNames{"connector"};
//     std::array<std::string_view, 1> values() const { return {connector}; }
//   };
template <class L>
concept LabelSet = requires(const L& labels) {
  { L::kNames.size() } -> std::convertible_to<std::size_t>;
  { labels.values() } -> std::same_as<std::array<std::string_view, L::kNames.size()>>;
};

namespace internal {

enum class Kind { Counter, Gauge, Histogram };

// Renders one family; the registry keeps them in registration order.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Kind kind)
      : name_(std::move(name)), help_(std::move(help)), kind_(kind) {}
  virtual ~FamilyBase() = default;
  void render(std::string& out, std::string_view prefix) const;

 protected:
  // Appends every sample; `labels` pairs are rendered in order.
  virtual void render_samples(std::string& out, const std::string& name) const = 0;
  [[nodiscard]] virtual bool empty() const { return false; }

 private:
  std::string name_;
  std::string help_;
  Kind kind_;
};

using LabelPairs = std::span<const std::pair<std::string_view, std::string_view>>;

void render_counter(std::string& out, const std::string& name, LabelPairs labels, const Counter& metric);
void render_gauge(std::string& out, const std::string& name, LabelPairs labels, const Gauge& metric);
void render_gauge(std::string& out, const std::string& name, LabelPairs labels, const FloatGauge& metric);
void render_histogram(std::string& out, const std::string& name, LabelPairs labels, const Histogram& metric);

template <class M>
constexpr Kind kind_of() {
  if constexpr (std::same_as<M, Counter>) return Kind::Counter;
  if constexpr (std::same_as<M, Histogram>) return Kind::Histogram;
  return Kind::Gauge;
}

template <class M>
void render_metric(std::string& out, const std::string& name, LabelPairs labels, const M& metric) {
  if constexpr (std::same_as<M, Counter>) {
    render_counter(out, name, labels, metric);
  } else if constexpr (std::same_as<M, Histogram>) {
    render_histogram(out, name, labels, metric);
  } else {
    render_gauge(out, name, labels, metric);
  }
}

template <class M>
class PlainFamily final : public FamilyBase {
 public:
  template <class... Args>
  PlainFamily(std::string name, std::string help, Args&&... args)
      : FamilyBase(std::move(name), std::move(help), kind_of<M>()), metric_(std::forward<Args>(args)...) {}
  M& metric() { return metric_; }

 private:
  void render_samples(std::string& out, const std::string& name) const override {
    render_metric(out, name, {}, metric_);
  }
  M metric_;
};

// Orders stored label values against looked-up views without copying.
struct LabelLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
      return std::string_view(x) < std::string_view(y);
    });
  }
};

}  // namespace internal

// A labelled family: one member metric per distinct label set.
template <class M, LabelSet L>
class Family final : public internal::FamilyBase {
 public:
  static constexpr std::size_t kLabels = L::kNames.size();

  Family(std::string name, std::string help, Histogram::Bounds bounds = nullptr)
      : FamilyBase(std::move(name), std::move(help), internal::kind_of<M>()), bounds_(std::move(bounds)) {}

  // The member for `labels`, created at 0 on first use. The reference stays
  // valid as long as the registry.
  M& get(const L& labels) {
    auto values = labels.values();
    {
      std::shared_lock lock(mutex_);
      auto it = members_.find(values);
      if (it != members_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    auto it = members_.find(values);
    if (it != members_.end()) return *it->second;
    std::array<std::string, kLabels> key;
    std::copy(values.begin(), values.end(), key.begin());
    auto [inserted, _] = members_.emplace(std::move(key), make_member());
    return *inserted->second;
  }

  [[nodiscard]] std::size_t size() const {
    std::shared_lock lock(mutex_);
    return members_.size();
  }

 private:
  std::unique_ptr<M> make_member() const {
    if constexpr (std::same_as<M, Histogram>) {
      return std::make_unique<M>(bounds_);
    } else {
      return std::make_unique<M>();
    }
  }

  [[nodiscard]] bool empty() const override { return size() == 0; }

  void render_samples(std::string& out, const std::string& name) const override {
    std::shared_lock lock(mutex_);
    std::array<std::pair<std::string_view, std::string_view>, kLabels> pairs;
    for (const auto& [values, metric] : members_) {
      for (std::size_t i = 0; i < kLabels; ++i) pairs[i] = {L::kNames[i], values[i]};
      internal::render_metric(out, name, pairs, *metric);
    }
  }

  Histogram::Bounds bounds_;
  mutable std::shared_mutex mutex_;
  std::map<std::array<std::string, kLabels>, std::unique_ptr<M>, internal::LabelLess> members_;  // GUARDED_BY(mutex_)
};

class Registry {
 public:
  // Every exposed name is `prefix` + "_" + the family name.
  explicit Registry(std::string prefix) : prefix_(std::move(prefix)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& counter(std::string name, std::string help) { return plain<Counter>(std::move(name), std::move(help)); }
  Gauge& gauge(std::string name, std::string help) { return plain<Gauge>(std::move(name), std::move(help)); }
  FloatGauge& float_gauge(std::string name, std::string help) {
    return plain<FloatGauge>(std::move(name), std::move(help));
  }
  Histogram& histogram(std::string name, std::string help, std::vector<double> bounds) {
    return plain<Histogram>(std::move(name), std::move(help),
                            std::make_shared<const std::vector<double>>(std::move(bounds)));
  }

  template <class M, LabelSet L>
    requires(!std::same_as<M, Histogram>)
  Family<M, L>& family(std::string name, std::string help) {
    return add(std::make_unique<Family<M, L>>(std::move(name), std::move(help)));
  }
  template <LabelSet L>
  Family<Histogram, L>& histogram_family(std::string name, std::string help, std::vector<double> bounds) {
    return add(std::make_unique<Family<Histogram, L>>(
        std::move(name), std::move(help), std::make_shared<const std::vector<double>>(std::move(bounds))));
  }

  // The OpenMetrics text of every family, ending with "# EOF\n".
  [[nodiscard]] std::string render() const;

 private:
  template <class M, class... Args>
  M& plain(std::string name, std::string help, Args&&... args) {
    return add(std::make_unique<internal::PlainFamily<M>>(std::move(name), std::move(help),
                                                          std::forward<Args>(args)...))
        .metric();
  }
  template <class F>
  F& add(std::unique_ptr<F> family) {
    F& ref = *family;
    std::lock_guard lock(mutex_);
    families_.push_back(std::move(family));
    return ref;
  }

  std::string prefix_;
  // The size of the last rendering, so the next one allocates once.
  mutable std::atomic<std::size_t> last_render_size_{0};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<internal::FamilyBase>> families_;  // GUARDED_BY(mutex_)
};

// The content type of render()'s output.
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// A sample value or bound as OpenMetrics writes it: shortest round-trip
// form, ".0" on integral values, "+Inf", "-Inf", "NaN".
[[nodiscard]] std::string format_float(double value);

}  // namespace zelm::metrics

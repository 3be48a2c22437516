// hub/cache/test_support.h: helpers shared by the cache's tests.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log/capture_sink.h"
#include "base/log/log.h"
#include "base/metrics/hub_metrics.h"
#include "hub/cache/response_cache.h"
#include "hub/config/config.h"

namespace zelm::pipeline::cache::testing {

// Captures the process-wide logger's lines (JSON, debug and above) for the
// life of the object.
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<log::CaptureSink>();
    // Taken before the sink is moved into the logger, which then owns it; the pointer stays valid
    // as long as logger_ does.
    sink_ = sink.get();
    logger_ = std::make_unique<log::Logger>(log::Filter(log::Level::Debug), log::LoggerOptions{}, std::move(sink),
                                            time::system_clock());
    previous_ = log::set_global_for_testing(logger_.get());
  }
  // Runs before the members are destroyed, so the global logger is put back while this one still
  // exists. Nested captures must end in reverse order, as scopes do.
  ~LogCapture() { log::set_global_for_testing(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }
  [[nodiscard]] std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    // Counts matching lines, not occurrences: a line holding the text twice adds 1.
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  log::CaptureSink* sink_;
  std::unique_ptr<log::Logger> logger_;
  log::Logger* previous_;
};

// Runs `task` on a private io_context until it completes.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::future<T> future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Returns once the context has no work left, by which time the future is ready; get then hands
  // over the result or rethrows the task's exception.
  io.run();
  return future.get();
}

// The single rule sets no model, so it covers any model of c1, including the m1 used by plan_for.
inline config::CacheCfg enabled_cfg() {
  config::CacheCfg cfg;
  cfg.enabled = true;
  config::CacheModelCfg rule;
  rule.connector = "c1";
  rule.mode = config::CacheMode::Always;
  cfg.models.push_back(rule);
  return cfg;
}

// Builds a plan directly, without rule matching. Equal body_key values give equal keys, whatever
// the TTL, which is how tests store twice under one key.
inline CachePlan plan_for(const ResponseCache& cache, std::string_view body_key, std::uint64_t ttl_s = 60) {
  CachePlan plan;
  plan.connector = "c1";
  plan.model = "m1";
  plan.scope = "key:alice";
  plan.ttl_s = ttl_s;
  plan.counters = cache.settings()->rules.empty() ? std::make_shared<CacheRuleCounters>()
                                                  : cache.settings()->rules.front().counters;
  plan.key = key_for(CacheKey{}, plan.scope, plan.connector, plan.model, std::nullopt, body_key);
  plan.max_entry_bytes = cache.settings()->max_entry_bytes;
  plan.lookup = true;
  return plan;
}

}  // namespace zelm::pipeline::cache::testing

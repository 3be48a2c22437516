// base/log/captured_log.h: for tests, the log lines written while one
// object lives, through the process-wide logger: JSON at debug level unless
// told otherwise. Timestamps come from a manual clock that never moves.
//
// The process-wide logger is replaced for the object's lifetime and put
// back afterwards; tests that capture must not run concurrently in one
// process (gtest runs them one after another).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/log/log.h"
#include "base/time/clock.h"

namespace zelm::log {

class CapturedLog {
 public:
  explicit CapturedLog(Format format = Format::Json, Level level = Level::Debug) {
    auto sink = std::make_unique<CaptureSink>();
    sink_ = sink.get();
    logger_ = std::make_unique<Logger>(Filter(level), LoggerOptions{format}, std::move(sink), clock_);
    previous_ = set_global_for_testing(logger_.get());
  }
  ~CapturedLog() { set_global_for_testing(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line so far, each with its newline.
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }
  // Every line so far, joined.
  [[nodiscard]] std::string all() const {
    std::string out;
    for (const auto& line : sink_->lines()) out += line;
    return out;
  }
  // The lines that contain `needle`.
  [[nodiscard]] int count(std::string_view needle) const {
    int n = 0;
    for (const auto& line : sink_->lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  time::ManualClock clock_;
  CaptureSink* sink_ = nullptr;
  std::unique_ptr<Logger> logger_;
  Logger* previous_ = nullptr;
};

}  // namespace zelm::log

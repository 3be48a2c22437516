// hub/store/testing/log_capture.h: captures what the process-wide logger
// writes for the life of the object (text format, info and above).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_sink.h"
#include "base/log/log.h"

namespace zelm::store::testing {

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<log::CaptureSink>();
    sink_ = sink.get();
    log::LoggerOptions options;
    options.format = log::Format::Text;
    logger_ = std::make_unique<log::Logger>(log::Filter(log::Level::Info), options, std::move(sink),
                                            time::system_clock());
    previous_ = log::set_global_for_testing(logger_.get());
  }
  ~LogCapture() { log::set_global_for_testing(previous_); }

  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }
  // Number of lines containing `text`.
  [[nodiscard]] std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  log::CaptureSink* sink_;
  std::unique_ptr<log::Logger> logger_;
  log::Logger* previous_;
};

}  // namespace zelm::store::testing

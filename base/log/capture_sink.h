// base/log/capture_sink.h: a sink that keeps lines in memory, for tests
// that assert what was logged.
//
// Safe to read from one thread while others log: lines() copies under a
// lock. Keep a raw pointer to the sink before handing the unique_ptr to the
// Logger; the logger owns it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace zelm::log {

class CaptureSink final : public Sink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

  // Every line so far, each with its newline.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // GUARDED_BY(mutex_)
};

}  // namespace zelm::log

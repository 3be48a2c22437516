// hub/call/usage.h: where the request pipeline hands its usage rows.
//
// The usage rollups belong to the observability side of the hub
// (hub/observability); the pipeline only needs somewhere to hand one row
// per call. `UsageRecorder` is that narrow interface; start-up installs the
// one that feeds the rollup (hub/process/pipeline_usage.h). The shared
// state holds one (or none: rows are then dropped, as by the no-op store).
//
// Threads: record_request() is called from any thread, concurrently, and
// must return at once (it hands the row to a background writer and never
// fails the caller). flush() may block on storage: call it through the
// blocking pool.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelm::pipeline {

// One usage row, as the pipeline gives it.
struct UsageRow {
  std::string_view principal;  // the identity label
  std::string_view model;      // "" is recorded as "(none)" by the store
  std::uint16_t status = 0;
  std::uint64_t latency_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
};

class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  // Texts of `row` are valid during the call only.
  virtual void record_request(const UsageRow& row) = 0;
  // Returns once every row handed over before the call is stored (or its
  // failure logged): the process calls it at an orderly stop, after the
  // listeners drained. A recorder that keeps nothing back has nothing to do.
  virtual void flush() {}
};

}  // namespace zelm::pipeline

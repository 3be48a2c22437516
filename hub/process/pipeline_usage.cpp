#include "hub/process/pipeline_usage.h"

#include "hub/observability/usage_recorder.h"

namespace zelm::process {
namespace {

class RollupRecorder final : public pipeline::UsageRecorder {
 public:
  RollupRecorder(std::shared_ptr<usage::UsageStore> store, runtime::BlockingPool& pool, std::size_t writers)
      : recorder_(std::move(store), pool, usage::UsageRecorder::Options{.writers = writers}) {}

  void record_request(const pipeline::UsageRow& row) override {
    usage::record_request(recorder_, row.principal, row.model, row.status, row.latency_ms, row.input_tokens,
                          row.output_tokens, row.bytes_in, row.bytes_out);
  }
  void flush() override { recorder_.flush(); }

 private:
  usage::UsageRecorder recorder_;
};

}  // namespace

std::shared_ptr<pipeline::UsageRecorder> pipeline_usage(std::shared_ptr<usage::UsageStore> store,
                                                        runtime::BlockingPool& pool, std::size_t writers) {
  return std::make_shared<RollupRecorder>(std::move(store), pool, writers);
}

}  // namespace zelm::process

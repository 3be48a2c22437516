// The per-call cost of the performance record on the request path: the
// metrics of a whole chat answer (one JSON read of its usage line), of the
// last 16 KiB of a line-per-object stream (the timing line is the last
// one) and of a server-sent stream whose every event carries "usage":null
// (each data line is read until the one with counts), then the filing
// under the table's lock, alone and with 8 threads at once.
#include <benchmark/benchmark.h>

#include <string>

#include "hub/backends/jobs.h"
#include "hub/observability/perf.h"

namespace {

namespace perf = zelm::perf;

std::string chat_answer() {
  std::string text;
  while (text.size() < 800) text += "word" + std::to_string(text.size() % 97) + ' ';
  return R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":")" +
         text + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":34,)"
                R"("total_tokens":46}})";
}

std::string ndjson_tail() {
  std::string out;
  while (out.size() < 20000) out += R"({"model":"llama3","message":{"role":"assistant","content":"tok"},"done":false})" "\n";
  out += R"({"model":"llama3","done":true,"total_duration":3300000000,"load_duration":100000000,)"
         R"("prompt_eval_count":30,"prompt_eval_duration":150000000,"eval_count":120,"eval_duration":3000000000})"
         "\n";
  return out.substr(out.size() - 16384);
}

std::string sse_tail() {
  std::string out;
  while (out.size() < 20000) {
    out += R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"tok"}}],"usage":null})"
           "\n\n";
  }
  out += R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":34}})" "\n\ndata: [DONE]\n\n";
  return out.substr(out.size() - 16384);
}

void parse(benchmark::State& state, const std::string& body) {
  const std::string request = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  perf::CallFacts facts{.ttft_ms = 120, .decode_ms = 900, .request_body = request, .response_body = body,
                        .principal = "key:alice", .model = "gpt-4o", .latency_ms = 1020, .status = 200};
  for (auto _ : state) benchmark::DoNotOptimize(perf::parse_backend_timings(facts));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ParseWholeChatAnswer(benchmark::State& state) { parse(state, chat_answer()); }
void BM_ParseLinePerObjectTail(benchmark::State& state) { parse(state, ndjson_tail()); }
void BM_ParseServerSentTail(benchmark::State& state) { parse(state, sse_tail()); }
void BM_ParseEmptyBody(benchmark::State& state) { parse(state, std::string()); }

perf::PerfTable& shared_table() {
  static perf::PerfTable table(&zelm::jobs::resolve_local_model);
  return table;
}

void BM_RecordSample(benchmark::State& state) {
  perf::CallMetrics m;
  m.principal = "key:alice";
  m.model = "gpt-4o";
  m.ttft_ms = 120;
  m.decode_tps = 37.5;
  m.latency_ms = 1020;
  m.status = 200;
  for (auto _ : state) perf::record_sample(shared_table(), m);
}

BENCHMARK(BM_ParseWholeChatAnswer);
BENCHMARK(BM_ParseLinePerObjectTail);
BENCHMARK(BM_ParseServerSentTail);
BENCHMARK(BM_ParseEmptyBody);
BENCHMARK(BM_RecordSample)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();

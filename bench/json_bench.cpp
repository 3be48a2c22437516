// Throughput of the JSON reader and writers on the documents the hub sees
// most: one large chat-completions request (about 100 KB: a long
// conversation, tool definitions, non-ASCII text and escapes) and many small
// stream chunks (about 200 bytes each). The *Fields benchmarks answer the
// questions the hub asks of every call (the request's model and stream
// flag, the answer's token counts) once through parse() and once through
// the selective reader read_raw(), on the benchmark's default request body,
// the fake upstream's answer and the large request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/select.h"

namespace {

using zelm::json::Value;

// Times parsing, writing, quoting and field lookup over documents that are built once and then
// shared. large_request() and small_chunks() make their text with the same Value and to_string()
// that the benchmarks measure, and large() and smalls() keep the results in function-local
// statics. Benchmarks on these documents fetch them before their timing loop, so building them
// stays out of the figures. The two request_fields helpers hold one loop per reader and take the
// document as an argument, so the small and the large request go through the same code.
std::string large_request() {
  Value doc;
  doc["model"] = "gpt-large-2025-01";
  doc["temperature"] = 0.7;
  doc["top_p"] = 0.95;
  doc["max_tokens"] = 4096;
  doc["stream"] = true;
  Value& messages = doc["messages"];
  messages = Value::array();
  Value system;
  system["role"] = "system";
  system["content"] = "You are a helpful assistant. Answer briefly.\nUse \"quotes\" where needed.";
  messages.push_back(std::move(system));
  // The split in "\xa7" "ais" is needed: a hex escape takes in every hex digit after it, so an
  // unsplit literal would read the letter a as part of the escape.
  const char* texts[] = {
      "Explain how a B-tree keeps its height balanced when keys are inserted in order.",
      "Voici une question en fran\xc3\xa7" "ais : pourquoi le ciel est-il bleu\xe2\x80\xaf?",
      "Summarise the following log:\n2025-01-01T00:00:00Z INFO start\n\tworker=3 path=C:\\tmp\\x",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 "
      "with an emoji \xf0\x9f\x98\x80 and some ASCII after it.",
  };
  std::size_t i = 0;
  // The whole document is serialised again before each message, so the cost grows with the square
  // of its length; that is bearable because large() runs this once. The loop stops at the first
  // size of 97,280 bytes or more, and the tools added below come on top of that.
  while (zelm::json::to_string(doc).size() < 95 * 1024) {
    Value m;
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    std::string content;
    // Starting at i and wrapping at 4 puts each text in every message exactly once, in a rotating
    // order: i = 2 gives texts 2, 3, 0, 1. All messages therefore mix escapes and non-ASCII bytes,
    // while neighbours differ.
    for (int k = 0; k < 4; ++k) content += texts[(i + static_cast<std::size_t>(k)) % 4];
    m["content"] = content;
    // True for i = 3, 10, 17 and so on, so one message in seven carries a nested call. Its
    // arguments are a string that itself holds JSON, so its quotes must be escaped when the
    // document is written.
    if (i % 7 == 3) {
      Value call;
      call["id"] = "call_" + std::to_string(i);
      call["type"] = "function";
      call["function"]["name"] = "lookup";
      call["function"]["arguments"] = R"({"query":"b-tree","limit":10,"exact":false})";
      m["tool_calls"].push_back(std::move(call));
    }
    messages.push_back(std::move(m));
    ++i;
  }
  // Added after the loop so that the size check there governs the messages alone. The messages
  // reference is not used again once doc gains this key.
  Value& tools = doc["tools"];
  for (int t = 0; t < 8; ++t) {
    Value tool;
    tool["type"] = "function";
    tool["function"]["name"] = "tool_" + std::to_string(t);
    tool["function"]["description"] = "Looks something up in an index and returns the best matches.";
    // Points into tool, so it must not be used after tool is moved into the array below.
    Value& params = tool["function"]["parameters"];
    params["type"] = "object";
    params["properties"]["query"]["type"] = "string";
    params["properties"]["limit"]["type"] = "integer";
    params["properties"]["limit"]["minimum"] = 1;
    params["properties"]["limit"]["maximum"] = 100;
    params["properties"]["score"]["type"] = "number";
    params["properties"]["score"]["default"] = 0.25;
    params["required"].push_back("query");
    tools.push_back(std::move(tool));
  }
  return zelm::json::to_string(doc);
}

std::vector<std::string> small_chunks() {
  std::vector<std::string> out;
  const char* words[] = {"Hello", " world", ",", " this", " is", " a", " stream\n", " \xc3\xa9t\xc3\xa9"};
  // The id and model stay the same while created and the text vary. With eight words over 1000
  // chunks, each word appears 125 times.
  for (int i = 0; i < 1000; ++i) {
    Value chunk;
    chunk["id"] = "chatcmpl-9f8e7d6c5b4a";
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = 1735689600 + i;
    chunk["model"] = "gpt-large-2025-01";
    Value choice;
    choice["index"] = 0;
    choice["delta"]["content"] = words[i % 8];
    // Both null fields are written out as JSON null, so the reader and writer meet them in each
    // chunk.
    choice["logprobs"] = nullptr;
    choice["finish_reason"] = nullptr;
    chunk["choices"].push_back(std::move(choice));
    out.push_back(zelm::json::to_string(chunk));
  }
  return out;
}

// Built on the first call and kept until the process ends, so the returned reference stays valid
// and later calls cost almost nothing.
const std::string& large() {
  static const std::string doc = large_request();
  return doc;
}

const std::vector<std::string>& smalls() {
  static const std::vector<std::string> docs = small_chunks();
  return docs;
}

// Walks all the strings on each call, so callers use it after the timing loop, not inside it.
std::size_t total_size(const std::vector<std::string>& docs) {
  std::size_t n = 0;
  for (const auto& d : docs) n += d.size();
  return n;
}

void BM_ParseLarge(benchmark::State& state) {
  const std::string& doc = large();
  for (auto _ : state) {
    // The parsed value goes out of scope at the end of each pass, so the time includes freeing the
    // tree as well as building it.
    auto v = zelm::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseLarge);

void BM_WriteLarge(benchmark::State& state) {
  // Parsed before the loop, so only the writing is timed.
  const Value v = zelm::json::parse(large()).value();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity in practice, so after the first pass the writer appends
    // without growing the buffer.
    out.clear();
    zelm::json::write(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large().size()));
}
BENCHMARK(BM_WriteLarge);

void BM_WritePrettyLarge(benchmark::State& state) {
  const Value v = zelm::json::parse(large()).value();
  // Declared outside the loop because the byte count below needs the size of the last output.
  std::string out;
  for (auto _ : state) {
    out.clear();
    zelm::json::write(out, v, {.pretty = true});
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in output bytes, which are more than the compact input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WritePrettyLarge);

void BM_ParseSmall(benchmark::State& state) {
  const auto& docs = smalls();
  for (auto _ : state) {
    // One iteration covers all 1000 documents, so the time per iteration is for the whole set,
    // while the item rate counts single documents.
    for (const auto& d : docs) {
      auto v = zelm::json::parse(d);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(docs)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_ParseSmall);

void BM_WriteSmall(benchmark::State& state) {
  std::vector<Value> values;
  for (const auto& d : smalls()) values.push_back(zelm::json::parse(d).value());
  for (auto _ : state) {
    for (const auto& v : values) {
      // A new string for each document puts its allocation inside the timing, unlike
      // BM_WriteLarge, which reuses one buffer.
      std::string out = zelm::json::to_string(v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(smalls())));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteSmall);

void BM_AppendQuoted(benchmark::State& state) {
  // Index 0 is the system message, so index 3 is the one built with i = 2, which holds all four
  // texts. The content is copied into a string because the parsed document is a temporary that
  // ends with this statement.
  const std::string text = zelm::json::parse(large()).value()["messages"].at(3)["content"].as_string();
  std::string out;
  for (auto _ : state) {
    out.clear();
    zelm::json::append_quoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the text before quoting, not the output, which is longer by the quotes and escapes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendQuoted);


// The pipeline benchmark's default request and the fake upstream's answer.
const std::string kBenchRequest =
    R"({"model":"fake-model","messages":[{"role":"user","content":"Say hello."}],"max_tokens":16})";
// The usage object comes last, after the nested choices array. Both answer benchmarks should
// arrive at in = 12 and out = 11; a change here must keep those two fields as numbers.
const std::string kBenchAnswer =
    R"({"id":"chatcmpl-fake","object":"chat.completion","created":1700000000,"model":"fake-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello! This is a canned reply from )"
    R"(the fake upstream."},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":11,)"
    R"("total_tokens":23}})";

// What the hub reads of a request: the model, the stream flag.
void request_fields_dom(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto v = zelm::json::parse(doc);
    std::string model;
    bool stream = false;
    // A failed parse, a document that is not an object, or a missing or mistyped field leaves the
    // defaults. kBenchRequest has no stream key and so yields "fake-model" and false; the large
    // request yields "gpt-large-2025-01" and true.
    if (v && v->is_object()) {
      if (const Value* m = v->find("model"); m && m->is_string()) model = m->as_string();
      if (const Value* f = v->find("stream"); f && f->is_bool()) stream = f->as_bool();
    }
    benchmark::DoNotOptimize(model);
    benchmark::DoNotOptimize(stream);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void request_fields_raw(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    // Passed to the reader and then to DoNotOptimize, so gathering the statistics is part of what
    // is timed.
    zelm::json::RawStats stats;
    auto v = zelm::json::read_raw(doc, &stats);
    std::string model;
    bool stream = false;
    if (v && v->is_object()) {
      if (auto m = v->find("model"); m && m->is_string()) model = m->string();
      // A stream field that is not a bool gives false, the same rule as in request_fields_dom(),
      // so both loops settle on the same answer.
      if (auto f = v->find("stream")) stream = f->if_bool().value_or(false);
    }
    benchmark::DoNotOptimize(model);
    benchmark::DoNotOptimize(stream);
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_RequestFieldsDom(benchmark::State& state) { request_fields_dom(state, kBenchRequest); }
BENCHMARK(BM_RequestFieldsDom);
void BM_RequestFieldsRaw(benchmark::State& state) { request_fields_raw(state, kBenchRequest); }
BENCHMARK(BM_RequestFieldsRaw);
// large() is evaluated as an argument, before the helper's loop starts, so even a first call does
// not add the building time.
void BM_LargeRequestFieldsDom(benchmark::State& state) { request_fields_dom(state, large()); }
BENCHMARK(BM_LargeRequestFieldsDom);
void BM_LargeRequestFieldsRaw(benchmark::State& state) { request_fields_raw(state, large()); }
BENCHMARK(BM_LargeRequestFieldsRaw);

// What the hub reads of an answer: usage.prompt_tokens and completion_tokens.
void BM_AnswerUsageDom(benchmark::State& state) {
  for (auto _ : state) {
    auto v = zelm::json::parse(kBenchAnswer);
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    if (v && v->is_object()) {
      // Refers into v, so it is valid only within this iteration.
      const Value& usage = (*v)["usage"];
      in = usage["prompt_tokens"].as_u64().value_or(0);
      out = usage["completion_tokens"].as_u64().value_or(0);
    }
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBenchAnswer.size()));
}
BENCHMARK(BM_AnswerUsageDom);

void BM_AnswerUsageRaw(benchmark::State& state) {
  for (auto _ : state) {
    auto v = zelm::json::read_raw(kBenchAnswer);
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    if (v && v->is_object()) {
      // Each lookup is tested before its result is used, so a missing usage object or count leaves
      // zero, as value_or(0) does for a count that is not a suitable number.
      if (auto usage = v->find("usage")) {
        if (auto n = usage->find("prompt_tokens")) in = n->as_u64().value_or(0);
        if (auto n = usage->find("completion_tokens")) out = n->as_u64().value_or(0);
      }
    }
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBenchAnswer.size()));
}
BENCHMARK(BM_AnswerUsageRaw);

}  // namespace

BENCHMARK_MAIN();

/*
 * Checks the perf code from raw bytes to summary. Builders here make small WAV files and model
 * answers, which go through wav_duration_secs and parse_backend_timings and are compared with
 * hand-computed metrics. The PerfTableTest fixture then feeds ready-made CallMetrics to
 * record_sample and add_over_context, with a manual clock for exact timestamps, and reads the
 * table back as copies taken under its lock. The last tests fill a ModelPerf by hand and check
 * summarise and Ring without a table. Call facts only borrow their texts, so each text must
 * outlive the case that points to it.
 */
#include "hub/observability/perf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <string>
#include <thread>

#include "hub/backends/jobs.h"

namespace zelm::perf {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using OptU = std::optional<std::uint64_t>;
using OptD = std::optional<double>;

// ---- WAV files -------------------------------------------------------------

void put32(std::string& out, std::uint32_t v) {
  // Writes the low byte first, the order RIFF uses whatever the host's own order is: 32000
  // (0x7D00) becomes 00 7D 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The size field is taken as given and not checked against the body, so a case can declare more
// bytes than it holds. No pad byte is added after an odd body either; a case that needs one
// appends it itself.
std::string chunk(std::string_view tag, std::uint32_t size, std::string_view body) {
  std::string out(tag);
  put32(out, size);
  out += body;
  return out;
}
// A "fmt " body of 16 bytes with the given byte rate (16-bit mono PCM).
std::string fmt_body(std::uint32_t byte_rate) {
  // One mono 16-bit sample takes 2 bytes, so the sample rate is half the byte rate: 32000 gives
  // 16000. The byte rate sits at body offsets 8 to 11, which is why the cases that cut the body to
  // 7 or 10 bytes leave no complete rate to read.
  std::string b;
  // The explicit length keeps the zero bytes; without it the string would end at the first one.
  b += std::string("\x01\x00\x01\x00", 4);  // PCM, one channel
  put32(b, byte_rate / 2);                  // sample rate
  put32(b, byte_rate);
  b += std::string("\x02\x00\x10\x00", 4);  // block align 2, 16 bits
  return b;
}
// The default size counts the 4 bytes of "WAVE" plus the chunks, but not "RIFF" and the size field
// itself. For wav(64000) that is 4 + 24 + 64008 = 64036, 8 less than the whole file of 64044
// bytes.
std::string riff(std::string_view chunks, std::optional<std::uint32_t> size = std::nullopt) {
  std::string out = "RIFF";
  put32(out, size.value_or(static_cast<std::uint32_t>(4 + chunks.size())));
  out += "WAVE";
  out += chunks;
  return out;
}
// 16 kHz, 16-bit mono: 32,000 bytes per second.
std::string wav(std::uint32_t data_bytes) {
  return riff(chunk("fmt ", 16, fmt_body(32000)) + chunk("data", data_bytes, std::string(data_bytes, '\0')));
}

TEST(WavDuration, Table) {
  // The 44 bytes before the data are 12 for the RIFF header, 24 for the fmt chunk and 8 for the
  // data chunk's tag and size. The cases below rely on this layout, so it is asserted first.
  const std::string two_secs = wav(64000);
  ASSERT_EQ(two_secs.size(), 44u + 64000u);
  const std::string fmt = chunk("fmt ", 16, fmt_body(32000));
  struct Case {
    std::string bytes;
    OptD secs;
    const char* why;
  };
  // Expected lengths are data bytes over byte rate. Cut data counts what is there: 16000 / 32000 =
  // 0.5, not the declared 2.0. With a second fmt chunk the later rate counts, 32000 / 64000 = 0.5,
  // and with a second data chunk the later size, 16000 / 32000 = 0.5. For the search limit, 65532
  // filler bytes plus the 4 of "RIFF" end exactly at 65536; one more filler byte puts the tag out
  // of reach.
  const Case cases[] = {
      {two_secs, 2.0, "44-byte header and 64,000 data bytes"},
      {"--boundary\r\nContent-Type: audio/wav\r\n\r\n" + two_secs + "\r\n--boundary--", 2.0, "inside a multipart upload"},
      {std::string(65532, 'x') + two_secs, 2.0, "RIFF ending at byte 65,536 is found"},
      {std::string(65533, 'x') + two_secs, std::nullopt, "RIFF ending past byte 65,536 is not"},
      {riff(fmt + chunk("data", 64000, std::string(16000, '\0'))), 0.5, "data cut to the bytes present"},
      {riff(chunk("fmt ", 16, fmt_body(32000).substr(0, 7))), std::nullopt, "fmt with 7 body bytes present"},
      {riff(chunk("fmt ", 7, fmt_body(32000).substr(0, 7)) + std::string(1, '\0') + fmt +
            chunk("data", 32000, std::string(32000, 'd'))),
       std::nullopt, "a short fmt chunk ends the walk with no result, whatever follows"},
      {riff(chunk("fmt ", 10, fmt_body(32000).substr(0, 10)) + chunk("data", 32000, std::string(32000, 'd'))),
       std::nullopt, "fmt of 8 to 11 bytes: no byte rate"},
      {riff(fmt), std::nullopt, "no data chunk"},
      {riff(chunk("fmt ", 16, fmt_body(0)) + chunk("data", 10, std::string(10, 'd'))), std::nullopt, "byte rate 0"},
      {riff(fmt + chunk("data", 0, "")), std::nullopt, "no data bytes"},
      {riff(chunk("LIST", 3, "abc") + std::string(1, '\0') + fmt + chunk("data", 16000, std::string(16000, 'd'))), 0.5,
       "an odd chunk is padded to an even length"},
      {riff(fmt + chunk("data", 32000, std::string(32000, 'd')) + chunk("fmt ", 16, fmt_body(64000))), 0.5,
       "a later fmt chunk overrides"},
      {riff(fmt + chunk("data", 64000, std::string(64000, 'd')) + chunk("data", 16000, std::string(16000, 'd'))),
       0.5, "a later data chunk overrides"},
      {riff(fmt + chunk("junk", 0xFFFFFFFFu, "zz") + chunk("data", 10, "0123456789")), std::nullopt,
       "a huge chunk size ends the walk"},
      {riff(chunk("fmt ", 16, fmt_body(32000)) + chunk("data", 0xFFFFFFFFu, std::string(3200, 'd'))), 0.1,
       "a huge data size counts the bytes present"},
      {"RIFF\x10\0\0\0WAVEfmt ", std::nullopt, "fewer than 20 bytes from RIFF"},
      {"RIFF\x10\0\0\0WAVX" + fmt + chunk("data", 10, "0123456789"), std::nullopt, "not WAVE"},
      {"RIF", std::nullopt, "fewer than 4 bytes"},
      {"", std::nullopt, "empty"},
      {"RIFFxxxx", std::nullopt, "RIFF with fewer than 12 bytes"},
      {R"({"model":"whisper"})", std::nullopt, "not a WAV file"},
  };
  // The doubles are compared exactly, with no tolerance, so a change in the arithmetic that moves
  // even the last bit fails here.
  for (const Case& c : cases) {
    EXPECT_EQ(wav_duration_secs(c.bytes), c.secs) << c.why;
  }
}

// ---- deriving metrics ------------------------------------------------------

// Facts borrow their texts; a case table's texts live for the whole test.
std::string_view keep(std::string text) {
  // A list never moves its elements as it grows, so views handed out earlier stay valid. In a
  // vector, growth would move the strings, and a short text stored inside its string object would
  // leave a dangling view.
  static std::list<std::string> kept;
  return kept.emplace_back(std::move(text));
}

// The cases fill this by position, so the order of the members matters: {30, 120, 40.0, 200.0,
// 250, 150, {}} is input, output, decode rate, prompt rate, ttft, ctx_len and rtf. An empty {}
// demands that the metric be absent, which is not the same as 0.
struct Expected {
  OptU input{}, output{};
  OptD decode_tps{}, prompt_tps{};
  OptU ttft{}, ctx_len{};
  OptD rtf{};
};

// Uses EXPECT and not ASSERT, so one bad case reports each metric that differs and the remaining
// cases still run.
void expect_metrics(const CallMetrics& m, const Expected& e, const std::string& why) {
  EXPECT_EQ(m.input_tokens, e.input) << why;
  EXPECT_EQ(m.output_tokens, e.output) << why;
  EXPECT_EQ(m.decode_tps, e.decode_tps) << why;
  EXPECT_EQ(m.prompt_tps, e.prompt_tps) << why;
  EXPECT_EQ(m.ttft_ms, e.ttft) << why;
  EXPECT_EQ(m.ctx_len, e.ctx_len) << why;
  EXPECT_EQ(m.rtf, e.rtf) << why;
}

// Durations are in nanoseconds. 120 tokens in 3 s give 40 tokens per second, and 30 prompt tokens
// in 0.15 s give 200. The time to first token is load plus prompt evaluation, 100 ms + 150 ms =
// 250 ms, and ctx_len is 30 + 120 = 150. Many cases below expect these same numbers, so changing a
// value here means changing them too.
const std::string kOllamaFinal =
    R"({"model":"llama3","done":true,"total_duration":3300000000,"load_duration":100000000,)"
    R"("prompt_eval_count":30,"prompt_eval_duration":150000000,"eval_count":120,"eval_duration":3000000000})";

TEST(ParseBackendTimings, Table) {
  const std::string ollama_stream = R"({"model":"llama3","message":{"content":"Hi"},"done":false})"
                                    "\n" +
                                    kOllamaFinal + "\n";
  // Its numbers differ from the final line's on purpose of the check: 2 tokens in 1 s would give a
  // decode rate of 2, so picking the first timing line instead of the last would show.
  const std::string older = R"({"total_duration":1,"prompt_eval_count":1,"prompt_eval_duration":1000000,)"
                            R"("eval_count":2,"eval_duration":1000000000})";
  // The one usable usage block sits between events whose usage is null and before a closing [DONE]
  // that is not JSON. A reader that stops at the last event, or lets a later null erase what was
  // found, misses the 12 and 8.
  const std::string sse_usage =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"usage\":null}\r\n\r\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":8,\"total_tokens\":20}}\r\n\r\n"
      "data: {\"choices\":[],\"usage\":null}\r\n\r\n"
      "data: [DONE]\r\n\r\n";
  // The facts hold views, so the local strings above have to be declared outside the table, and
  // texts built inside a row go through keep; a temporary would be gone once its row is
  // initialised.
  struct Case {
    CallFacts facts;
    Expected want;
    const char* why;
  };
  // Designated initialisers must follow the member order of CallFacts. Where two sources compete,
  // the numbers tell them apart: 8 usage tokens over 2000 ms give 4.0, while the 3 tokens from the
  // facts would give 1.5. Milliseconds are cut, not rounded, so 2999999 ns is 2. A wrapping
  // duration sum would come to 4 ns and 0 ms instead of the saturated value. rtf is latency over
  // audio length: 0.5 s over the 2 s WAV is 0.25, and 1.75 s over the largest segment end, 3.5, is
  // 0.5.
  const Case cases[] = {
      {{.response_body = ollama_stream}, {30, 120, 40.0, 200.0, 250, 150, {}}, "the worked example"},
      {{.response_body = keep(older + "\n" + kOllamaFinal)}, {30, 120, 40.0, 200.0, 250, 150, {}},
       "the last timing line wins; earlier ones are ignored"},
      {{.response_body = keep(kOllamaFinal + "\n" + R"({"done":true,"eval_count":"5","eval_duration":1})")},
       {30, 120, 40.0, 200.0, 250, 150, {}}, "a line whose eval_count is a string is skipped as a whole"},
      {{.response_body = keep(kOllamaFinal + "\n" + R"({"eval_count":-5,"eval_duration":1})")},
       {30, 120, 40.0, 200.0, 250, 150, {}}, "a negative count makes the line unusable"},
      {{.response_body = keep(kOllamaFinal + "\n" + R"({"eval_count":5.0,"eval_duration":1})")},
       {30, 120, 40.0, 200.0, 250, 150, {}}, "a fractional count makes the line unusable"},
      {{.response_body = keep(kOllamaFinal + "\n" + R"({"eval_duration":1,"eval_duration":2})")},
       {30, 120, 40.0, 200.0, 250, 150, {}}, "a member given twice makes the line unusable"},
      {{.response_body = keep(kOllamaFinal + "\n" + R"({"eval_count":9,"model":"x"})" + "\n\n")},
       {30, 120, 40.0, 200.0, 250, 150, {}}, "a line without any of the three durations is skipped"},
      {{.ttft_ms = 77, .response_body = "{\n\"load_duration\":100000000,\n\"eval_duration\":5\n}"},
       {{}, {}, {}, {}, 77, {}, {}}, "an object over several lines gives no timings"},
      {{.ttft_ms = 9, .response_body = keep("data: " + kOllamaFinal)}, {{}, {}, {}, {}, 9, {}, {}},
       "no data: prefix is removed for timings"},
      {{.response_body = R"({"eval_count":120,"eval_duration":3000000000,"load_duration":null,"total_duration":null})"},
       {{}, 120, 40.0, {}, {}, {}, {}}, "null counts as absent"},
      {{.input_tokens = 5, .response_body = sse_usage}, {12, 8, {}, {}, {}, 20, {}},
       "after [DONE], the last data line with a non-null usage"},
      {{.decode_ms = 2000, .output_tokens = 3, .response_body = sse_usage}, {12, 8, 4.0, {}, {}, 20, {}},
       "usage tokens over the measured decode time"},
      {{.input_tokens = 7, .response_body = R"({"usage":{"completion_tokens":4}})"}, {7, 4, {}, {}, {}, 11, {}},
       "input from the facts when the usage has none"},
      {{.input_tokens = 7, .output_tokens = 3, .response_body = R"({"usage":{"prompt_tokens":"4"}})"},
       {7, 3, {}, {}, {}, 10, {}}, "a usage count of the wrong type: the line does not read"},
      {{.input_tokens = 7, .response_body = R"({"usage":{"total_tokens":4}})"}, {7, {}, {}, {}, {}, {}, {}},
       "a usage block without either count; output absent, so no ctx_len"},
      {{.input_tokens = 1, .response_body = R"({"usage":"none"})"}, {1, {}, {}, {}, {}, {}, {}},
       "usage not an object"},
      {{.decode_ms = 1500,
        .response_body = R"({"prompt_eval_count":10,"prompt_eval_duration":0,"eval_count":60,"eval_duration":0})"},
       {10, 60, 40.0, {}, 0, 70, {}}, "eval_duration 0 falls back to output tokens over decode_ms"},
      {{.response_body = R"({"eval_count":60,"eval_duration":0})"}, {{}, 60, {}, {}, {}, {}, {}},
       "an answer returned whole has no decode_ms: no decode_tps"},
      {{.ttft_ms = 5, .response_body = R"({"load_duration":2999999,"total_duration":1})"},
       {{}, {}, {}, {}, 2, {}, {}}, "only load_duration: its whole milliseconds"},
      {{.ttft_ms = 5, .response_body = R"({"total_duration":1})"}, {{}, {}, {}, {}, 5, {}, {}},
       "neither load nor prompt duration: the measured time"},
      {{.response_body = R"({"load_duration":18446744073709551615,"prompt_eval_duration":5})"},
       {{}, {}, {}, {}, kMax / 1000000, {}, {}}, "the duration sum saturates"},
      {{.input_tokens = kMax, .output_tokens = 2}, {kMax, 2, {}, {}, {}, kMax, {}}, "ctx_len saturates"},
      {{.input_tokens = 3}, {3, {}, {}, {}, {}, {}, {}}, "input without output: no ctx_len"},
      {{.decode_ms = 0, .output_tokens = 5}, {{}, 5, {}, {}, {}, {}, {}}, "decode_ms 0: no decode_tps"},
      {{.ttft_ms = 12, .decode_ms = 500, .input_tokens = 4, .output_tokens = 10},
       {4, 10, 20.0, {}, 12, 14, {}}, "an empty body: the measured facts only"},
      {{.request_body = keep(wav(64000)), .response_body = kOllamaFinal, .latency_ms = 500},
       {30, 120, 40.0, 200.0, 250, 150, 0.25}, "an Ollama answer has no audio length: the request body decides"},
      {{.request_body = keep(wav(64000)),
        .response_body = R"({"text":"hi","duration":0,"segments":[{"end":1.0},{"end":3.5},{},7,{"end":"9"},{"x":1}]})",
        .latency_ms = 1750},
       {{}, {}, {}, {}, {}, {}, 0.5}, "duration 0: the largest segment end"},
      {{.response_body = R"({"text":"hi","duration":2.5})", .latency_ms = 1000}, {{}, {}, {}, {}, {}, {}, 0.4},
       "a positive duration"},
      {{.response_body = R"({"duration":4})", .latency_ms = 1000}, {{}, {}, {}, {}, {}, {}, 0.25},
       "an integer duration"},
      {{.request_body = keep(wav(32000)), .response_body = R"({"segments":[{"end":-1.0}],"duration":"x"})",
        .latency_ms = 250},
       {{}, {}, {}, {}, {}, {}, 0.25}, "no usable value: the WAV request body decides"},
      {{.request_body = R"({"model":"whisper"})", .response_body = R"({"duration":0})", .latency_ms = 250},
       {{}, {}, {}, {}, {}, {}, {}}, "a request that is not a WAV file: no rtf"},
      {{.request_body = keep(wav(32000)), .latency_ms = 0}, {{}, {}, {}, {}, {}, {}, 0.0}, "latency 0 gives rtf 0"},
  };
  // Each case parses on its own with no state carried between them, so cases can be added or
  // reordered freely.
  for (const Case& c : cases) expect_metrics(parse_backend_timings(c.facts), c.want, c.why);
}

TEST(ParseBackendTimings, CopiesTheCallsIdentity) {
  CallFacts f{.principal = "key:alice", .model = "llama3", .latency_ms = 42, .status = 503};
  CallMetrics m = parse_backend_timings(f);
  EXPECT_EQ(m.principal, "key:alice");
  EXPECT_EQ(m.model, "llama3");
  EXPECT_EQ(m.latency_ms, 42u);
  EXPECT_EQ(m.status, 503);
  // A call that names no model must stay without one here; choosing a key such as "(unknown)" is
  // left to recording.
  EXPECT_EQ(parse_backend_timings(CallFacts{}).model, std::nullopt);
}

// Bodies that contain the words the reader looks for, but in broken, too deep, oversized or
// wrongly typed JSON. The facts supply no tokens or times, so a token, rate or time metric that
// appears could only come from misreading the body.
TEST(ParseBackendTimings, OddBodiesGiveNoMetrics) {
  std::string deep(5000, '[');
  std::string deep_object;
  for (int i = 0; i < 3000; ++i) deep_object += R"({"usage":)";
  // The padding alone is kMaxJsonRead bytes, so the line as a whole is longer than that limit.
  const std::string huge_line = R"({"eval_duration":5,"pad":")" + std::string(kMaxJsonRead, 'a') + "\"}";
  const std::string many_lines = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "data: {\"usage\":null,\"x\":\"_duration\"}\n";
    return s;
  }();
  // The body built with length 20 is 19 characters of JSON plus the zero byte after them; the
  // explicit length is what keeps that byte in the test.
  const std::string bodies[] = {
      "_duration \"usage\" duration segments",
      deep + "\"_duration\"",
      deep_object + "1",
      "{\"eval_duration\":1" + std::string("\xff\xfe", 2) + "}",
      std::string("{\"eval_duration\":5,\"s\":\"\xc3\x28\"}"),
      "{\"eval_duration\":99999999999999999999999}",
      "{\"duration\":1e400}",
      "{\"segments\":[{\"end\":1e308},{\"end\":-1e308}],\"duration\":null}",
      huge_line,
      many_lines,
      std::string(100, '\n') + "\"usage\"" + std::string(100, '\r'),
      std::string("{\"eval_duration\":5}\0", 20),
      "[\"usage\",\"_duration\",\"segments\"]",
  };
  for (const std::string& body : bodies) {
    CallMetrics m = parse_backend_timings(CallFacts{.response_body = body, .latency_ms = 10});
    // An optional tests true when it holds a value, even 0, so a metric wrongly reported as zero
    // fails here as well.
    EXPECT_FALSE(m.decode_tps || m.prompt_tps || m.ttft_ms || m.ctx_len || m.input_tokens || m.output_tokens)
        << body.substr(0, 60);
    // 1e308 as the largest segment end is finite: a tiny rtf, never NaN or infinity.
    if (m.rtf) {
      EXPECT_TRUE(std::isfinite(*m.rtf)) << body.substr(0, 60);
    }
  }
}

// ---- recording -------------------------------------------------------------

class PerfTableTest : public ::testing::Test {
 protected:
  // With only latency set, this is a call without metrics: it is counted but leaves no window
  // sample. Tests add the metrics they need to the result.
  CallMetrics call(std::optional<std::string_view> model, std::uint16_t status = 200) {
    CallMetrics m;
    m.principal = "key:alice";
    m.model = model;
    m.status = status;
    m.latency_ms = 31;
    return m;
  }
  void record(const CallMetrics& m) { record_sample(table_, m, clock_); }
  // Returns a copy made under the lock, so checks run without holding it. A missing key gives a
  // default entry with zero counts; use keys() to tell an absent entry from an empty one.
  ModelPerf entry(std::string_view key) {
    return table_.with_lock([&](PerfData& d) {
      auto it = d.per_model.find(key);
      return it == d.per_model.end() ? ModelPerf{} : it->second;
    });
  }
  // Rows come oldest first, so front() is the next to be evicted and back() the newest.
  std::vector<RecentRequest> recent() {
    return table_.with_lock([](PerfData& d) {
      std::vector<RecentRequest> out;
      for (std::size_t i = 0; i < d.recent.size(); ++i) out.push_back(d.recent[i]);
      return out;
    });
  }
  std::vector<std::string> keys() {
    return table_.with_lock([](PerfData& d) {
      std::vector<std::string> out;
      for (const auto& [k, v] : d.per_model) out.push_back(k);
      return out;
    });
  }
  // Installed names add up over calls, but the default speech model is replaced each time, so a
  // call without asr clears it.
  void install(std::initializer_list<const char*> names, std::optional<std::string> asr = std::nullopt) {
    table_.with_lock([&](PerfData& d) {
      for (const char* n : names) d.local.installed.emplace(n);
      d.local.default_asr_model = asr;
    });
  }

  // The 123 ms at the end would vanish if a timestamp were cut to whole seconds, so the exact
  // checks on last_used_ms and ts_ms catch that.
  time::ManualClock clock_{time::wall_from_ms(1'700'000'000'123)};
  // The table gets the real name resolver from jobs, so the key tests depend on its rules too,
  // such as " llama3 " matching the installed "llama3:latest".
  PerfTable table_{&jobs::resolve_local_model};
};

TEST_F(PerfTableTest, ModelKeys) {
  install({"llama3:latest", "whisper-medium"}, "whisper-medium");
  record(call("gpt-4o"));
  record(call("mistral"));
  record(call(" llama3 "));
  record(call(std::nullopt));
  // An rtf value is what marks a call as speech. Only a speech call that names no model goes to
  // the default; naming one that is not installed gives "(unknown)", even when a default is set.
  CallMetrics speech = call(std::nullopt);
  speech.rtf = 0.5;
  record(speech);
  CallMetrics named_speech = call("whisper-large-v3");
  named_speech.rtf = 0.5;
  record(named_speech);
  EXPECT_EQ(keys(), (std::vector<std::string>{"(unknown)", "llama3:latest", "whisper-medium"}));
  EXPECT_EQ(entry("(unknown)").requests, 4u) << "remote, not installed, unnamed without audio, named speech";
  EXPECT_EQ(entry("llama3:latest").requests, 1u);
  EXPECT_EQ(entry("whisper-medium").requests, 1u) << "a speech call naming no model: the default";
}

TEST_F(PerfTableTest, EmptyTableCountsEverythingUnknown) {
  record(call("llama3"));
  CallMetrics speech = call(std::nullopt);
  speech.rtf = 1.0;
  record(speech);
  EXPECT_EQ(keys(), (std::vector<std::string>{"(unknown)"}));
  EXPECT_EQ(entry("(unknown)").requests, 2u);
}

TEST_F(PerfTableTest, StatusDecidesErrors) {
  // The second number is the running total, since the calls share one entry: 400 and 500 each add
  // one, and the final 302 leaves it at 2. The order of the pairs therefore matters.
  const std::pair<std::uint16_t, std::uint64_t> cases[] = {{200, 0}, {399, 0}, {400, 1}, {500, 2}, {302, 2}};
  for (auto [status, errors] : cases) {
    record(call("m", status));
    EXPECT_EQ(entry("(unknown)").errors, errors) << status;
  }
  EXPECT_EQ(entry("(unknown)").requests, 5u);
}

// Two records are kept apart: the counters and the recent row are written for every call, while
// the window takes a sample only if there is a metric to hold.
TEST_F(PerfTableTest, CallWithoutMetricsCountsButAddsNoSample) {
  record(call("m"));
  ModelPerf e = entry("(unknown)");
  EXPECT_EQ(e.requests, 1u);
  EXPECT_EQ(e.last_used_ms, 1'700'000'000'123u);
  EXPECT_EQ(e.window.size(), 0u);
  auto rows = recent();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].model, "(unknown)");
  EXPECT_EQ(rows[0].principal, "key:alice");
  EXPECT_EQ(rows[0].ts_ms, 1'700'000'000'123u);
  EXPECT_EQ(rows[0].latency_ms, 31u);
  EXPECT_EQ(rows[0].status, 200);
  EXPECT_EQ(rows[0].input_tokens, std::nullopt);
}

TEST_F(PerfTableTest, SampleAndRowCarryTheMetrics) {
  install({"phi3"});
  CallMetrics m = call("phi3");
  m.input_tokens = 30;
  m.output_tokens = 120;
  m.ctx_len = 150;
  m.ttft_ms = 250;
  m.decode_tps = 40.0;
  record(m);
  // Advancing the clock moves both the sample's time point and the wall time, which the checks
  // below read separately: a gap of 2 s, and 123 ms becoming 2123 ms.
  clock_.advance(std::chrono::seconds(2));
  CallMetrics only_ctx = call("phi3");
  only_ctx.ctx_len = 9;
  record(only_ctx);
  ModelPerf e = entry("phi3");
  ASSERT_EQ(e.window.size(), 2u);
  EXPECT_EQ(e.window[0].decode_tps, 40.0);
  EXPECT_EQ(e.window[0].ttft_ms, 250u);
  EXPECT_EQ(e.window[0].prompt_tps, std::nullopt);
  EXPECT_EQ(e.window[1].ctx_len, 9u);
  EXPECT_EQ(e.window[1].at - e.window[0].at, std::chrono::seconds(2));
  EXPECT_EQ(e.last_used_ms, 1'700'000'002'123u);
  auto rows = recent();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].model, "phi3");
  EXPECT_EQ(rows[0].input_tokens, 30u);
  EXPECT_EQ(rows[0].output_tokens, 120u);
}

TEST_F(PerfTableTest, WindowAndRingAreBounded) {
  install({"a"});
  // Each ttft equals its sample's number, so the window shows which were kept: after 65 samples in
  // 64 places, 2 to 65 remain.
  for (std::uint64_t i = 1; i <= kWindowSamples + 1; ++i) {
    CallMetrics m = call("a");
    m.ttft_ms = i;
    record(m);
  }
  ModelPerf e = entry("a");
  ASSERT_EQ(e.window.size(), kWindowSamples);
  EXPECT_EQ(e.window[0].ttft_ms, 2u) << "the 65th sample evicted the first";
  EXPECT_EQ(e.window[kWindowSamples - 1].ttft_ms, kWindowSamples + 1);

  // Carries on from the 65 rows already recorded: 66 to 257 is 192 more, one over the ring's 256.
  // These calls have no metrics and their model is not installed, so they fill the ring without
  // touching the window of "a".
  for (std::uint64_t i = kWindowSamples + 2; i <= kRecentRows + 1; ++i) {
    CallMetrics m = call("b");
    m.latency_ms = i;
    record(m);
  }
  auto rows = recent();
  ASSERT_EQ(rows.size(), kRecentRows);
  EXPECT_EQ(rows.front().model, "a") << "the 257th row evicted the oldest";
  EXPECT_EQ(rows.back().latency_ms, kRecentRows + 1);
  EXPECT_EQ(entry("a").requests, kWindowSamples + 1) << "counters outlive the window";
}

TEST_F(PerfTableTest, CountersSaturate) {
  record(call("m", 500));
  // The call before this creates the entry, which at() needs. Starting one below the maximum, the
  // first pass reaches it and the next two must stay there; wrapping counters would end at 1.
  table_.with_lock([](PerfData& d) {
    ModelPerf& e = d.per_model.at("(unknown)");
    e.requests = kMax - 1;
    e.errors = kMax - 1;
    e.over_context = kMax - 1;
  });
  for (int i = 0; i < 3; ++i) {
    record(call("m", 500));
    add_over_context(table_, "m");
  }
  ModelPerf e = entry("(unknown)");
  EXPECT_EQ(e.requests, kMax);
  EXPECT_EQ(e.errors, kMax);
  EXPECT_EQ(e.over_context, kMax);
}

TEST_F(PerfTableTest, WallClockBeforeTheEpochRecordsZero) {
  // Stored times are unsigned, so -5000 converted directly would become 18446744073709546616, a
  // date in the far future. It has to be held at 0 first.
  clock_.set_wall_ms(-5000);
  record(call("m"));
  EXPECT_EQ(entry("(unknown)").last_used_ms, 0u);
  EXPECT_EQ(recent().at(0).ts_ms, 0u);
}

// An unnamed call goes to "(unknown)" here even though a default speech model is set, and neither
// a request nor a recent row is recorded.
TEST_F(PerfTableTest, OverContextNeverUsesTheDefaultModel) {
  install({"llama3:latest", "whisper-medium"}, "whisper-medium");
  add_over_context(table_, "llama3");
  add_over_context(table_, std::nullopt);
  add_over_context(table_, "llama3");
  EXPECT_EQ(entry("llama3:latest").over_context, 2u);
  EXPECT_EQ(entry("llama3:latest").requests, 0u) << "no request is counted";
  EXPECT_EQ(entry("(unknown)").over_context, 1u);
  EXPECT_EQ(entry("whisper-medium").over_context, 0u);
  EXPECT_TRUE(recent().empty());
}

TEST_F(PerfTableTest, ConcurrentRecordsAreAllCounted) {
  constexpr int kThreads = 4;
  // Must stay a multiple of 10, as the totals below are exact: 2000 requests, half of them errors
  // (1000), and every tenth over context (200). An update lost between threads makes a total fall
  // short.
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        CallMetrics m = call("m", i % 2 == 0 ? 200 : 500);
        m.ttft_ms = 1;
        record_sample(table_, m, clock_);
        if (i % 10 == 0) add_over_context(table_, "m");
      }
    });
  }
  // Joining first makes sure all the updates are in before the entry is read.
  for (auto& t : threads) t.join();
  ModelPerf e = entry("(unknown)");
  EXPECT_EQ(e.requests, kThreads * kEach);
  EXPECT_EQ(e.errors, kThreads * kEach / 2);
  EXPECT_EQ(e.over_context, kThreads * kEach / 10);
  EXPECT_EQ(e.window.size(), kWindowSamples);
  EXPECT_EQ(recent().size(), kRecentRows);
}

// ---- summaries -------------------------------------------------------------

ModelPerf window_of(std::initializer_list<PerfSample> samples) {
  ModelPerf e;
  for (const PerfSample& s : samples) e.window.push_back(s);
  return e;
}

TEST(Summarise, QuantilesOfEachMetric) {
  // Each metric is ranked over the samples that have it. The ttft values sort to 10, 20, 30,
  // giving 20 and 30; ctx_len has just two, so its p50 is the lower one, 100; a single rtf serves
  // as both quantiles. The empty fourth sample adds only to window_samples.
  ModelPerf e = window_of({{.decode_tps = 30.0, .ttft_ms = 30, .ctx_len = 300},
                           {.decode_tps = 10.5, .ttft_ms = 10},
                           {.ttft_ms = 20, .ctx_len = 100, .rtf = 0.25},
                           {}});
  e.requests = 9;
  e.errors = 2;
  e.over_context = 3;
  e.last_used_ms = 77;
  PerfSummary s = summarise(e, ContextLimit{8192, LimitSource::Planned});
  EXPECT_EQ(s.ttft_ms, (IntQuantiles{20, 30}));
  EXPECT_EQ(s.ctx_len, (CtxLenSummary{100, 300}));
  EXPECT_EQ(s.decode_tps, (FloatQuantiles{10.5, 30.0}));
  EXPECT_EQ(s.rtf, (FloatQuantiles{0.25, 0.25}));
  EXPECT_EQ(s.prompt_tps, std::nullopt) << "no value: the group is absent";
  EXPECT_EQ(s.ctx_limit, (ContextLimit{8192, LimitSource::Planned}));
  EXPECT_EQ(s.window_samples, 4u) << "samples without a given metric count too";
  EXPECT_EQ(s.requests, 9u);
  EXPECT_EQ(s.errors, 2u);
  EXPECT_EQ(s.over_context, 3u);
  EXPECT_EQ(s.last_used_ms, 77u);
}

TEST(Summarise, Ranks) {
  struct Case {
    std::uint64_t n;
    std::uint64_t p50_rank, p95_rank;
  };
  // The rank is n times the fraction, rounded up and counted from 1. For 64 samples, 0.95 * 64 =
  // 60.8 gives rank 61; for 3, 1.5 gives 2 and 2.85 gives 3. As the values are rank * 10, the
  // expected result is read straight from the rank.
  for (const Case& c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{3, 2, 3}, Case{20, 10, 19}, Case{64, 32, 61}}) {
    ModelPerf e;
    // Values in descending order, so the ranks come from the sort.
    for (std::uint64_t v = c.n; v >= 1; --v) e.window.push_back(PerfSample{.ttft_ms = v * 10});
    PerfSummary s = summarise(e, std::nullopt);
    EXPECT_EQ(s.ttft_ms, (IntQuantiles{c.p50_rank * 10, c.p95_rank * 10})) << c.n;
    EXPECT_EQ(s.ctx_limit, std::nullopt);
  }
}

// With no samples there is no rank to take, so the groups must be absent rather than 0.
TEST(Summarise, EmptyEntry) {
  PerfSummary s = summarise(ModelPerf{}, std::nullopt);
  EXPECT_FALSE(s.decode_tps || s.prompt_tps || s.ttft_ms || s.ctx_len || s.rtf || s.last_used_ms);
  EXPECT_EQ(s.window_samples, 0u);
}

TEST(PerfRing, KeepsTheNewestAndHandsBackTheEvicted) {
  Ring<int> r(3);
  EXPECT_EQ(r.push_back(1), std::nullopt);
  r.push_back(2);
  r.push_back(3);
  EXPECT_EQ(r.push_back(4), 1);
  EXPECT_EQ(r[0], 2);
  EXPECT_EQ(r[2], 4);
  // Dropping the oldest leaves 3 and 4 with one place free, so pushing 5 evicts nothing and
  // pushing 6 evicts 3. Indexes count from the oldest element, even after the storage has wrapped
  // round.
  r.pop_front();
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], 3);
  r.push_back(5);
  r.push_back(6);
  EXPECT_EQ((std::vector<int>{r[0], r[1], r[2]}), (std::vector<int>{4, 5, 6}));
}

}  // namespace
}  // namespace zelm::perf

// Throughput of the vault's rule tier on a 100 KB chat request:
//   - Scan/Set: the tier as the hub runs it (one pattern-set pass, then only
//     the rules that occur, then their validators);
//   - Scan/Loop: the same rules searched one by one over the whole text, with
//     the same validators, in the same run;
// each on a clean prompt (no personal data) and on one with a few values;
// then the body path, which matches the JSON strings as the upstream will
// decode them (Body/Scan and Body/Mask: the same prompt as it is, and with
// escapes in every string; compare with Scan/Set and Mask in the same run);
// then the cost per KB of masking the prompt and of unmasking an answer
// that echoes it (whole, and streamed in 1 KB chunks).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/crypto/random.h"
#include "hub/guards/vault/token_store.h"
#include "hub/guards/vault/unmask.h"
#include "hub/guards/vault/validators.h"
#include "hub/guards/vault/vault.h"

namespace {

using zelm::config::RawRule;
using zelm::config::RuleValidator;
namespace vault = zelm::vault;

// The card rule of examples/hub.toml and the other common kinds of data.
std::vector<RawRule> example_rules() {
  return {
      {"card", R"(\b(?:\d[ -]?){13,19}\b)", RuleValidator::Luhn},
      {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", RuleValidator::Ssn},
      {"email", R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", RuleValidator::None},
      {"phone", R"(\+\d{1,3}[ -]?\(?\d{3}\)?[ -]?\d{3}[ -]?\d{4})", RuleValidator::None},
      {"iban", R"(\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){3,7}\b)", RuleValidator::None},
      {"ipv4", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", RuleValidator::None},
  };
}

// A chat request of about `size` bytes of ordinary prose (with numbers,
// dates and punctuation), and, when `pii`, one value for a rule about
// every 8 KB.
std::string prompt(std::size_t size, bool pii) {
  static const char* const kWords[] = {
      "the", "request", "gateway", "model", "answer", "of", "and", "for", "2025-03-14", "version", "3.2",
      "latency", "budget", "is", "under", "50", "ms", "per", "call,", "which", "keeps", "users", "happy.",
      "Please", "summarise", "this", "paragraph", "in", "French", "(briefly)", "ticket", "#48213", "said:"};
  static const char* const kValues[] = {"4111 1111 1111 1111", "123-45-6789", "jane.doe@example.com",
                                        "+1 415 555 0199", "DE89 3704 0044 0532 0130 00", "10.20.30.40"};
  std::string text = R"({"model":"large-1","messages":[{"role":"user","content":")";
  std::size_t word = 0, value = 0, next_value = 4096;
  while (text.size() < size - 8) {
    text += kWords[(word * 7 + word / 5) % std::size(kWords)];
    text += ' ';
    ++word;
    if (pii && text.size() > next_value) {
      text += kValues[value++ % std::size(kValues)];
      text += ' ';
      next_value += 8192;
    }
  }
  return text + R"("}]})";
}

class FixedRandom final : public zelm::crypto::Random {
 public:
  std::expected<void, zelm::crypto::CryptoError> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 42;
    return {};
  }
};

std::shared_ptr<const vault::Vault> the_vault(zelm::config::VaultMode mode, std::size_t rules = 6) {
  zelm::config::VaultCfg cfg;
  cfg.mode = mode;
  cfg.rules = example_rules();
  cfg.rules.resize(rules);
  FixedRandom random;
  return *vault::Vault::build(cfg, random);
}

void per_kb(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["per_KB"] = benchmark::Counter(static_cast<double>(bytes) / 1024.0,
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void BM_Scan_Set(benchmark::State& state) {
  auto v = the_vault(zelm::config::VaultMode::Observe, static_cast<std::size_t>(state.range(1)));
  std::string text = prompt(100 * 1024, state.range(0) != 0);
  std::size_t found = 0;
  for (auto _ : state) {
    auto matches = v->matched_rules(text);
    found = matches.size();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(found);
  per_kb(state, text.size());
}
// rules:1 is the rule set of examples/hub.toml (card numbers only).
BENCHMARK(BM_Scan_Set)->ArgNames({"pii", "rules"})->Args({0, 1})->Args({1, 1})->Args({0, 6})->Args({1, 6});

// The same rules and validators, each rule searched over the whole text.
void BM_Scan_Loop(benchmark::State& state) {
  std::vector<RawRule> rules = example_rules();
  rules.resize(static_cast<std::size_t>(state.range(1)));
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  for (const auto& r : rules) compiled.push_back(std::make_unique<re2::RE2>(r.pattern));
  std::string text = prompt(100 * 1024, state.range(0) != 0);
  const re2::StringPiece whole(text);
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::size_t i = 0; i < compiled.size(); ++i) {
      std::size_t pos = 0;
      re2::StringPiece m;
      while (pos <= text.size() && compiled[i]->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
        auto start = static_cast<std::size_t>(m.data() - text.data());
        std::size_t end = start + m.size();
        if (end > start && vault::validate_match(std::string_view(m.data(), m.size()), rules[i].validator)) ++found;
        pos = end > start ? end : start + 1;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
  per_kb(state, text.size());
}
BENCHMARK(BM_Scan_Loop)->ArgNames({"pii", "rules"})->Args({0, 1})->Args({1, 1})->Args({0, 6})->Args({1, 6});

// `json` with an escape in every string: its first character and every
// blank inside it written as \u00XX, so the body path decodes each string
// before matching; with `lone_surrogate`, each string opens with a lone
// "\ud800" as well, which decodes to U+FFFD. (The prompt has no backslash
// or inner quote.)
std::string escaped(std::string_view json, bool lone_surrogate = false) {
  std::string out;
  out.reserve(json.size() * 3);
  bool in_string = false;
  bool first = false;
  for (char c : json) {
    if (c == '"') {
      in_string = !in_string;
      first = in_string;
      out += c;
      if (in_string && lone_surrogate) out += "\\ud800";
      continue;
    }
    if (in_string && (first || c == ' ')) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += code;
      first = false;
      continue;
    }
    out += c;
  }
  return out;
}

void BM_Body_Scan(benchmark::State& state) {
  auto v = the_vault(zelm::config::VaultMode::Observe);
  std::string text = prompt(100 * 1024, state.range(0) != 0);
  if (state.range(1) != 0) text = escaped(text, state.range(1) == 2);
  std::size_t found = 0;
  for (auto _ : state) {
    auto matches = v->matched_rules_in_body(text);
    found = matches.size();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(found);
  per_kb(state, text.size());
}
// Beside Scan/Set with rules:6 (the raw text, no decoding); escaped:2 adds
// a lone surrogate escape to every string.
BENCHMARK(BM_Body_Scan)
    ->ArgNames({"pii", "escaped"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2});

void BM_Body_Mask(benchmark::State& state) {
  auto v = the_vault(zelm::config::VaultMode::Mask);
  std::string text = prompt(100 * 1024, true);
  if (state.range(0) != 0) text = escaped(text, state.range(0) == 2);
  for (auto _ : state) {
    auto out = v->scan_and_mask_body(text, "key:bench", true);
    benchmark::DoNotOptimize(out);
  }
  per_kb(state, text.size());
}
// Beside Mask/bytes:102400 (the raw text, no decoding or writing back).
BENCHMARK(BM_Body_Mask)->ArgName("escaped")->Arg(0)->Arg(1)->Arg(2);

void BM_Mask(benchmark::State& state) {
  auto v = the_vault(zelm::config::VaultMode::Mask);
  std::string text = prompt(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) {
    auto out = v->scan_and_mask(text, "key:bench", true);
    benchmark::DoNotOptimize(out);
  }
  per_kb(state, text.size());
}
BENCHMARK(BM_Mask)->ArgName("bytes")->Arg(8 * 1024)->Arg(100 * 1024);

struct Echo {
  std::shared_ptr<vault::VaultTokenStore> store = vault::VaultTokenStore::make();
  vault::CallTokens call = store->open_call("key:bench");
  std::string answer;
  std::size_t tokens = 0;
};

std::unique_ptr<Echo> echo(std::size_t size) {
  auto e = std::make_unique<Echo>();
  auto out = the_vault(zelm::config::VaultMode::Mask)->scan_and_mask(prompt(size, true), "key:bench", true);
  e->call.put(out.replacements);
  e->answer = std::move(out.text);
  e->tokens = out.replacements.size();
  return e;
}

void BM_Unmask(benchmark::State& state) {
  auto e = echo(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = vault::unmask(e->call, e->answer);
    benchmark::DoNotOptimize(out);
  }
  state.counters["tokens"] = static_cast<double>(e->tokens);
  per_kb(state, e->answer.size());
}
BENCHMARK(BM_Unmask)->ArgName("bytes")->Arg(8 * 1024)->Arg(100 * 1024);

void BM_Unmask_Stream1K(benchmark::State& state) {
  auto e = echo(static_cast<std::size_t>(state.range(0)));
  const std::string_view answer = e->answer;
  for (auto _ : state) {
    vault::StreamUnmasker unmasker(e->call);
    std::size_t out = 0;
    for (std::size_t at = 0; at < answer.size(); at += 1024) out += unmasker.feed(answer.substr(at, 1024)).size();
    out += unmasker.finish().size();
    benchmark::DoNotOptimize(out);
  }
  per_kb(state, e->answer.size());
}
BENCHMARK(BM_Unmask_Stream1K)->ArgName("bytes")->Arg(100 * 1024);

}  // namespace

BENCHMARK_MAIN();

// zelm-wasm-run [OPTION...] MODULE.wasm FUNCTION [ARG...]
//
// Developer command: instantiates a core module without imports, calls the
// exported FUNCTION with the given arguments (decimal integers, or decimal
// floats for f32/f64 parameters) and prints each result on its own line
// (integers in signed decimal). A trap prints its message on stderr and
// exits 1; a module that does not load or instantiate exits 1 as well.
//
// The guest is bounded, so the command is safe on untrusted files:
//   --fuel=N          fuel units (a loop iteration, a call, 4 KiB of a bulk
//                     operation); "none" for no limit. Default 20000000000.
//   --deadline-ms=N   wall-clock deadline; "none" for no
//                     limit. Default 20000 (20 s).
//   --max-memory-mib=N  cap of each linear memory. Default 1024 (1 GiB).
// --tiers prints, on stderr after loading, how many functions compiled and
// how many run interpreted (and why).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/runtime.h"

namespace {

using namespace zelm::wasm;

bool parse_arg(const char* text, ValType type, Value& out) {
  char* end = nullptr;
  switch (type) {
    case ValType::I32: out = Value::i32(static_cast<std::int32_t>(std::strtoll(text, &end, 0))); break;
    case ValType::I64: out = Value::i64(static_cast<std::int64_t>(std::strtoull(text, &end, 0))); break;
    case ValType::F32: out = Value::f32(std::strtof(text, &end)); break;
    case ValType::F64: out = Value::f64(std::strtod(text, &end)); break;
    default: return false;
  }
  return end != text && *end == '\0';
}

void print_value(const Value& v) {
  switch (v.type) {
    case ValType::I32: std::printf("%" PRId32 "\n", v.as_i32()); break;
    case ValType::I64: std::printf("%" PRId64 "\n", v.as_i64()); break;
    case ValType::F32: std::printf("%.9g\n", static_cast<double>(v.as_f32())); break;
    case ValType::F64: std::printf("%.17g\n", v.as_f64()); break;
    default: std::printf("%s:%s\n", std::string(to_string(v.type)).c_str(), v.is_null() ? "null" : "ref"); break;
  }
}

struct Options {
  std::optional<std::uint64_t> fuel = 20'000'000'000ull;
  std::optional<std::uint64_t> deadline_ms = 20'000;
  std::uint64_t max_memory_mib = 1024;
  bool tiers = false;
};

// Parses a decimal count, or "none" where `none_ok`. False on anything else.
bool parse_count(std::string_view text, bool none_ok, std::optional<std::uint64_t>& out) {
  if (none_ok && text == "none") {
    out.reset();
    return true;
  }
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Reads leading --name=value options; returns the index of the first other
// argument, or -1 after printing what is wrong.
int parse_options(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
    std::string_view arg(argv[i]);
    auto eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
    bool ok = false;
    if (name == "--fuel") {
      ok = parse_count(value, true, o.fuel);
    } else if (name == "--deadline-ms") {
      ok = parse_count(value, true, o.deadline_ms);
    } else if (name == "--tiers") {
      ok = value.empty();
      o.tiers = ok;
    } else if (name == "--max-memory-mib") {
      std::optional<std::uint64_t> v;
      ok = parse_count(value, false, v) && *v <= static_cast<std::uint64_t>(kMaxPages) * kPageSize >> 20;
      if (ok) o.max_memory_mib = *v;
    }
    if (!ok) {
      std::fprintf(stderr, "bad option %s\n", argv[i]);
      return -1;
    }
  }
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int first = parse_options(argc, argv, options);
  if (first < 0) return 2;
  argc -= first - 1;
  argv += first - 1;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: zelm-wasm-run [--fuel=N|none] [--deadline-ms=N|none] [--max-memory-mib=N] [--tiers] "
                 "MODULE.wasm FUNCTION [ARG...]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto module = load_module(bytes);
  if (!module) {
    std::fprintf(stderr, "%s: %s at byte %zu\n", argv[1], module.error().message.c_str(), module.error().offset);
    return 1;
  }
  if (options.tiers) {
    TierStats t = (*module)->tier_stats();
    std::fprintf(stderr, "functions: compiled %u, interpreted %u (reaching a host function %u, over a compile budget %u)\n",
                 t.compiled, t.interpreted, t.reaching_host, t.over_budget);
  }
  StoreLimits limits;
  limits.max_memory_pages = static_cast<std::uint32_t>((options.max_memory_mib << 20) / kPageSize);
  limits.max_call_depth = 100'000;
  limits.max_stack_slots = 1u << 24;
  Store store(limits);
  if (options.fuel) store.set_fuel(*options.fuel);
  // The epoch counts milliseconds from a ticker thread; the start function
  // runs under the deadline too.
  Epoch epoch;
  std::jthread ticker;
  if (options.deadline_ms) {
    store.set_epoch_deadline(epoch, *options.deadline_ms);
    ticker = std::jthread([&epoch](std::stop_token stop) {
      auto start = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        auto now = static_cast<std::uint64_t>(ms.count());
        if (now > epoch.now()) epoch.advance(now - epoch.now());
      }
    });
  }
  auto instance = store.instantiate(*module, {});
  if (!instance) {
    std::fprintf(stderr, "instantiate: %s\n", instance.error().message.c_str());
    return 1;
  }
  Func* func = (*instance)->func(argv[2]);
  if (func == nullptr) {
    std::fprintf(stderr, "no exported function %s\n", argv[2]);
    return 1;
  }
  const FuncType& type = func->type();
  if (static_cast<std::size_t>(argc - 3) != type.params.size()) {
    std::fprintf(stderr, "%s takes %zu arguments: %s\n", argv[2], type.params.size(), to_string(type).c_str());
    return 2;
  }
  std::vector<Value> args(type.params.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!parse_arg(argv[3 + i], type.params[i], args[i])) {
      std::fprintf(stderr, "bad argument %s for %s\n", argv[3 + i], std::string(to_string(type.params[i])).c_str());
      return 2;
    }
  }
  auto results = invoke(store, *func, args);
  if (!results) {
    std::fprintf(stderr, "%s\n", results.error().c_str());
    return 1;
  }
  for (const auto& v : *results) print_value(v);
  return 0;
}

// zelm-wasm-run MODULE.wasm FUNCTION [ARG...]
//
// Developer command: instantiates a core module without imports, calls the
// exported FUNCTION with the given arguments (decimal integers, or decimal
// floats for f32/f64 parameters) and prints each result on its own line
// (integers in signed decimal). A trap prints its message on stderr and
// exits 1; a module that does not load or instantiate exits 1 as well.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zelm-wasm-run MODULE.wasm FUNCTION [ARG...]\n");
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
  StoreLimits limits;
  limits.max_memory_pages = kMaxPages;
  limits.max_call_depth = 100'000;
  limits.max_stack_slots = 1u << 24;
  Store store(limits);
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

// Runs the WebAssembly core test suite against the engine.
//
//   zelm_wasm_suite_test --wast2json PATH --suite DIR --work DIR [NAME...]
//
// Each DIR/NAME.wast (all of them when no NAME is given) is converted with
// wast2json into WORK/NAME/ and every command of the resulting JSON script is
// executed. One line per file, then a total. Exit status 1 when a file not
// listed in kKnownFailing has a failure.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "wasm/core/module.h"
#include "wasm/core/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace zelm::wasm;

// Files that cannot pass yet, with the reason. Keep empty when all pass.
const std::set<std::string> kKnownFailing = {};

// ---- reading wast2json output ----

namespace json = zelm::json;

// The string member `key` of a command, or "" when absent or not a string
// (wast2json leaves out fields that do not apply, such as an action's
// "module").
std::string str(const json::Value& j, std::string_view key) {
  const std::string* s = j[key].if_string();
  return s ? *s : std::string();
}

// The elements of the array member `key`, or none when absent.
std::span<const json::Value> items(const json::Value& j, std::string_view key) {
  const json::Array* a = j[key].if_array();
  if (!a) return {};
  // The span borrows the parsed document's elements, so the document must outlive every use of it.
  return *a;
}

// ---- values ----

std::optional<ValType> parse_type(const std::string& t) {
  // Any other name, such as v128 or an empty string from a missing member, gives nullopt, which
  // the callers report as an unsupported type or argument instead of guessing one.
  if (t == "i32") return ValType::I32;
  if (t == "i64") return ValType::I64;
  if (t == "f32") return ValType::F32;
  if (t == "f64") return ValType::F64;
  if (t == "funcref") return ValType::FuncRef;
  if (t == "externref") return ValType::ExternRef;
  return std::nullopt;
}

// Externref n of the script is host word n + 1, so that 0 stays null.
std::optional<Value> parse_value(const json::Value& j) {
  auto type = parse_type(str(j, "type"));
  if (!type) return std::nullopt;
  std::string v = str(j, "value");
  if (is_ref(*type)) {
    if (v == "null") return Value::null(*type);
    // Externref "0" becomes word 1, and value_matches adds the same 1 when it checks a returned
    // reference, so the two must change together.
    return Value{*type, std::stoull(v) + 1};
  }
  // The script gives floats as the decimal form of their bit pattern, so one conversion serves all
  // four number types: f32 1.0 arrives as "1065353216", which is 0x3f800000.
  return Value{*type, std::stoull(v)};
}

// Compares bit patterns, never floating-point values, so -0.0 and 0.0 differ and a NaN can equal
// itself. The type is checked first because the same bits mean different things in different
// types.
bool value_matches(const json::Value& expected, const Value& got, std::string& why) {
  auto type = parse_type(str(expected, "type"));
  if (!type) {
    why = "unsupported expected type " + str(expected, "type");
    return false;
  }
  if (got.type != *type) {
    why = "type " + std::string(to_string(got.type)) + " instead of " + str(expected, "type");
    return false;
  }
  std::string v = str(expected, "value");
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, got.bits);
  // Filled in before the outcome is known so that each return below can be a bare comparison; the
  // text means something only when the result is false.
  why = std::string("got ") + buf + ", expected " + v;
  if (*type == ValType::F32 && (v == "nan:canonical" || v == "nan:arithmetic")) {
    auto b = static_cast<std::uint32_t>(got.bits);
    // The mask drops the sign, so 0x7fc00000 and 0xffc00000 both pass, while 0x7fc00001 fails
    // because a canonical NaN has only the top fraction bit set.
    if (v == "nan:canonical") return (b & 0x7fffffffu) == 0x7fc00000u;
    // An arithmetic NaN needs the exponent and the top fraction bit set and may carry any other
    // payload: 0x7fc00001 passes, but 0x7fa00000 masks to 0x7f800000 and fails.
    return (b & 0x7fc00000u) == 0x7fc00000u;
  }
  if (*type == ValType::F64 && (v == "nan:canonical" || v == "nan:arithmetic")) {
    if (v == "nan:canonical") return (got.bits & 0x7fffffffffffffffull) == 0x7ff8000000000000ull;
    return (got.bits & 0x7ff8000000000000ull) == 0x7ff8000000000000ull;
  }
  if (is_ref(*type)) {
    if (v == "null") return got.bits == 0;
    // An expected reference without a value asks only for something other than null.
    if (v.empty()) return got.bits != 0;
    // A function reference is checked for being non-null, not for which function it names.
    if (*type == ValType::FuncRef) return got.bits != 0;
    return got.bits == std::stoull(v) + 1;
  }
  // The whole 64-bit word is compared, so a 32-bit result must have a zero upper half: i32 -1 is
  // expected as 4294967295 and matches 0xffffffff, not a sign-extended word.
  return got.bits == std::stoull(v);
}

// ---- the script runner ----

struct FileResult {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  // Holds one message for each count in failed, in the order the failures happened.
  std::vector<std::string> failures;
};

// How the suite's modules ran, over all files; and where a function was
// interpreted for want of a compiler shape.
TierStats g_tiers;
// Paths of the loaded modules concerned, one entry per module; a single entry is enough to make
// main return 1.
std::vector<std::string> g_lacking;

// The tier counts as on unless the variable is exactly "0" or "off"; unset, empty or "OFF" all
// leave it on. load uses this to decide whether interpreted functions need an explanation.
bool tier_on() {
  const char* v = std::getenv("ZELM_WASM_JIT");
  return !(v && (std::string_view(v) == "0" || std::string_view(v) == "off"));
}

// Holds the state of one script: its store, its linker and the modules its commands have created.
// run_file makes a new one per file, so definitions and registered names do not carry over; only
// the global tier statistics do.
class ScriptRunner {
 public:
  // The host module is defined before any command runs, so that the script's first module can
  // already import from it.
  explicit ScriptRunner(fs::path dir) : dir_(std::move(dir)), store_(limits()) { define_suite_host_module(); }

  void run(const json::Value& script, FileResult& out) {
    const json::Array* commands = script["commands"].if_array();
    if (!commands) {
      fail(out, 0, "no commands");
      return;
    }
    // Order matters, since commands act on modules that earlier ones instantiated or registered. A
    // failed command does not stop the ones after it.
    for (const auto& c : *commands) run_command(c, out);
  }

 private:
  static StoreLimits limits() {
    StoreLimits l;
    l.max_memory_pages = kMaxPages;
    l.max_table_elements = 10'000'000;
    return l;
  }

  // Returns void so that run_command can write "return fail(...)", which records the failure and
  // skips the increment of passed. Each command thus lands in exactly one of the three counts.
  void fail(FileResult& out, int line, std::string why) {
    ++out.failed;
    out.failures.push_back("line " + std::to_string(line) + ": " + why);
  }

  void define_suite_host_module() {
    // The print functions accept their arguments and discard them; scripts need them to exist with
    // the right signature, not to produce output.
    auto print = [&](std::string name, std::vector<ValType> params) {
      Func* f = store_.create_host_func(FuncType{std::move(params), {}},
                                        [](HostContext&, std::span<const Value>, std::span<Value>) {
                                          return HostResult::ok();
                                        });
      linker_.define("spectest", std::move(name), Extern::of(f));
    };
    print("print", {});
    print("print_i32", {ValType::I32});
    print("print_i64", {ValType::I64});
    print("print_f32", {ValType::F32});
    print("print_f64", {ValType::F64});
    print("print_i32_f32", {ValType::I32, ValType::F32});
    print("print_f64_f64", {ValType::F64, ValType::F64});
    // The names, types and values from here down follow the suite's conventional spectest module,
    // and its scripts depend on them, so they are not free to change.
    linker_.define("spectest", "global_i32",
                   Extern::of(store_.create_global({ValType::I32, false}, Value::i32(666))));
    linker_.define("spectest", "global_i64",
                   Extern::of(store_.create_global({ValType::I64, false}, Value::i64(666))));
    linker_.define("spectest", "global_f32",
                   Extern::of(store_.create_global({ValType::F32, false}, Value::f32(666.6f))));
    linker_.define("spectest", "global_f64",
                   Extern::of(store_.create_global({ValType::F64, false}, Value::f64(666.6))));
    auto table = store_.create_table(TableType{ValType::FuncRef, Limits{10, 20}}, Value::null(ValType::FuncRef));
    if (table) linker_.define("spectest", "table", Extern::of(*table));
    auto memory = store_.create_memory(MemoryType{Limits{1, 2}});
    if (memory) linker_.define("spectest", "memory", Extern::of(*memory));
  }

  // Reads a binary module that wast2json wrote into dir_ and loads it without instantiating it. On
  // failure it returns nullopt and sets why; on success why is left alone.
  std::optional<std::shared_ptr<const Module>> load(const std::string& file, std::string& why) {
    std::ifstream in(dir_ / file, std::ios::binary);
    if (!in) {
      why = "cannot read " + file;
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto m = load_module(bytes);
    if (!m) {
      why = m.error().message;
      return std::nullopt;
    }
    // Counted for every module that loads, including those whose instantiation is then expected to
    // fail.
    TierStats t = (*m)->tier_stats();
    g_tiers.compiled += t.compiled;
    g_tiers.interpreted += t.interpreted;
    g_tiers.reaching_host += t.reaching_host;
    g_tiers.over_budget += t.over_budget;
    // Reaching a host function and exceeding a compile budget are the accepted reasons to
    // interpret. With 5 interpreted, 3 reaching the host and 2 over budget nothing is listed; a
    // sixth interpreted function would list the module.
    if (tier_on() && t.interpreted > t.reaching_host + t.over_budget) g_lacking.push_back((dir_ / file).string());
    return *m;
  }

  // An action without a module name means the latest module. The result is null when the name is
  // unknown or no module has been instantiated yet, and act turns that into an error.
  Instance* module_named(const json::Value& action) {
    std::string name = str(action, "module");
    if (name.empty()) return current_;
    auto it = named_.find(name);
    return it == named_.end() ? nullptr : it->second;
  }

  // Performs an action; returns results or the trap message.
  std::expected<std::vector<Value>, std::string> act(const json::Value& action) {
    Instance* inst = module_named(action);
    if (!inst) return std::unexpected(std::string("no such module"));
    std::string field = str(action, "field");
    if (str(action, "type") == "get") {
      Global* g = inst->global(field);
      if (!g) return std::unexpected(std::string("no global export ") + field);
      // A global read is wrapped as a single result, so assert_return checks it the same way as a
      // call.
      return std::vector<Value>{g->get()};
    }
    Func* f = inst->func(field);
    if (!f) return std::unexpected(std::string("no function export ") + field);
    std::vector<Value> args;
    for (const auto& j : items(action, "args")) {
      auto v = parse_value(j);
      if (!v) return std::unexpected(std::string("unsupported argument"));
      args.push_back(*v);
    }
    // Traps share the error channel with the lookup errors above, so assert_return reports either
    // kind as "trapped: ...".
    return invoke(store_, *f, args);
  }

  void run_command(const json::Value& c, FileResult& out) {
    std::string type = str(c, "type");
    int line = static_cast<int>(c["line"].as_i64().value_or(0));
    std::string why;
    if (type == "module") {
      auto m = load(str(c, "filename"), why);
      if (!m) return fail(out, line, "module failed to load: " + why);
      auto inst = linker_.instantiate(store_, *m);
      if (!inst) return fail(out, line, "module failed to instantiate: " + inst.error().message);
      // Set only after instantiation succeeds, so a module that fails leaves the previous one
      // current for the commands that follow.
      current_ = *inst;
      if (!str(c, "name").empty()) named_[str(c, "name")] = *inst;
      ++out.passed;
    } else if (type == "register") {
      // Looking up an unknown name inserts a null entry, which the next check rejects and
      // module_named later treats like a missing name.
      Instance* inst = str(c, "name").empty() ? current_ : named_[str(c, "name")];
      if (!inst) return fail(out, line, "register: no module");
      // Makes the instance's exports importable by later modules under the "as" name.
      linker_.define_instance(str(c, "as"), *inst);
      ++out.passed;
    } else if (type == "action") {
      auto r = act(c["action"]);
      if (!r) return fail(out, line, "action failed: " + r.error());
      ++out.passed;
    } else if (type == "assert_return") {
      auto r = act(c["action"]);
      if (!r) return fail(out, line, "trapped: " + r.error());
      const json::Array* expected = c["expected"].if_array();
      // The sizes must agree before the loop, which indexes both lists with the same i.
      if (!expected || expected->size() != r->size()) return fail(out, line, "wrong number of results");
      for (std::size_t i = 0; i < r->size(); ++i) {
        if (!value_matches((*expected)[i], (*r)[i], why)) return fail(out, line, "result " + std::to_string(i) + ": " + why);
      }
      ++out.passed;
    } else if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = act(c["action"]);
      if (r) return fail(out, line, "did not trap, expected " + str(c, "text"));
      std::string want = str(c, "text");
      const std::string& got = r.error();
      // Either message may be a prefix of the other, because the script and the engine can differ
      // in detail: expected "unreachable" accepts "unreachable executed", and the reverse also
      // passes.
      bool prefix = got.compare(0, want.size(), want) == 0 || want.compare(0, got.size(), got) == 0;
      if (!prefix) return fail(out, line, "trapped with \"" + got + "\", expected \"" + want + "\"");
      ++out.passed;
    } else if (type == "assert_invalid" || type == "assert_malformed") {
      // These modules are in the text format, while load takes binaries, so they are counted as
      // skipped and not as passed.
      if (str(c, "module_type") == "text") {
        ++out.skipped;
        return;
      }
      auto m = load(str(c, "filename"), why);
      if (m) return fail(out, line, type + ": module loaded, expected \"" + str(c, "text") + "\"");
      ++out.passed;
    } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      // Here loading has to succeed, since the assertion is about instantiation alone. The result
      // never becomes current_.
      auto m = load(str(c, "filename"), why);
      if (!m) return fail(out, line, type + ": module failed to load: " + why);
      auto inst = linker_.instantiate(store_, *m);
      if (inst) return fail(out, line, type + ": module instantiated, expected \"" + str(c, "text") + "\"");
      bool want_trap = type == "assert_uninstantiable";
      // A trap while instantiating satisfies only assert_uninstantiable, and any other kind of
      // error satisfies only assert_unlinkable.
      if (want_trap != (inst.error().kind == InstantiateErrorKind::Trap))
        return fail(out, line, type + ": failed with \"" + inst.error().message + "\"");
      ++out.passed;
    } else {
      fail(out, line, "unknown command " + type);
    }
  }

  fs::path dir_;
  Store store_;
  Linker linker_;
  Instance* current_ = nullptr;
  std::map<std::string, Instance*> named_;
};

FileResult run_file(const fs::path& wast, const std::string& wast2json, const fs::path& work) {
  FileResult result;
  std::string name = wast.stem().string();
  fs::path dir = work / name;
  std::error_code ec;
  // Clears the output of an earlier run so that stale modules cannot be loaded. The error code
  // keeps a failed removal from throwing.
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  fs::path script_path = dir / (name + ".json");
  // wast2json writes the binary modules next to the JSON script, which is why the runner gets this
  // same directory. The quotes allow spaces in paths, and stderr goes to the file named in the
  // failure message.
  std::string cmd = "'" + wast2json + "' '" + wast.string() + "' -o '" + script_path.string() + "' 2>'" +
                    (dir / "wast2json.err").string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    // A file that cannot be converted or parsed counts as one failure, and main goes on to the
    // next file.
    result.failed = 1;
    result.failures.push_back("wast2json failed, see " + (dir / "wast2json.err").string());
    return result;
  }
  std::ifstream in(script_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto script = json::parse(text);
  if (!script) {
    result.failed = 1;
    result.failures.push_back("cannot parse " + script_path.string() + ": " + script.error().message());
    return result;
  }
  ScriptRunner runner(dir);
  runner.run(*script, result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string wast2json = "wast2json";
  fs::path suite;
  fs::path work = "suite-work";
  std::vector<std::string> names;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--wast2json" && i + 1 < argc) {
      wast2json = argv[++i];
    } else if (a == "--suite" && i + 1 < argc) {
      suite = argv[++i];
    } else if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (a == "-v") {
      verbose = true;
    } else {
      // Anything not recognised as an option is taken as a test name, without directory or
      // extension.
      names.push_back(a);
    }
  }
  if (suite.empty()) {
    std::fprintf(stderr, "usage: %s --wast2json PATH --suite DIR --work DIR [NAME...]\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files;
  if (names.empty()) {
    for (const auto& e : fs::directory_iterator(suite)) {
      auto p = e.path();
      // SIMD is not supported by the engine.
      if (p.extension() == ".wast" && p.filename().string().rfind("simd_", 0) != 0) files.push_back(p);
    }
    // Directory iteration has no specified order; sorting keeps the report the same from run to
    // run.
    std::sort(files.begin(), files.end());
  } else {
    // Named files bypass the simd_ filter above, so such a file runs when asked for explicitly.
    for (const auto& n : names) files.push_back(suite / (n + ".wast"));
  }
  int passed = 0, failed = 0, skipped = 0, unexpected = 0;
  for (const auto& f : files) {
    FileResult r = run_file(f, wast2json, work);
    std::string name = f.stem().string();
    bool known = kKnownFailing.count(name) != 0;
    std::printf("%-28s passed %5d  failed %4d  skipped %4d%s\n", name.c_str(), r.passed, r.failed, r.skipped,
                r.failed ? (known ? "  (known failing)" : "  UNEXPECTED") : "");
    int shown = 0;
    for (const auto& why : r.failures) {
      // Prints at most five failures per file; with -v the counter is never reached and all are
      // printed.
      if (!verbose && ++shown > 5) break;
      std::printf("    %s\n", why.c_str());
    }
    passed += r.passed;
    failed += r.failed;
    skipped += r.skipped;
    // Counts files, not commands, and leaves out the known failing ones, so those show in the
    // totals without affecting the exit status.
    if (r.failed && !known) ++unexpected;
  }
  std::printf("total: %zu files, passed %d, failed %d, skipped %d (text-format modules)\n", files.size(), passed,
              failed, skipped);
  std::printf("functions: compiled %u, interpreted %u (reaching a host function %u, over a compile budget %u)\n",
              g_tiers.compiled, g_tiers.interpreted, g_tiers.reaching_host, g_tiers.over_budget);
  // With the tier on, every other function must have compiled.
  if (!g_lacking.empty()) {
    std::printf("UNEXPECTED: %zu modules have functions the compiled tier did not take, first %s\n",
                g_lacking.size(), g_lacking.front().c_str());
    // Applies even when every command passed.
    return 1;
  }
  return unexpected ? 1 : 0;
}

/*
 * Tests package loading and handler calls against compiled fixture plug-ins, skipping when these
 * are not built. The loading test writes packages into temporary directories, damages them in one
 * way at a time and compares the error text, context chain included. The call tests share a
 * fixture that loads an echo plug-in and a connector and sets a small policy. Request bodies such
 * as "trap" or "dispatch:conn:hi" tell the plug-in what to do, and the answer's body or error
 * shows the outcome.
 */
#include "hub/plugins/plugins.h"

#include "hub/guards/signing_command.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "hub/guards/testing/policy_fixture.h"
#include "hub/plugins/driver.h"
#include "hub/plugins/test_support.h"

namespace zelm::plugins {
namespace {

namespace fsys = std::filesystem;
using Kind = ComponentCallError::Kind;

// With the variable unset the path starts at the root directory, and built() will normally not
// find the file, so the tests skip.
std::string fixture(std::string_view name) {
  const char* dir = std::getenv("ZELM_PLUGIN_FIXTURES");
  return std::string(dir ? dir : "") + "/" + std::string(name) + ".wasm";
}

// A temporary package directory that lives as long as the object. Process id and a counter keep
// names apart between test processes and between directories of one process.
class PackageDir {
 public:
  PackageDir() {
    const char* tmp = std::getenv("TMPDIR");
    static int n = 0;
    path_ = fsys::path(tmp ? tmp : "/tmp") / ("zelm-plugins-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fsys::create_directories(path_);
  }
  ~PackageDir() { fsys::remove_all(path_); }
  // Adds a component with a matching manifest and no signature. Passing `manifest_name` makes the
  // manifest disagree with the file name. The budget of 16 MB and 2000 ms also bounds the calls
  // made by PluginCalls, and one signature case searches for the memory line's exact text.
  void add(const std::string& name, std::string_view from, std::string manifest_name = "") {
    fsys::copy_file(fixture(from), path_ / (name + ".wasm"));
    write(name + ".toml", "name = \"" + (manifest_name.empty() ? name : manifest_name) +
                              "\"\nversion = \"1\"\nauthor = \"t\"\n[budget]\nmax_memory_mb = 16\nepoch_deadline_ms = 2000\n");
  }
  // Replaces the whole file. Binary mode, here and in read, keeps component and signature bytes
  // exact, which the signature tests depend on.
  void write(const std::string& name, std::string_view text) { std::ofstream(path_ / name, std::ios::binary) << text; }
  [[nodiscard]] std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  [[nodiscard]] std::string str() const { return path_.string(); }

 private:
  fsys::path path_;
};

// A fixed seed, so the public key derived in the loading test matches what sign() produces.
crypto::Ed25519Seed seed() {
  crypto::Ed25519Seed s{};
  s[0] = 7;
  return s;
}

// Signs the package `name` of `dir` (its component and manifest) or, with
// `component_only`, the component's bytes alone.
void sign(PackageDir& dir, const std::string& name, std::size_t length = 64, bool component_only = false) {
  const std::string component = dir.read(name + ".wasm");
  const std::string bytes =
      component_only ? component : guards::plugin_signed_bytes(component, dir.read(name + ".toml"));
  auto sig = crypto::ed25519_sign(seed(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(sig);
  std::string raw(reinterpret_cast<const char*>(sig->data()), sig->size());
  // Cuts the signature or pads it with 'x': 63 drops the last byte, 65 adds one, and the default
  // 64 leaves it as it is.
  raw.resize(length, 'x');
  dir.write(name + ".wasm.sig", raw);
}

bool built() { return fsys::exists(fixture("echo-plugin")); }

TEST(PluginLoading, PackagesAndTheirFaults) {
  if (!built()) GTEST_SKIP() << "fixtures not built";
  auto missing = load_plugins("/nonexistent/plugins", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  PackageDir dir;
  // A manifest without a component is no package and must be ignored, not reported.
  dir.write("only.toml", "name = \"only\"\n");
  dir.add("echo", "echo-plugin");
  // The stem ends at the last dot, so "a.b.wasm" loads as "a.b".
  dir.add("a.b", "echo-plugin");
  // The extension is compared with case, so this file is passed over. It has no manifest either
  // and would fail the load if it were taken, leaving the two packages added above.
  fsys::copy_file(fixture("echo-plugin"), fsys::path(dir.str()) / "UPPER.WASM");
  auto loaded = load_plugins(dir.str(), std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(loaded->contains("a.b"));
  EXPECT_FALSE(loaded->at("echo").is_signed);

  const auto key = crypto::ed25519_public_key(seed());
  ASSERT_TRUE(key);
  // Each case fills an empty directory and gives the start of the expected error; "{}" stands for
  // the directory's path, known only at run time.
  struct Case {
    std::function<void(PackageDir&)> make;
    std::string text;
  } cases[] = {
      {[](PackageDir& d) { fsys::copy_file(fixture("echo-plugin"), fsys::path(d.str()) / "a.wasm"); },
       "load plugins: load manifest for plugin at {}/a.wasm: manifest missing: {}/a.toml (each <name>.wasm requires a "
       "sibling <name>.toml)"},
      {[](PackageDir& d) { d.add("echo", "echo-plugin", "Echo"); },
       "load plugins: manifest name \"Echo\" does not match filename stem \"echo\""},
      {[](PackageDir& d) {
         // The good manifest from add() is overwritten with one holding an extra key, so that
         // parsing is the step that fails.
         d.add("p", "echo-plugin");
         d.write("p.toml", "name = \"p\"\nversion = \"1\"\nauthor = \"a\"\nextra = 1\n");
       },
       "load plugins: load manifest for plugin at {}/p.wasm: parse {}/p.toml: unknown field `extra`"},
      {[](PackageDir& d) {
         d.write("bad.wasm", "\0asm\x01\0\0\0");
         d.write("bad.toml", "name = \"bad\"\nversion = \"1\"\nauthor = \"a\"\n");
       },
       "load plugins: compile plugin bad"},
      // Built against the world with outgoing HTTP, which plug-ins do not
      // get: refused now rather than on every call.
      {[](PackageDir& d) { d.add("h", "http-plugin"); }, "load plugins: load plugin h: missing import `wasi:http/"},
  };
  for (auto& c : cases) {
    PackageDir d;
    c.make(d);
    auto r = load_plugins(d.str(), std::nullopt);
    // ASSERT, because the error is read next and a successful load has none.
    ASSERT_FALSE(r) << c.text;
    std::string want = c.text;
    // Every round replaces the first "{}" left, so the loop ends when none remains.
    for (auto at = want.find("{}"); at != std::string::npos; at = want.find("{}")) want.replace(at, 2, d.str());
    EXPECT_TRUE(r.error().one_line().starts_with(want)) << r.error().one_line();
  }

  // Signatures, with a key configured.
  for (std::size_t length : {63u, 65u}) {
    PackageDir d;
    d.add("s", "echo-plugin");
    sign(d, "s", length);
    auto r = load_plugins(d.str(), *key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "load plugins: verify signature for plugin s: plugin signature must be 64 bytes");
  }
  PackageDir good;
  good.add("s", "echo-plugin");
  sign(good, "s");
  auto ok = load_plugins(good.str(), *key);
  ASSERT_TRUE(ok) << ok.error().one_line();
  EXPECT_TRUE(ok->at("s").is_signed);
  // Adds a zero byte to the component after signing. The expected text shows that the signature
  // check reports it, before compilation is tried.
  good.write("s.wasm", good.read("s.wasm") + std::string(1, '\0'));
  auto tampered = load_plugins(good.str(), *key);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().one_line().starts_with(
      "load plugins: verify signature for plugin s: plugin signature verify failed: "));
  // The manifest is part of what is signed: an edit beside a signed
  // component, or a signature over the component alone, is refused.
  struct Edit {
    const char* what;
    std::function<void(PackageDir&)> apply;
  } edits[] = {
      {"a route added", [](PackageDir& d) { d.write("s.toml", d.read("s.toml") + "\n[[routes]]\nmethod = \"POST\"\npath = \"/x\"\n"); }},
      {"memory raised",
       [](PackageDir& d) {
         std::string toml = d.read("s.toml");
         // 18 is the length of "max_memory_mb = 16"; the limit is raised without touching the rest
         // of the manifest.
         toml.replace(toml.find("max_memory_mb = 16"), 18, "max_memory_mb = 4000");
         d.write("s.toml", toml);
       }},
      {"a byte moved from the component to the manifest",
       [](PackageDir& d) {
         std::string wasm = d.read("s.wasm");
         const char last = wasm.back();
         wasm.pop_back();
         d.write("s.wasm", wasm);
         d.write("s.toml", std::string(1, last) + d.read("s.toml"));
       }},
      {"the component alone signed", [](PackageDir& d) { sign(d, "s", 64, true); }},
  };
  for (const auto& e : edits) {
    PackageDir d;
    d.add("s", "echo-plugin");
    sign(d, "s");
    e.apply(d);
    auto r = load_plugins(d.str(), *key);
    ASSERT_FALSE(r) << e.what;
    EXPECT_TRUE(r.error().one_line().starts_with(
        "load plugins: verify signature for plugin s: plugin signature verify failed: "))
        << e.what << ": " << r.error().one_line();
  }
  // With a key configured, a package without a .sig file is an error, not an unsigned plug-in.
  PackageDir unsigned_dir;
  unsigned_dir.add("u", "echo-plugin");
  auto no_sig = load_plugins(unsigned_dir.str(), *key);
  ASSERT_FALSE(no_sig);
  EXPECT_TRUE(no_sig.error().one_line().starts_with("load plugins: verify signature for plugin u: read "));
}

// Builds a registry by hand for direct calls: "echo" is loaded from a directory, "http" is put in
// past the loader's check, and one connector is run by a real supervisor. Tests change registry_
// to alter the limits, and every observed dispatch is noted in dispatched_.
class PluginCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!built()) GTEST_SKIP() << "fixtures not built";
    dir_.add("echo", "echo-plugin");
    auto loaded = load_plugins(dir_.str(), std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    registry_.plugins = std::move(*loaded);
    // Loading refuses a plug-in the host cannot link; one put in a registry
    // all the same fails its calls, never the process.
    LoadedPlugin http = registry_.plugins.at("echo");
    http.name = "http";
    http.manifest.name = "http";
    http.component = testing::load_fixture("http-plugin");
    ASSERT_TRUE(http.component);
    registry_.plugins.emplace("http", std::move(http));
    connectors_.add("conn", "connector");
    registry_.supervisor = std::make_shared<ConnectorSupervisor>(SupervisorOptions{&pool_, nullptr, nullptr});
    ASSERT_TRUE(registry_.supervisor->load_connector_dir(connectors_.str()));
    // The caller may use "conn" and "absent". No connector named "absent" is loaded, so a dispatch
    // to it passes the policy and fails at the supervisor; the pattern serves the content policy
    // test.
    registry_.policy = guards::testing::policy_state_from(R"(
[principals."key:alice"]
connectors = ["conn", "absent"]
deny_patterns = ["secret-word"]
)");
    registry_.blocking = &pool_;
    registry_.on_dispatch = [this](const PluginCaller&, const std::string& plugin, const std::string& connector) {
      dispatched_.push_back(plugin + "->" + connector);
    };
  }
  // Calls on the test's own thread, without the coroutine. The repeated "accept" header shows that
  // duplicates and their order survive, and the path is left empty.
  PluginResult call(std::string body, std::string name = "echo") {
    PluginRequest r;
    r.method = "POST";
    r.headers = {{"accept", "a"}, {"accept", "b"}};
    r.body = std::move(body);
    return call_plugin_handle_blocking(registry_, caller_, name, std::move(r));
  }
  std::string body_of(std::string request) {
    auto r = call(std::move(request));
    return r ? r->body : "failed: " + r.error().display();
  }

  // Declared first so that it is destroyed last: the supervisor in registry_ holds a pointer to
  // this pool.
  runtime::BlockingPool pool_{4};
  PackageDir dir_;
  PackageDir connectors_;
  PluginRegistry registry_;
  PluginCaller caller_{"key:alice", {}, 1};
  std::vector<std::string> dispatched_;
};

TEST_F(PluginCalls, AnswersAndFailures) {
  auto echo = call("hello");
  ASSERT_TRUE(echo) << echo.error().display();
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body, "hello");
  // The plug-in reports what it received as headers: 0 is the method, 1 the path, and 3 the second
  // "accept".
  ASSERT_EQ(echo->headers.size(), 6u);
  EXPECT_EQ(echo->headers[0].value, "POST");
  EXPECT_EQ(echo->headers[1].value, "");  // the path plug-ins see is empty
  EXPECT_EQ(echo->headers[3].name, "accept");
  EXPECT_EQ(echo->headers[3].value, "b");
  EXPECT_EQ(call("status:0")->status, 0);
  EXPECT_EQ(call("status:1000")->status, 1000);
  // Every call starts from a fresh instance.
  EXPECT_EQ(body_of("counter"), "1");
  EXPECT_EQ(body_of("counter"), "1");

  struct Case {
    std::string body;
    std::string name;
    Kind kind;
    std::string text;
  } cases[] = {
      {"x", "Echo", Kind::Unavailable, "plugin not found"},
      {"invalid", "echo", Kind::Rejected, "plugin invalid input"},
      {"internal", "echo", Kind::Internal, "plugin internal error"},
      {"trap", "echo", Kind::Internal, "plugin call_handle trapped"},
      {"exit", "echo", Kind::Internal, "plugin call_handle trapped"},
      {"grow", "echo", Kind::Internal, "plugin call_handle trapped"},
      {"spin", "echo", Kind::Internal, "plugin call_handle trapped"},
      {"x", "http", Kind::Internal, "plugin instantiate failed"},
  };
  // The four "trapped" bodies fail in different ways but must give the same fixed text, as the
  // detail is kept for the log.
  for (const auto& c : cases) {
    auto r = call(c.body, c.name);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
  }
  // After all these failures the same registry entry still answers.
  EXPECT_EQ(body_of("again"), "again");
}

TEST_F(PluginCalls, DispatchChecksInOrder) {
  EXPECT_EQ(body_of("dispatch:conn:hi"), "ok:|||0|hi");  // empty method, path, query, headers
  // Five dispatches within one call pass although the default limit is 4, because depth falls back
  // to 0 after each.
  EXPECT_EQ(body_of("dispatch5:conn:hi"), "oks:5");
  EXPECT_EQ(body_of("dispatch:conn:fail:no upstream"), "err:4:ConnectorError(\"no upstream\")");
  // "other" is not in the caller's connector list, so the ACL refuses it and the observer is not
  // called; the count below confirms this.
  EXPECT_EQ(body_of("dispatch:other:hi"), "err:0:policy denied");
  EXPECT_EQ(body_of("dispatch:conn:a secret-word"), "err:0:content policy denied");
  EXPECT_EQ(body_of("dispatch:absent:hi"), "err:1:connector not found");
  EXPECT_EQ(dispatched_.size(), 8u);  // the passed checks: 1 + 5 + 1 + 1 (absent)
  registry_.max_dispatch_depth = 0;
  // "other" would also fail the ACL, so getting case 3 and not case 0 proves that depth is checked
  // first. The count after it stays at 8, since a refused dispatch is not observed.
  EXPECT_EQ(body_of("dispatch:other:hi"), "err:3:");
  EXPECT_EQ(dispatched_.size(), 8u);
}

}  // namespace
}  // namespace zelm::plugins

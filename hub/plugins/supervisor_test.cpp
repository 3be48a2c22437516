/*
 * Exercises ConnectorSupervisor against real component files: it fills a temporary directory,
 * loads it, and checks what whole calls, streams, reloads and manifest reading answer. The fixture
 * runs an io_context on its own thread and gives the supervisor a blocking pool; each test starts
 * coroutines on that context and blocks on a future for the result. Fixture components choose
 * their behaviour from the request body, such as "trap" or "chunks:3", so one component serves
 * many cases. Tests that call a component are skipped when the fixture files are not there, while
 * the manifest reading test needs none of them.
 */
#include "hub/plugins/supervisor.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "hub/plugins/driver.h"

namespace zelm::plugins {
namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
using Kind = ComponentCallError::Kind;

// With the variable unset the path becomes "/connector.wasm" and the like, so the existence checks
// below skip the test rather than crash on a null pointer.
std::string fixture(std::string_view name) {
  const char* dir = std::getenv("ZELM_PLUGIN_FIXTURES");
  return std::string(dir ? dir : "") + "/" + std::string(name) + ".wasm";
}

// A connectors directory in TMPDIR, removed with the test.
class ConnectorDir {
 public:
  ConnectorDir() {
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps parallel test processes apart, and the counter keeps apart the
    // directories made within one process.
    path_ = fsys::path(tmp ? tmp : "/tmp") /
            ("zelm-connectors-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fsys::create_directories(path_);
  }
  ~ConnectorDir() { fsys::remove_all(path_); }
  // The file's stem becomes the connector's id, so one fixture can be installed under several ids.
  // copy_file throws when the target already exists, so an id can be added once unless it is
  // removed first.
  void add(const std::string& id, std::string_view from) { fsys::copy_file(fixture(from), path_ / (id + ".wasm")); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load reads it.
  void write(const std::string& name, std::string_view text) { std::ofstream(path_ / name) << text; }
  void remove(const std::string& name) { fsys::remove(path_ / name); }
  [[nodiscard]] std::string str() const { return path_.string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fsys::path path_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // The work guard has to exist before the thread starts: run() on a context without work returns
  // at once, and later coroutines would then never be resumed.
  SupervisorTest() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~SupervisorTest() override {
    // io_ is stopped rather than left to run out of work, so a job still running on the pool would
    // post its result to a destroyed context: wait for every job first.
    pool_.shutdown(std::chrono::seconds(30));
    // stop() makes run() return, and the join must come before the members go, since destroying a
    // std::thread that is still joinable terminates the process.
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets a null supervisor_.
    if (!fsys::exists(fixture("connector"))) GTEST_SKIP() << "fixtures not built";
    dir_.add("echo", "connector");
    dir_.add("plain", "inference-only");
    supervisor_ = std::make_unique<ConnectorSupervisor>(SupervisorOptions{&pool_, nullptr, nullptr});
    auto loaded = supervisor_->load_connector_dir(dir_.str());
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    EXPECT_EQ(*loaded, 2u);
  }
  // Runs the coroutine on the io thread and blocks the caller until it ends; an exception from the
  // coroutine is rethrown here by get(). It must not be called on the io thread, which would then
  // wait for itself.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  // Sends a fixed request around the given body; the echo test relies on these exact values,
  // including the count of two headers.
  InferResult infer(const std::string& id, std::string body, std::chrono::seconds limit = kConnectorDeadline) {
    ConnectorRequest r;
    r.method = "POST";
    r.path = "/p";
    r.query = "a=1";
    r.headers = {{"x-one", "1"}, {"x-two", "2"}};
    r.body = std::move(body);
    return run(supervisor_->call_infer("key:alice", id, std::move(r), deadline_after(limit)));
  }
  // The whole stream as text, and the error item that ended it (if any).
  std::pair<std::string, std::string> drain(std::unique_ptr<pipeline::ChunkReceiver> rx) {
    // The receiver is a parameter, not a capture, so it lives in the coroutine's own frame for as
    // long as the loop runs.
    return run([](std::unique_ptr<pipeline::ChunkReceiver> rx) -> asio::awaitable<std::pair<std::string, std::string>> {
      std::string data;
      std::string error;
      // Each item has two layers: an empty optional is the normal end of the stream, while a
      // present item without a value carries the error text. Chunks read before an error are kept
      // in the result.
      while (auto item = co_await rx->next()) {
        if (!*item) {
          error = item->error();
          break;
        }
        data += ***item;
      }
      co_return std::pair{data, error};
    }(std::move(rx)));
  }
  StreamResult stream(const std::string& id, std::string body) {
    ConnectorRequest r;
    r.body = std::move(body);
    return run(supervisor_->open_stream("", id, std::move(r), deadline_after(kConnectorDeadline)));
  }

  // Members are destroyed in reverse order, so the supervisor goes before the pool it points to,
  // and the io_context goes last. thread_ must stay below io_ and guard_, which it needs from its
  // first moment.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  runtime::BlockingPool pool_{8};
  ConnectorDir dir_;
  std::unique_ptr<ConnectorSupervisor> supervisor_;
};

TEST_F(SupervisorTest, WholeCallsAndTheirFailures) {
  auto echo = infer("echo", "hello");
  ASSERT_TRUE(echo) << echo.error().display();
  EXPECT_EQ(echo->status, 0);  // passed on as the component answered it
  // The component answers method, path, query, header count and body joined by bars; the 2 stands
  // for x-one and x-two.
  EXPECT_EQ(echo->body, "POST|/p|a=1|2|hello");
  ASSERT_EQ(echo->headers.size(), 1u);
  EXPECT_EQ(echo->headers[0], (std::pair<std::string, std::string>{"content-type", "application/json"}));

  EXPECT_EQ(infer("echo", "status:404")->status, 404);

  // "Echo" shows that ids are matched by case. A trap and a failed memory growth give the same
  // fixed text, whereas an error the guest returns itself keeps its own words, quotes included.
  struct Case {
    std::string id;
    std::string body;
    Kind kind;
    std::string text;
  } cases[] = {
      {"Echo", "x", Kind::Unavailable, "connector not found"},
      {"echo", "trap", Kind::Internal, "call_infer trapped"},
      {"echo", "grow", Kind::Internal, "call_infer trapped"},
      {"echo", "fail:upstream returned 503", Kind::Connector, "upstream returned 503"},
      {"echo", "invalid:bad \"input\"", Kind::Connector, "bad \"input\""},
  };
  for (const auto& c : cases) {
    auto r = infer(c.id, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
  }
  // The supervisor goes on serving after each.
  EXPECT_TRUE(infer("plain", "again"));
}

// A timeout shares Kind::Internal with an ordinary trap, so timed_out is what tells them apart.
// The second call shows that the same connector still answers after its guest was stopped.
TEST_F(SupervisorTest, SpinningGuestStopsAtItsDeadline) {
  auto r = infer("echo", "spin", std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Internal);
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_TRUE(infer("echo", "x"));
}

TEST_F(SupervisorTest, EnvironmentPerConnector) {
  auto env = std::make_shared<ConnectorEnvironment>();
  (*env)["echo"] = {{"ZELM_CACHE_INJECTION_POINTS", "system,tools"}, {"A", "1"}, {"A", "2"}};
  supervisor_->set_environment(env);
  supervisor_->set_environment(std::make_shared<ConnectorEnvironment>());  // a second set changes nothing
  EXPECT_EQ(infer("echo", "env:ZELM_CACHE_INJECTION_POINTS")->body, "system,tools");
  // Both entries named A reach the guest in their order, so a repeated name is not collapsed into
  // one value.
  EXPECT_EQ(infer("echo", "env:A")->body, "1,2");
  // The environment is looked up by connector id; "plain" has no entry and must not see echo's
  // variables.
  EXPECT_EQ(infer("plain", "env:ZELM_CACHE_INJECTION_POINTS")->body, "");
}

// Failures show up in two places: a stream that cannot be opened answers an error at once, and one
// that breaks later opens normally and delivers the error as its last item.
TEST_F(SupervisorTest, Streams) {
  auto ok = stream("echo", "chunks:3");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(drain(std::move(*ok)), (std::pair<std::string, std::string>{"chunk-0\nchunk-1\nchunk-2\n", ""}));

  auto empty = stream("echo", "chunks:0");
  ASSERT_TRUE(empty);
  EXPECT_EQ(drain(std::move(*empty)).first, "");

  auto trap = stream("echo", "trap-after:2");
  ASSERT_TRUE(trap);
  // The two chunks sent before the trap still arrive, followed by the error item.
  auto [data, error] = drain(std::move(*trap));
  EXPECT_EQ(data, "chunk-0\nchunk-1\n");
  EXPECT_TRUE(error.starts_with("connector stream trap: ")) << error;

  auto broke = stream("echo", "error-after:1");
  ASSERT_TRUE(broke);
  EXPECT_EQ(drain(std::move(*broke)).second, "connector stream error: Error::Internal(\"stream broke\")");

  // A reader that goes away stops an endless stream.
  auto endless = stream("echo", "endless");
  ASSERT_TRUE(endless);
  // The coroutine owns the receiver, so after ten items it is destroyed with the frame, and that
  // is how the reader goes away.
  run([](std::unique_ptr<pipeline::ChunkReceiver> rx) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      auto item = co_await rx->next();
      EXPECT_TRUE(item.has_value());
    }
  }(std::move(*endless)));

  struct Case {
    std::string id;
    std::string body;
    Kind kind;
    std::string text;
  } cases[] = {
      {"plain", "chunks:1", Kind::Unavailable, "connector does not support streaming"},
      {"missing", "chunks:1", Kind::Unavailable, "connector not found"},
      {"echo", "fail", Kind::Connector, "Error::InvalidInput(\"no stream\")"},
  };
  for (const auto& c : cases) {
    auto r = stream(c.id, c.body);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
    // The display's prefix comes from the kind, not the text: the unavailable cases have texts
    // starting with "co" yet display as "un".
    EXPECT_EQ(r.error().display().substr(0, 2), c.kind == Kind::Connector ? "co" : "un");
  }
}

// A stream of any connector ends at the bound of a whole call, however
// steadily its guest answers.
TEST_F(SupervisorTest, AnEndlessStreamEndsAtTheCallBound) {
  // The bound is set by the options alone; stream() goes on passing its usual deadline, and the
  // error text tells which limit ended the stream.
  SupervisorOptions options{&pool_, nullptr, nullptr};
  options.stream_max = std::chrono::milliseconds(300);
  supervisor_ = std::make_unique<ConnectorSupervisor>(options);
  ASSERT_TRUE(supervisor_->load_connector_dir(dir_.str()));
  auto endless = stream("echo", "endless");
  ASSERT_TRUE(endless) << endless.error().display();
  auto [data, error] = drain(std::move(*endless));
  // How many chunks fit into 300 ms varies from run to run, so only the first is checked, and a
  // failure prints at most 40 characters.
  EXPECT_TRUE(data.starts_with("chunk-0\n")) << data.substr(0, 40);
  EXPECT_EQ(error, kStreamTooLong);
  // A short stream under the same bound ends as it should.
  auto short_one = stream("echo", "chunks:2");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(drain(std::move(*short_one)), (std::pair<std::string, std::string>{"chunk-0\nchunk-1\n", ""}));
}

// Manifests installed by hand, here proxy1, are listed beside those of loaded components but never
// count as components, and they survive a reload. The removed "plain" disappears, leaving echo and
// extra for a count of 2.
TEST_F(SupervisorTest, ReloadReplacesTheTableWhole) {
  config::ConnectorManifest proxy;
  proxy.id = "proxy1";
  proxy.mode = config::ConnectorMode::Proxy;
  supervisor_->install_manifests({proxy});
  dir_.remove("plain.wasm");
  dir_.add("extra", "connector");
  auto n = supervisor_->reload(dir_.str());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(supervisor_->list_connector_ids(), (std::vector<std::string>{"echo", "extra"}));
  std::vector<std::string> ids;
  for (const auto& m : *supervisor_->manifests()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"echo", "extra", "proxy1"}));

  // A component that does not compile fails the reload and keeps the table.
  dir_.write("broken.wasm", "not a component");
  auto failed = supervisor_->reload(dir_.str());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().one_line().starts_with("compile " + dir_.str() + "/broken.wasm")) << failed.error().one_line();
  EXPECT_TRUE(infer("extra", "x"));

  // A missing directory changes neither the components nor the manifests:
  // the table and the list still name the same connectors.
  auto before = supervisor_->manifests();
  // The answer counts what this reload loaded, not the size of the table, so it is 0 while two
  // connectors stay in service.
  auto missing = supervisor_->reload(dir_.str() + "/absent");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
  EXPECT_EQ(supervisor_->list_connector_ids(), (std::vector<std::string>{"echo", "extra"}));
  ids.clear();
  for (const auto& m : *supervisor_->manifests()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"echo", "extra", "proxy1"}));
  EXPECT_EQ(supervisor_->manifests(), before) << "the list is not even swapped";
  EXPECT_TRUE(infer("extra", "x"));
}

// Reading manifests does not compile anything, so empty .wasm files are enough. The file's stem
// wins over the id in y.toml, an unknown key is ignored, and neither a .toml without its component
// nor the upper-case A.WASM gives an entry, which leaves x and y.
TEST(ConnectorManifests, DirectoryReading) {
  ConnectorDir dir;
  dir.write("x.wasm", "");
  dir.write("y.wasm", "");
  dir.write("y.toml", "id = \"other\"\nrequires_connector_auth = true\nunknown = 1\n");
  dir.write("z.toml", "model = \"orphan\"\n");
  dir.write("A.WASM", "");
  auto list = read_connector_manifests(dir.str());
  ASSERT_TRUE(list) << list.error().one_line();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "x");
  // x has no .toml, so its post path is the default built from its id.
  EXPECT_EQ((*list)[0].transport.post->path, "/v1/infer/x");
  EXPECT_EQ((*list)[1].id, "y");

  // Only y asks for auth; it is reported until an auth entry names it as its connector.
  EXPECT_EQ(connectors_missing_auth(*list, {}), std::vector<std::string>{"y"});
  config::ConnectorAuthCfg auth;
  auth.connector = "y";
  EXPECT_TRUE(connectors_missing_auth(*list, {auth}).empty());

  // One bad manifest fails the whole read, although x and y are still fine.
  dir.write("w.wasm", "");
  dir.write("w.toml", "[health]\ninterval_seconds = 3\n");
  auto bad = read_connector_manifests(dir.str());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().one_line().starts_with("parse manifest " + dir.str() + "/w.toml: missing field `check_url`"))
      << bad.error().one_line();

  auto missing = read_connector_manifests(dir.str() + "/absent");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(ConnectorManifests, WithheldConnectorsAreNotLoaded) {
  if (!fsys::exists(fixture("connector"))) GTEST_SKIP() << "fixtures not built";
  ConnectorDir dir;
  dir.add("a", "connector");
  dir.add("b", "connector");
  // The pool is declared before the supervisor, so it outlives the object that holds a pointer to
  // it.
  runtime::BlockingPool pool(2);
  ConnectorSupervisor s(SupervisorOptions{&pool, nullptr, nullptr});
  // Withheld ids are set before the load, which then passes over b and counts only a.
  s.set_withheld({"b"});
  auto n = s.load_connector_dir(dir.str());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(s.list_connector_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(s.load_connector_dir(dir.str() + "/absent"));
}

}  // namespace
}  // namespace zelm::plugins

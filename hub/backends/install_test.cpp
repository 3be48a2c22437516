/*
 * Exercises model downloads, Ollama pulls and the install driver against fake local HTTP services
 * and real files in a temporary directory. The two fixtures open a job table whose runner stores
 * each task and does no work, so a test starts a job, takes its stored task and drives the
 * coroutine itself with block_on. A test scripts the fake's answers first, runs the transfer, then
 * compares the outcome, the job snapshot, the files on disk and often the fake's log of requests.
 * The plain tests at the end cover failure texts, manifest paths and the pull environment without
 * a server.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/testing/fake_service.h"
#include "hub/backends/install_driver.h"
#include "hub/backends/model_download.h"
#include "hub/backends/model_files.h"
#include "hub/backends/ollama_pull.h"
#include "hub/backends/pull_record.h"
#include "net/client/http_client.h"
#include "net/runtime/test_support.h"

namespace zelm::jobs {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

// Bytes run 0, 31, 62 and so on modulo 251, repeating after 251 positions. A MiB is not a multiple
// of 251 (the remainder is 149), so a block written at the wrong MiB offset shows up in a
// comparison. With seed 0 this has to equal the body that the fake serves for the same size,
// because the tests compare downloads with it.
std::string pattern(std::size_t size, unsigned seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
  return out;
}

// A file that cannot be opened gives an empty string, so absence is tested with exists() instead.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// POST /_fake/config to the fake at `url`.
void post_config(runtime::Runtime& rt, const std::string& url, const std::string& config) {
  // The coroutine reads its captures from the closure object, so the closure is a named local that
  // lives until block_on returns.
  auto post = [url, config]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto client = net::HttpClient::create(executor, net::ClientOptions{});
    net::ClientRequest r;
    r.method = "POST";
    r.url = url + "/_fake/config";
    r.body = config;
    (void)co_await client->send(std::move(r));
  };
  rt.block_on(post());
}

// Keeps a copy of each finished job and its success flag, so a test can look at them after the job
// has moved on. The mutex covers calls made from runtime threads.
class Recorder final : public JobListener {
 public:
  void job_finished(const Job& job, bool succeeded) override {
    std::lock_guard held(lock);
    told.emplace_back(job, succeeded);
  }
  std::mutex lock;
  std::vector<std::pair<Job, bool>> told;
};

// 3145728 + 12345 = 3158073 bytes.
constexpr std::size_t kSize = (3 << 20) + 12345;  // three progress steps and a tail

class Installs : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test processes that run side by side out of each
    // other's directories.
    root_ = stdfs::path(::testing::TempDir()) / ("installs-" + std::to_string(::getpid()) + "-" + test->name());
    // Clears what an earlier process with the same id may have left, so no stale part file or job
    // record is picked up.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "models");
    listener_ = std::make_shared<Recorder>();
    // The runner captures the fixture and hands back a coroutine that ends at once. The table
    // therefore never starts a transfer of its own, and the test is alone in working on the
    // handle.
    JobRuntime rt{.executor = runtime_->io().get_executor(), .blocking = &runtime_->blocking(), .runner = [this](JobTask task) {
                    std::lock_guard held(tasks_lock_);
                    tasks_.push_back(task);
                    return noop();
                  }};
    table_ = JobTable::open(models(), listener_, rt);
  }
  void TearDown() override { stdfs::remove_all(root_); }
  static asio::awaitable<void> noop() { co_return; }

  std::string models() const { return (root_ / "models").string(); }
  // Relies on start() having called the runner by the time it returns, since the newest stored
  // task is taken as the one just started. A refused start would leave an older task at the back,
  // hence the expectation on the result.
  JobTask task(const std::string& backend, const std::string& model, bool activate = true) {
    auto started = table_->start(backend, model, activate);
    EXPECT_TRUE(started);
    std::lock_guard held(tasks_lock_);
    return tasks_.back();
  }

  // The fake file server's answer to GET `path`.
  std::string fake_get(const std::string& path) {
    // A request that fails gives an empty string, which then shows up as a wrong digest or an
    // unreadable log.
    auto get = [this, path]() -> asio::awaitable<std::string> {
      auto executor = co_await asio::this_coro::executor;
      auto client = net::HttpClient::create(executor, net::ClientOptions{});
      net::ClientRequest r;
      r.url = files_.url() + path;
      auto got = co_await client->send(std::move(r));
      co_return got ? got->body : std::string();
    };
    return runtime_->block_on(get());
  }
  void configure(const std::string& config) { post_config(*runtime_, files_.url(), config); }
  // One entry per logged request, in order, with nullopt for a request without a Range header.
  // Calls to the /_fake/ paths do not appear: tests that ask for a digest first still expect
  // exactly the download's own requests. The log grows through a test, so tests with several cases
  // note its length beforehand.
  std::vector<std::optional<std::string>> ranges() {
    std::vector<std::optional<std::string>> out;
    auto parsed = json::parse(fake_get("/_fake/requests"));
    for (const auto& r : parsed->as_array()) {
      out.push_back(r["range"].is_string() ? std::optional<std::string>(r["range"].as_string()) : std::nullopt);
    }
    return out;
  }
  DownloadOutcome download(JobTask& t, DownloadTarget target) {
    return runtime_->block_on(download_model_file(*t.table, *t.handle, std::move(target), fast_));
  }
  // Without a given digest the fake is asked for the one of its current /m.bin, so the target
  // matches. Passing a digest is how a test provokes a mismatch.
  DownloadTarget target(const std::string& dest, std::optional<std::string> digest = std::nullopt) {
    return DownloadTarget{.url = files_.url() + "/m.bin",
                          .dest = dest,
                          .sha256 = digest ? *digest : fake_get("/_fake/digest/m.bin"),
                          .size = kSize,
                          .base_bytes = 0,
                          .job_total = std::nullopt};
  }

  // Downloads `where` for `t`, cancelling the job as soon as `cancel_once`
  // holds for it (checked every 5 ms beside the download).
  DownloadOutcome download_cancelled_when(JobTask& t, DownloadTarget where,
                                          std::function<bool(const Job&)> cancel_once) {
    auto run = [&]() -> asio::awaitable<DownloadOutcome> {
      auto cancel = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The condition has to come true while the download is still waiting, because this loop
        // uses objects that live in the frame of run. The callers ensure that by making the fake
        // stall its body.
        while (!cancel_once(snapshot_job(*t.handle))) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        (void)table_->cancel(t.job.id);
      };
      // Started before the download is awaited, so that both make progress together; block_on then
      // returns the download's outcome.
      asio::co_spawn(co_await asio::this_coro::executor, cancel(), asio::detached);
      co_return co_await download_model_file(*t.table, *t.handle, where, fast_);
    };
    return runtime_->block_on(run());
  }

  // Declared first and so destroyed last: the job table and the fake below go away while the
  // runtime and its executor still exist.
  std::unique_ptr<runtime::Runtime> runtime_ = runtime::testing::start_runtime(2);
  // The starting configuration reads {"/m.bin": {"size": 3158073}}, a plain answer with no script.
  fakes::FakeService files_{"model_files.py", {R"({"/m.bin": {"size": )" + std::to_string(kSize) + "}}"}};
  stdfs::path root_;
  std::shared_ptr<Recorder> listener_;
  std::shared_ptr<JobTable> table_;
  std::mutex tasks_lock_;
  std::vector<JobTask> tasks_;
  // A backoff unit of one millisecond keeps the tests that use up their retries short.
  DownloadTimings fast_{.backoff_unit = std::chrono::milliseconds(1)};
};

TEST_F(Installs, ResumesFromThePartFile) {
  const std::string dest = (root_ / "models" / "m.bin").string();
  const std::string whole = pattern(kSize);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // download looks for them. 1 << 20 is 1048576, the offset expected in the Range header below.
  std::ofstream(dest + ".part", std::ios::binary) << whole.substr(0, 1 << 20);
  JobTask t = task("asr", "whisper-medium");
  auto outcome = download(t, target(dest));
  ASSERT_TRUE(std::holds_alternative<DownloadCompleted>(outcome)) << std::get<std::string>(outcome);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1048576-"}));
  EXPECT_EQ(slurp(dest), whole);
  EXPECT_FALSE(stdfs::exists(dest + ".part"));
  Job job = snapshot_job(*t.handle);
  // The download alone leaves the job at Verifying and 99 percent. Done, and with it 100 percent,
  // is set by the install driver, which this test does not run.
  EXPECT_EQ(job.state, JobState::Verifying);
  EXPECT_EQ(job.bytes_done, kSize);
  EXPECT_EQ(job.bytes_total, kSize);
  EXPECT_EQ(job.percent, 99.0F);
}

TEST_F(Installs, FollowsRedirectsToHttpOnly) {
  const std::string dest = (root_ / "models" / "m.bin").string();
  const std::string whole = pattern(kSize);
  const std::string size = std::to_string(kSize);
  struct Case {
    std::string location;  // where /dir/a sends the client
    std::string part;      // bytes present before
    std::optional<std::string> failure;
    std::vector<std::optional<std::string>> ranges;  // of the requests to /m.bin or /dir/m.bin
  };
  // A refused redirect is tried again like other transient failures, which is why the text counts
  // four attempts.
  const std::string refused =
      "fetch " + files_.url() + "/dir/a: redirect to a URL that is not http or https (after 4 attempts)";
  // The locations are an absolute path, a full URL, a relative name that resolves to /dir/m.bin, a
  // resumed download and a scheme that is refused.
  const std::vector<Case> cases = {
      {"/m.bin", "", std::nullopt, {std::nullopt}},
      {files_.url() + "/m.bin", "", std::nullopt, {std::nullopt}},
      {"m.bin", "", std::nullopt, {std::nullopt}},  // beside /dir/a
      {"/m.bin", whole.substr(0, 1500000), std::nullopt, {"bytes=1500000-"}},
      {"ftp://127.0.0.1/m.bin", "", refused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    stdfs::remove(dest);
    stdfs::remove(dest + ".part");
    if (!c.part.empty()) std::ofstream(dest + ".part", std::ios::binary) << c.part;
    // One script entry is used up per request. Four hops cover the four attempts of the refused
    // case; the other cases use one, because the file is served from another path.
    const std::string hop = R"({"redirect": ")" + c.location + R"("})";
    configure(R"({"/dir/a": {"size": 0, "script": [)" + hop + "," + hop + "," + hop + "," + hop +
              R"(]}, "/m.bin": {"size": )" + size + R"(}, "/dir/m.bin": {"size": )" + size + "}}");
    const std::size_t before = ranges().size();
    // The length of the log makes the model name new in each round: the first four cases send two
    // requests apiece, giving redirect-0, redirect-2 and so on up to redirect-8.
    JobTask t = task("llm", "redirect-" + std::to_string(before));
    DownloadTarget where = target(dest);
    where.url = files_.url() + "/dir/a";
    auto outcome = download(t, where);
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
      EXPECT_EQ(std::get<std::string>(outcome), *c.failure);
    } else {
      ASSERT_TRUE(std::holds_alternative<DownloadCompleted>(outcome)) << std::get<std::string>(outcome);
      EXPECT_EQ(slurp(dest), whole);
    }
    // Every request after the redirect carries the Range of the first.
    auto seen = ranges();
    // Drops the requests of earlier cases from the comparison.
    std::vector<std::optional<std::string>> followed(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
    std::vector<std::optional<std::string>> expected;
    for (const auto& r : c.ranges) {
      expected.push_back(r);  // the hop to /dir/a
      expected.push_back(r);  // the file
    }
    // In the refused case four requests reach /dir/a, none with a Range since no part file exists,
    // and no file request follows.
    if (c.failure) expected.assign(4, std::nullopt);
    EXPECT_EQ(followed, expected);
  }
}

TEST_F(Installs, CancelKeepsWhatArrivedForTheNextCall) {
  const std::string dest = (root_ / "models" / "m.bin").string();
  // The stall comes after 2500000 bytes, between two MiB (2097152) and three (3145728). The job
  // can therefore count two progress steps, with up to 402848 further bytes in a partly filled
  // block.
  configure(R"({"/m.bin": {"size": )" + std::to_string(kSize) + R"(, "script": [{"stall_after": 2500000}]}})");
  JobTask t = task("asr", "whisper-medium");
  DownloadTarget where = target(dest);
  // Waiting for the second progress step makes sure that there is something worth keeping when the
  // cancel arrives.
  auto outcome = download_cancelled_when(t, where, [](const Job& j) { return j.bytes_done >= (2U << 20); });
  ASSERT_TRUE(std::holds_alternative<DownloadCancelled>(outcome));
  // At least the two MiB counted in the job are in the part file, in order,
  // with the partly filled block after them.
  const std::string kept = slurp(dest + ".part");
  // Just a lower bound, because the amount received beyond the second step depends on when the
  // cancel lands.
  ASSERT_GE(kept.size(), 2U << 20);
  EXPECT_EQ(kept, pattern(kSize).substr(0, kept.size()));

  // A new call hashes the part file it did not write and appends the rest.
  JobTask next = task("asr", "whisper-large-v3");
  // The script held a single entry, so this request gets an ordinary answer.
  auto resumed = download(next, target(dest));
  ASSERT_TRUE(std::holds_alternative<DownloadCompleted>(resumed)) << std::get<std::string>(resumed);
  // The new request starts at the length of the part file, not at the last counted progress step.
  EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_EQ(slurp(dest), pattern(kSize));
}

TEST_F(Installs, StatusSequences) {
  const std::string dest = (root_ / "models" / "m.bin").string();
  const std::string url = files_.url() + "/m.bin";
  struct Case {
    std::string script;
    std::string part;  // bytes present before
    std::optional<std::string> failure;
    std::size_t requests;
  };
  const std::string whole = pattern(kSize);
  // Three failures and a success make four requests, and a fourth failure ends the download with
  // the last status in the text. A 404 is not retried. When the server ignores the Range, the 5000
  // bytes already present must not be kept in front of the full body. Two dropped connections need
  // a third request to finish.
  const std::vector<Case> cases = {
      {R"([{"status":503},{"status":503},{"status":503}])", "", std::nullopt, 4},
      {R"([{"status":503},{"status":429},{"status":500},{"status":503}])", "", "fetch " + url + ": HTTP 503", 4},
      {R"([{"status":404}])", "", "fetch " + url + ": HTTP 404", 1},
      {R"([{"ignore_range":true}])", whole.substr(0, 5000), std::nullopt, 1},
      {R"([{"drop_after":100000},{"drop_after":100000}])", "", std::nullopt, 3},
      // A part file that is whole: the 416 is verified and finished.
      {"[]", whole, std::nullopt, 1},
      // A part file as long as the file but wrong: started over from 0.
      {"[]", std::string(kSize, 'x'), std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Files from the previous case would otherwise turn this one into a resume, or hide a missing
    // result.
    stdfs::remove(dest);
    stdfs::remove(dest + ".part");
    if (!c.part.empty()) std::ofstream(dest + ".part", std::ios::binary) << c.part;
    configure(R"({"/m.bin": {"size": )" + std::to_string(kSize) + R"(, "script": )" + c.script + "}}");
    const std::size_t before = ranges().size();
    // The log length and the script together give each case a model name of its own.
    JobTask t = task("llm", "case-" + std::to_string(before) + c.script);
    auto outcome = download(t, target(dest));
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
      EXPECT_EQ(std::get<std::string>(outcome), *c.failure);
      // A failed download must not leave anything under the final name.
      EXPECT_FALSE(stdfs::exists(dest));
    } else {
      ASSERT_TRUE(std::holds_alternative<DownloadCompleted>(outcome)) << std::get<std::string>(outcome);
      EXPECT_EQ(slurp(dest), whole);
    }
    // Counts this case's requests alone, as the log still holds those of earlier cases.
    EXPECT_EQ(ranges().size() - before, c.requests);
  }
}

TEST_F(Installs, BrokenBodiesKeepThePartFileAndResume) {
  const std::string dest = (root_ / "models" / "m.bin").string();
  // Each of the four attempts delivers 70000 bytes and continues where the one before stopped, at
  // 0, 70000, 140000 and 210000. The part file therefore ends at 280000 bytes.
  configure(R"({"/m.bin": {"size": )" + std::to_string(kSize) +
            R"(, "script": [{"drop_after":70000},{"drop_after":70000},{"drop_after":70000},{"drop_after":70000}]}})");
  JobTask t = task("asr", "whisper-medium");
  auto outcome = download(t, target(dest));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  // The middle of the text carries the stream error's own wording, so just its two ends are
  // compared.
  EXPECT_TRUE(std::get<std::string>(outcome).starts_with("stream: ")) << std::get<std::string>(outcome);
  EXPECT_TRUE(std::get<std::string>(outcome).ends_with(" (after 4 attempts)")) << std::get<std::string>(outcome);
  EXPECT_EQ(stdfs::file_size(dest + ".part"), 4U * 70000U);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=70000-", "bytes=140000-",
                                                                "bytes=210000-"}));
  // The next call goes on from there.
  auto again = download(t, target(dest));
  // The four script entries are used up, so this call succeeds from the 280000 bytes kept on disk,
  // with the same task and handle.
  ASSERT_TRUE(std::holds_alternative<DownloadCompleted>(again)) << std::get<std::string>(again);
  EXPECT_EQ(slurp(dest), pattern(kSize));
}

TEST_F(Installs, RefusedBodiesLeaveNoFile) {
  const std::string dest = (root_ / "models" / "m.bin").string();
  // An older file under the final name shows that a refused body does not touch it; what has to
  // disappear is the part file.
  std::ofstream(dest, std::ios::binary) << "old copy";
  // Has the length of a SHA-256 in hex, so the comparison fails on the value and not on the form.
  const std::string wrong(64, 'a');
  JobTask t = task("asr", "whisper-medium");
  auto outcome = download(t, target(dest, wrong));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "sha256 mismatch (expected " + wrong + ", got " +
                                                fake_get("/_fake/digest/m.bin") +
                                                ") \u2014 refused, partial discarded");
  EXPECT_FALSE(stdfs::exists(dest + ".part"));
  EXPECT_EQ(slurp(dest), "old copy");

  // The body runs 10 bytes past the announced size. The target below carries the fake's own
  // digest, so the refusal comes from the length check.
  configure(R"({"/m.bin": {"size": )" + std::to_string(kSize) + R"(, "script": [{"extra": 10}]}})");
  auto longer = download(t, target(dest));
  ASSERT_TRUE(std::holds_alternative<std::string>(longer));
  EXPECT_EQ(std::get<std::string>(longer), "body longer than the catalogue size of " + std::to_string(kSize) +
                                               " bytes \u2014 refused, partial discarded");
  EXPECT_FALSE(stdfs::exists(dest + ".part"));
  EXPECT_EQ(slurp(dest), "old copy");
}

TEST_F(Installs, CancelEndsAStalledBodyAtOnce) {
  const std::string dest = (root_ / "models" / "m.bin").string();
  configure(R"({"/m.bin": {"size": )" + std::to_string(kSize) + R"(, "script": [{"stall": true}]}})");
  JobTask t = task("asr", "whisper-medium");
  DownloadTarget where = target(dest);
  // Waits for the state instead of a byte count, so the cancel does not depend on a progress step
  // being reached.
  auto outcome = download_cancelled_when(t, where, [](const Job& j) { return j.state == JobState::Downloading; });
  EXPECT_TRUE(std::holds_alternative<DownloadCancelled>(outcome));
  Job job = snapshot_job(*t.handle);
  // The Cancelled state and its text are already in the job when the download returns, which is
  // why the driver can leave a cancelled job alone.
  EXPECT_EQ(job.state, JobState::Cancelled);
  EXPECT_EQ(job.error, "cancelled \u2014 partial download kept for resume");
  EXPECT_TRUE(stdfs::exists(dest + ".part"));
  EXPECT_FALSE(stdfs::exists(dest));
}

TEST_F(Installs, DriverInstallsActivatesAndKeepsIntactFiles) {
  const stdfs::path cat = root_ / "catalogue.json";
  const std::string digest = fake_get("/_fake/digest/m.bin");
  const std::string onnx_digest = fake_get("/_fake/digest/m.bin");
  // Overrides three entries: the asr one is keyed by model, the two kokoro ones by file name. All
  // point at the same /m.bin and so share its digest and size. The large-v3 entry is left out and
  // stays without a digest for the check further down.
  std::ofstream(cat) << R"({"whisper-medium": {"url": ")" << files_.url() << R"(/m.bin", "sha256": ")" << digest
                     << R"(", "size": )" << kSize << R"(}, "kokoro-v1.0.onnx": {"url": ")" << files_.url()
                     << R"(/m.bin", "sha256": ")" << onnx_digest << R"(", "size": )" << kSize
                     << R"(}, "voices-v1.0.bin": {"url": ")" << files_.url() << R"(/m.bin", "sha256": ")" << digest
                     << R"(", "size": )" << kSize << "}}";
  // The driver reads the catalogue through catalogue(), so this changes what later tests in the
  // process would see until Restore undoes it.
  ASSERT_TRUE(load_catalogue_file(cat.string()));
  // The built-in catalogue again afterwards, for the other tests.
  struct Restore {
    stdfs::path empty;
    // As a destructor this also runs when an ASSERT leaves the test early. Loading an empty object
    // takes the overrides away again.
    ~Restore() {
      std::ofstream(empty) << "{}";
      (void)load_catalogue_file(empty.string());
      stdfs::remove(empty);
    }
  } restore{root_.parent_path() / ("catalogue-reset-" + std::to_string(::getpid()) + ".json")};
  InstallOptions options;
  options.download = fast_;

  // Present and intact: no request; activated; the listener hears of it.
  std::ofstream(root_ / "models" / "ggml-medium.bin", std::ios::binary) << pattern(kSize);
  // The file written above has the bytes whose digest the catalogue now names, so the hashing pass
  // accepts it.
  JobTask t = task("asr", "whisper-medium", true);
  runtime_->block_on(run_install_job(t, options));
  Job job = snapshot_job(*t.handle);
  EXPECT_EQ(job.state, JobState::Done);
  EXPECT_EQ(job.bytes_done, kSize);
  EXPECT_EQ(job.bytes_total, kSize);
  EXPECT_EQ(job.percent, 100.0F);
  EXPECT_TRUE(ranges().empty());
  // The link holds the bare file name, not a full path, and the active file holds the same name.
  EXPECT_EQ(stdfs::read_symlink(root_ / "models" / "current.bin"), "ggml-medium.bin");
  EXPECT_EQ(slurp(root_ / "models" / "active"), "ggml-medium.bin");
  ASSERT_EQ(listener_->told.size(), 1U);
  EXPECT_TRUE(listener_->told[0].second);

  // tts: the first file intact, the second fetched on top of its size.
  stdfs::create_directories(root_ / "kokoro");
  // The kokoro directory lies beside the models directory, not inside it.
  std::ofstream(root_ / "kokoro" / "kokoro-v1.0.onnx", std::ios::binary) << pattern(kSize);
  JobTask tts = task("tts", "kokoro");
  runtime_->block_on(run_install_job(tts, options));
  job = snapshot_job(*tts.handle);
  EXPECT_EQ(job.state, JobState::Done) << job.error.value_or("");
  // The kept file and the fetched one both count: 2 * 3158073 = 6316146 bytes.
  EXPECT_EQ(job.bytes_done, 2 * kSize);
  EXPECT_EQ(job.bytes_total, 2 * kSize);
  EXPECT_EQ(slurp(root_ / "kokoro" / "voices-v1.0.bin"), pattern(kSize));
  // The one request is for the voices file; the asr install before it sent none.
  EXPECT_EQ(ranges().size(), 1U);

  // A large-v3 entry without a verified digest is never fetched.
  JobTask large = task("asr", "whisper-large-v3");
  runtime_->block_on(run_install_job(large, options));
  EXPECT_EQ(snapshot_job(*large.handle).error, "catalogue entry ggml-large-v3.bin has no verified digest");
  // Still one request, so the refusal came before any transfer.
  EXPECT_EQ(ranges().size(), 1U);

  JobTask odd = t;
  // The dispatcher goes by the task's own copy of the job, while the failure is written through
  // the handle. Pairing a valid handle with an altered copy reaches the branch for unknown
  // backends. The handle's job is an llm one, so the text also passes through the classifier,
  // which leaves it alone for want of the "ollama: " prefix.
  odd.handle = task("llm", "x").handle;
  odd.job.backend = "gpu";
  runtime_->block_on(run_install_job(odd, options));
  EXPECT_EQ(snapshot_job(*odd.handle).error, "unknown backend gpu");
  odd.handle = task("llm", "y").handle;
  // The same pairing with a known backend and a model that has no catalogue row.
  odd.job.backend = "asr";
  odd.job.model = "whisper-small";
  runtime_->block_on(run_install_job(odd, options));
  EXPECT_EQ(snapshot_job(*odd.handle).error, "unknown asr model whisper-small");
}

TEST(InstallDriver, ClassifiesPullFailures) {
  struct Case {
    std::string model;
    std::string text;
    std::optional<std::string> kind;
    std::string message;
  };
  // The model names cover a plain tag, a missing tag that becomes `latest`, a host in mixed case
  // whose spelling is kept in the message, and a host with a port. The last two texts stay
  // unclassified: one has words after a known text, the other lacks the prefix.
  const Case cases[] = {
      {"qwen2.5:7b", "ollama: pull model manifest: file does not exist", "model_not_found",
       "qwen2.5:7b was not found: the ollama registry has no such model and tag, so retrying cannot fix it. Check "
       "the name and the tag. (ollama: pull model manifest: file does not exist)"},
      {"hf.co/team/Repo-GGUF", "ollama: max retries exceeded: status 404", "registry_blob_missing",
       "Hugging Face is not serving part of hf.co/team/Repo-GGUF under the tag `latest`: a file its manifest lists "
       "answers 404, so retrying cannot fix it. Pull an exact quant tag instead, hf.co/team/Repo-GGUF:<quant>, with "
       "<quant> spelled exactly as in one of the repo's .gguf file names (an alias such as `latest` or `Q4_K_M` can "
       "point at a file Hugging Face does not fully serve); a tag for the same file reuses the layers already "
       "downloaded. (ollama: max retries exceeded: status 404)"},
      {"HuggingFace.co/a/b:Q4", "ollama: pull model manifest: file does not exist", "model_not_found",
       "HuggingFace.co/a/b:Q4 was not found: Hugging Face has no such model and tag, so retrying cannot fix it. "
       "Check the name and the tag (for a Hugging Face repo, the quant as spelled in its .gguf file names). (ollama: "
       "pull model manifest: file does not exist)"},
      {"registry.example:5000/team/m:v1", "ollama: file does not exist", "registry_blob_missing",
       "Part of registry.example:5000/team/m:v1 is not served by registry.example:5000: a file its manifest lists "
       "answers 404, so retrying cannot fix it. Try another tag of the model. (ollama: file does not exist)"},
      {"m", "ollama: file does not exist: more", std::nullopt, ""},
      {"m", "disk full", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = classify_pull_failure(c.model, c.text);
    // Stops here on a mismatch, before either optional is dereferenced.
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->message, c.message);
  }
}

class Pulls : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = stdfs::path(::testing::TempDir()) / ("pulls-" + std::to_string(::getpid()) + "-" + test->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    JobRuntime rt{.executor = runtime_->io().get_executor(), .blocking = &runtime_->blocking(), .runner = [this](JobTask task) {
                    tasks_.push_back(task);
                    return noop();
                  }};
    table_ = JobTable::open(root_.string(), nullptr, rt);
  }
  void TearDown() override { stdfs::remove_all(root_); }
  static asio::awaitable<void> noop() { co_return; }
  void configure(const std::string& config) { post_config(*runtime_, ollama_.url(), config); }
  // Starts an llm job and runs its pull to the end, returning the outcome with the job as it
  // stands then. An empty address means the fake; a test passes its own to reach a port where
  // nothing answers.
  std::pair<PullOutcome, Job> pull(const std::string& model, std::string address = {}) {
    (void)table_->start("llm", model, true);
    JobTask t = tasks_.back();
    auto outcome = runtime_->block_on(ollama_pull(*t.table, *t.handle, std::chrono::milliseconds(0),
                                                  address.empty() ? ollama_.url() : address, model, root_.string()));
    return {outcome, snapshot_job(*t.handle)};
  }

  std::unique_ptr<runtime::Runtime> runtime_ = runtime::testing::start_runtime(2);
  fakes::FakeService ollama_{"local_models.py"};
  stdfs::path root_;
  std::shared_ptr<JobTable> table_;
  std::vector<JobTask> tasks_;
};

TEST_F(Pulls, LinesAcrossChunksAndOwnership) {
  const std::string upper(64, 'A');
  // The first object is cut inside the key "completed", so lines must be joined across chunks. A
  // line that is not JSON and an empty one are skipped, and the final success line counts although
  // no newline follows it. The model list is empty before the pull and has the model afterwards,
  // which marks it as newly pulled.
  configure(R"({"tags": {"body": "{\"models\":[]}"},
      "pull": {"chunks": ["{\"status\":\"pulling\",\"digest\":\"sha256:1\",\"total\":100,\"compl",
                          "eted\":50}\n{\"digest\":\"sha256:2\",\"completed\":10}\nnot json\n\n",
                          "{\"digest\":\"sha256:2\",\"total\":900}\n{\"status\":\"success\"}"],
               "tags_after": {"body": "{\"models\":[{\"name\":\"qwen2.5:7b\",\"digest\":\"sha256:)" +
            upper + R"(\"}]}"}}})");
  auto [outcome, job] = pull("Qwen2.5:7B");
  ASSERT_TRUE(std::holds_alternative<PullCompleted>(outcome)) << std::get<std::string>(outcome);
  // The pull reports completion but leaves the state for the driver to change.
  EXPECT_EQ(job.state, JobState::Downloading);
  // Progress is summed over digests: 50 + 10 = 60 bytes done of 100 + 900 = 1000, or 6 percent.
  // The last line for the second digest has no completed count, and its earlier 10 stays.
  EXPECT_EQ(job.bytes_done, 60U);
  EXPECT_EQ(job.bytes_total, 1000U);
  EXPECT_EQ(job.percent, 6.0F);
  // The record holds the name in lower case, the digest without its "sha256:" prefix and also in
  // lower case, and the manifest path, separated by tabs.
  EXPECT_EQ(slurp(root_ / "ollama-pulled-by-zelm.txt"),
            "qwen2.5:7b\t" + std::string(64, 'a') + "\tmanifests/registry.ollama.ai/library/qwen2.5/7b\n");

  // Present before the pull: nothing more is recorded.
  configure(R"({"pull": {"chunks": ["{\"status\":\"success\"}\n"]}})");
  auto again = pull("qwen2.5:3b");
  EXPECT_TRUE(std::holds_alternative<PullCompleted>(again.first));
  // The one entry is that of the first pull.
  EXPECT_EQ(read_pull_record(root_.string()).size(), 1U);
}

TEST_F(Pulls, FailureTexts) {
  struct Case {
    std::string config;
    std::string text;
  };
  // An error on a line outweighs a success status on the same line. A stream that ends without a
  // success status is a failure too, as is a line one byte over the limit, which here arrives with
  // no newline at all.
  const Case cases[] = {
      {R"({"pull": {"chunks": ["{\"error\":\"pull model manifest: file does not exist\",\"status\":\"success\"}\n"]}})",
       "ollama: pull model manifest: file does not exist"},
      {R"({"pull": {"chunks": ["{\"digest\":\"d\",\"completed\":1}\n"]}})", "pull ended without success"},
      {R"({"pull": {"status": 404, "chunks": []}})", "ollama pull failed: HTTP 404 Not Found"},
      {R"({"pull": {"chunks": [")" + std::string(kMaxPullLine + 1, 'x') + R"("]}})",
       "ollama stream: line over 1 MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    configure(c.config);
    // A new model name for each case: m0 to m3.
    auto [outcome, job] = pull("m" + std::to_string(n++));
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), c.text);
  }
  // Nothing is expected to listen on port 1. The rest of the text comes from the failed
  // connection, so just its start is compared.
  auto [outcome, job] = pull("m", "http://127.0.0.1:1");
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_TRUE(std::get<std::string>(outcome).starts_with("ollama unreachable: ")) << std::get<std::string>(outcome);
  // None of the failed pulls may be recorded as a model pulled here.
  EXPECT_TRUE(read_pull_record(root_.string()).empty());
}

TEST(PullRecording, ManifestPathsAndDigests) {
  // A name without a host gets the default registry. A first segment with a port is taken as the
  // host, and its colon is not read as the start of a tag.
  EXPECT_EQ(manifest_path("team/coder:latest"), "manifests/registry.ollama.ai/team/coder/latest");
  EXPECT_EQ(manifest_path("host:5000/team/coder:v1"), "manifests/host:5000/team/coder/v1");
  // Too many segments, a slash after the tag's colon and a parent directory step give no path at
  // all.
  EXPECT_EQ(manifest_path("a/b/c/d:v1"), std::nullopt);
  EXPECT_EQ(manifest_path("a:b/c"), std::nullopt);
  EXPECT_EQ(manifest_path("../x:y"), std::nullopt);
  const std::string dir = ::testing::TempDir() + "/pull-recording-" + std::to_string(::getpid());
  // The tag is filled in before the path is built, so the message shows ":latest". The path is
  // checked ahead of the digest: "abc" is no valid digest either, yet the path is what gets
  // reported.
  EXPECT_EQ(record_pulled_model(dir, "a/b/c/d", "abc").error(), "no safe manifest path for \"a/b/c/d:latest\"");
  // The digest is trimmed, stripped of its prefix and put in lower case before it is judged, so
  // the message quotes "xyz".
  EXPECT_EQ(record_pulled_model(dir, "m", " sha256:XYZ").error(), "not a manifest digest: \"xyz\"");
  EXPECT_TRUE(read_pull_record(dir).empty());
}

TEST(PullEnvironment, KeepsLayersOfRecentPulls) {
  const stdfs::path dir = stdfs::path(::testing::TempDir()) / ("pull-env-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  const std::uint64_t day = 86'400'000;
  // Times are unsigned milliseconds; a clock at day 30 leaves room to subtract 6 or 8 days without
  // wrapping below zero.
  const std::uint64_t now = 30 * day;
  // Empties the directory and writes a single job record, so each answer rests on that one job.
  auto with = [&](JobState state, std::uint64_t updated, std::string model = "m") {
    stdfs::remove_all(dir);
    Job j;
    j.id = "j1-0001";
    j.backend = "llm";
    j.model = std::move(model);
    j.state = state;
    j.updated_ms = updated;
    EXPECT_TRUE(persist_job((dir / ".jobs").string(), j));
    return ollama_pull_env(dir.string(), "ollama", now);
  };
  const EnvMap keep{{"OLLAMA_NOPRUNE", "1"}};
  // A cancelled pull from 6 days ago still keeps its layers and a failed one from 8 days ago does
  // not. A running pull counts whatever its age, here 30 days, and a finished one does not count
  // even when it is new.
  EXPECT_EQ(with(JobState::Cancelled, now - 6 * day), keep);
  EXPECT_EQ(with(JobState::Failed, now - 8 * day), EnvMap{});
  EXPECT_EQ(with(JobState::Downloading, 0), keep);
  EXPECT_EQ(with(JobState::Done, now), EnvMap{});
  (void)with(JobState::Queued, now);
  // The queued llm job is on disk, but the variable is given to the Ollama service and not to this
  // one.
  EXPECT_EQ(ollama_pull_env(dir.string(), "whisper", now), EnvMap{});
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace zelm::jobs

/*
 * Checks the job record's JSON form, percent rule, ids and install refusals as plain functions,
 * then drives a real table over a temporary directory. The fixture's runner only records the tasks
 * it is handed and ends at once, so no job advances unless a test updates or cancels it. Job files
 * have to be written before open(), which resumes the unfinished ones, and io_ has to run before a
 * test reads the recorded tasks. The last test calls the process-wide functions with no table
 * behind them.
 */
#include "hub/backends/job_table.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/fs/fs.h"

namespace zelm::jobs {
namespace {

namespace stdfs = std::filesystem;

// A running job whose fields agree: its id is job_id(255, 10), 255 is also its start time, and 333
// of 1000 bytes is 33.3 percent.
Job sample() {
  Job j;
  j.id = "jff-000a";
  j.backend = "asr";
  j.model = "whisper-medium";
  j.state = JobState::Downloading;
  j.bytes_done = 333;
  j.bytes_total = 1000;
  j.percent = 33.3F;
  j.started_ms = 255;
  j.updated_ms = 256;
  j.activate = true;
  return j;
}

TEST(JobRecord, EncodesInDeclaredOrder) {
  Job j = sample();
  // Absent fields are not written alike: error appears as null, while error_kind and retryable are
  // left out altogether.
  EXPECT_EQ(encode_job(j),
            R"({"id":"jff-000a","backend":"asr","model":"whisper-medium","state":"downloading","bytes_done":333,)"
            R"("bytes_total":1000,"percent":33.3,"error":null,"started_ms":255,"updated_ms":256,"activate":true})");
  j.state = JobState::Failed;
  j.bytes_total.reset();
  j.percent.reset();
  j.error = "say \"no\"";
  j.error_kind = "model_not_found";
  j.retryable = false;
  j.activate = false;
  EXPECT_EQ(encode_job(j),
            R"({"id":"jff-000a","backend":"asr","model":"whisper-medium","state":"failed","bytes_done":333,)"
            R"("bytes_total":null,"percent":null,"error":"say \"no\"","error_kind":"model_not_found",)"
            R"("retryable":false,"started_ms":255,"updated_ms":256,"activate":false})");
  auto back = decode_job(encode_job(j));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, j);
}

TEST(JobRecord, PercentTexts) {
  const std::pair<float, std::string_view> cases[] = {
      {100.0F, "100.0"}, {99.0F, "99.0"}, {33.3F, "33.3"}, {0.5F, "0.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    Job j = sample();
    j.percent = value;
    const std::string encoded = encode_job(j);
    // The commas on both sides make the match exact; without the last one, 33.3 would also be
    // found in a longer number such as 33.31.
    EXPECT_NE(encoded.find(",\"percent\":" + std::string(text) + ","), std::string::npos) << encoded;
  }
  EXPECT_EQ(json::to_string(job_list_entry(sample()), {.sort_keys = true}),
            R"({"activate":true,"backend":"asr","bytes_done":333,"bytes_total":1000,"error":null,"id":"jff-000a",)"
            R"("model":"whisper-medium","percent":33.29999923706055,"started_ms":255,"state":"downloading",)"
            R"("updated_ms":256})");
}

TEST(JobRecord, ReadingRules) {
  const std::string base = R"("backend":"llm","model":"m","bytes_done":0,"started_ms":1,"updated_ms":2)";
  auto minimal = decode_job("{\"id\":\"j1-0000\",\"state\":\"queued\"," + base + "} \n");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->activate);
  EXPECT_FALSE(minimal->bytes_total);
  EXPECT_FALSE(minimal->error_kind);
  EXPECT_TRUE(decode_job("{\"id\":\"j1-0000\",\"state\":\"queued\",\"extra\":[1]," + base + "}"));
  const std::string bad[] = {
      "{\"id\":\"j1-0000\",\"state\":\"paused\"," + base + "}",
      "{\"state\":\"queued\"," + base + "}",
      "{\"id\":\"j1-0000\",\"state\":\"queued\"," + base + "} x",
      "{\"id\":\"j1-0000\",\"id\":\"j1-0001\",\"state\":\"queued\"," + base + "}",
      "[]",
  };
  for (const auto& text : bad) EXPECT_FALSE(decode_job(text)) << text;

  auto req = decode_install_req(R"({"backend":"asr","model":"whisper-medium","x":1})");
  ASSERT_TRUE(req);
  // A missing activate means true in a request but false in a stored record, so the two decoders
  // cannot share a default.
  EXPECT_TRUE(req->activate);
  EXPECT_FALSE(decode_install_req(R"({"backend":"asr"})"));
  EXPECT_FALSE(decode_install_req(R"({"backend":"asr","model":"m","activate":true,"activate":false})"));
}

TEST(JobRecord, PercentRuleAndIds) {
  struct Case {
    JobState state;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::optional<float> percent;
  };
  // Done gives 100 whatever the counts. Otherwise 1000 of 1000 is held at 99, which keeps 100 for
  // finished jobs, and 60 of 1000 gives 6. A total of 0 or none gives no percent.
  const Case cases[] = {
      {JobState::Done, 0, std::nullopt, 100.0F},     {JobState::Downloading, 1000, 1000, 99.0F},
      {JobState::Downloading, 5, 0, std::nullopt},   {JobState::Downloading, 5, std::nullopt, std::nullopt},
      {JobState::Downloading, 60, 1000, 6.0F},
  };
  for (const auto& c : cases) {
    Job j;
    j.state = c.state;
    j.bytes_done = c.done;
    j.bytes_total = c.total;
    refresh_percent(j);
    EXPECT_EQ(j.percent, c.percent);
  }
  // The first number in hex without padding, then the second as four hex digits: 255 is ff and 10
  // is 000a.
  EXPECT_EQ(job_id(255, 10), "jff-000a");
  EXPECT_EQ(job_id(0, 0xbeef), "j0-beef");
  EXPECT_TRUE(looks_like_job_id("jff-000a"));
  EXPECT_TRUE(looks_like_job_id("j0-beef"));
  // Ids name files under .jobs, so near misses must fail: a three-digit suffix, a path, an empty
  // first part, capitals, a leading zero and a file extension.
  for (std::string_view bad : {"jff-00a", "../x", "j-0000", "jFF-000a", "j0ff-000a", "jff-000a.json"}) {
    EXPECT_FALSE(looks_like_job_id(bad)) << bad;
  }
}

TEST(JobRecord, InstallRefusals) {
  EXPECT_EQ(check_install("asr", "whisper-medium"), std::nullopt);
  EXPECT_EQ(check_install("llm", "anything/at:all"), std::nullopt);
  // Language-model names: what the delete route accepts, and nothing else.
  struct LlmCase {
    // A std::string because one name holds a zero byte; that one is built with its length of 3, as
    // a plain literal would end at the a.
    std::string name;
    std::optional<std::string> refusal;
  };
  // The limit counts bytes: 256 pass, 257 do not. Bytes from 0x80 up are allowed. A refusal quotes
  // the whole name, even at 5000 bytes, with control characters escaped.
  const std::vector<LlmCase> llm_cases = {
      {"a", std::nullopt},
      {std::string(256, 'a'), std::nullopt},
      {"qwen2.5:7b \xc3\xa9", std::nullopt},
      {"", "invalid llm model \"\""},
      {std::string(257, 'a'), "invalid llm model \"" + std::string(257, 'a') + "\""},
      {std::string(5000, 'a'), "invalid llm model \"" + std::string(5000, 'a') + "\""},
      {std::string("a\0b", 3), "invalid llm model \"a\\0b\""},
      {"a\nb", "invalid llm model \"a\\nb\""},
      {"\x1f", "invalid llm model \"\\u{1f}\""},
      {"x\x7f", "invalid llm model \"x\\u{7f}\""},
  };
  for (const auto& c : llm_cases) {
    EXPECT_EQ(check_install("llm", c.name), c.refusal) << c.name.size() << " bytes";
    EXPECT_EQ(valid_llm_model_name(c.name), !c.refusal.has_value()) << c.name.size() << " bytes";
  }
  EXPECT_EQ(check_install("asr", "whisper-small"), "unknown asr model \"whisper-small\"");
  EXPECT_EQ(check_install("tts", "other"), "unknown tts model \"other\"; only \"kokoro\" exists");
  EXPECT_EQ(check_install("gpu", "x"), "unknown backend \"gpu\"; expected asr|llm|tts");
}

struct Told {
  Job job;
  bool succeeded;
};

class Recorder final : public JobListener {
 public:
  void job_finished(const Job& job, bool succeeded) override { told.push_back({job, succeeded}); }
  std::vector<Told> told;
};

class JobTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep test processes that run side by side out of each other's
    // files.
    root_ = stdfs::path(::testing::TempDir()) / ("job-table-" + std::to_string(::getpid()) + "-" + test->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    listener_ = std::make_shared<Recorder>();
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Opens a table on the job files written so far. The runner keeps a copy of the task, whose
  // handle lets a test act as the install driver through update().
  std::shared_ptr<JobTable> open() {
    JobRuntime runtime{.executor = io_.get_executor(), .blocking = nullptr, .runner = [this](JobTask task) {
                         tasks_.push_back(task);
                         return noop();
                       }};
    return JobTable::open(root_.string(), listener_, runtime);
  }
  static boost::asio::awaitable<void> noop() { co_return; }
  // A failed ASSERT_TRUE returns from this helper only: the test is marked failed but its body
  // goes on.
  void write(const Job& job) { ASSERT_TRUE(persist_job((root_ / ".jobs").string(), job)); }
  // Counts temporaries too, so an exact count also shows that no .json.tmp was left behind. Throws
  // if .jobs does not exist.
  std::size_t files() const {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(root_ / ".jobs")) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  stdfs::path root_;
  // Run at most once per test: after run() returns for lack of work, a second run would need
  // restart() first.
  boost::asio::io_context io_;
  std::shared_ptr<Recorder> listener_;
  // Declared after io_ so that it is destroyed first: the copied tasks hold the table, which holds
  // an executor of io_.
  std::vector<JobTask> tasks_;
};

TEST_F(JobTableTest, OneUnfinishedJobPerPair) {
  auto table = open();
  auto first = table->start("asr", "whisper-medium", true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->second);
  auto second = table->start("asr", "whisper-medium", false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(second->first.id, first->first.id);
  io_.run();
  EXPECT_EQ(tasks_.size(), 1U);
  EXPECT_FALSE(tasks_.at(0).resumed);
  EXPECT_EQ(files(), 1U);
  EXPECT_EQ(table->start("tts", "x", true).error(), "unknown tts model \"x\"; only \"kokoro\" exists");

  // A failed job makes way for a new one; the old id still reads from its file.
  auto handle = tasks_.at(0).handle;
  table->update(*handle, [](Job& j) {
    j.state = JobState::Failed;
    j.error = "disk full";
  });
  ASSERT_EQ(listener_->told.size(), 1U);
  EXPECT_FALSE(listener_->told[0].succeeded);
  // Finished jobs do not change any more.
  Job after = table->update(*handle, [](Job& j) { j.state = JobState::Done; });
  EXPECT_EQ(after.state, JobState::Failed);
  EXPECT_EQ(listener_->told.size(), 1U);

  auto third = table->start("asr", "whisper-medium", true);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->second);
  EXPECT_NE(third->first.id, first->first.id);
  auto old = table->get(first->first.id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->state, JobState::Failed);
  EXPECT_EQ(old->error, "disk full");
  const auto listed = table->list();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].id, third->first.id);
  EXPECT_FALSE(table->get("jff-000a"));
  EXPECT_FALSE(table->get("../../etc/passwd"));
}

TEST_F(JobTableTest, CancelRules) {
  auto table = open();
  auto queued = table->start("llm", "qwen2.5:7b", true)->first;
  // io_ has not run yet, so the job is still queued and the cancel ends it here, without its task.
  Job cancelled = *table->cancel(queued.id);
  EXPECT_EQ(cancelled.state, JobState::Cancelled);
  EXPECT_EQ(cancelled.error, "cancelled before start");
  // Not strictly greater, because both stamps can fall in the same millisecond.
  EXPECT_GE(cancelled.updated_ms, queued.updated_ms);
  ASSERT_EQ(listener_->told.size(), 1U);
  EXPECT_FALSE(listener_->told[0].succeeded);
  EXPECT_EQ(read_job_file((root_ / ".jobs").string(), queued.id)->state, JobState::Cancelled);

  auto running = table->start("tts", "kokoro", true)->first;
  io_.run();
  auto handle = tasks_.back().handle;
  // Once the job is running, a cancel is only a request: it sets the flag and the event, and the
  // state stays downloading until the task ends the job.
  table->update(*handle, [](Job& j) { j.state = JobState::Downloading; });
  Job still = *table->cancel(running.id);
  EXPECT_EQ(still.state, JobState::Downloading);
  EXPECT_TRUE(handle->cancel_requested.load());
  EXPECT_TRUE(handle->cancelled.is_set());

  // Done and older jobs are never touched.
  table->update(*handle, [](Job& j) { j.state = JobState::Done; });
  EXPECT_EQ(table->cancel(running.id)->state, JobState::Done);
  EXPECT_FALSE(table->cancel("j1-0000"));
}

TEST_F(JobTableTest, PrunesToTwentyFinishedFiles) {
  // Ids rise while updated_ms falls: i = 19 gives 4981 and i = 20 gives 4980. Pruning by id or by
  // file time would drop job_id(1000, 1) instead of job_id(1020, 1).
  for (int i = 0; i < 21; ++i) {
    Job j = sample();
    j.id = job_id(1000 + i, 1);
    j.state = JobState::Done;
    j.updated_ms = 5000 - i;  // the last written is the oldest
    write(j);
  }
  Job unfinished = sample();
  unfinished.id = "j1-0001";
  unfinished.updated_ms = 1;
  unfinished.model = "whisper-large-v3";
  write(unfinished);
  auto table = open();
  ASSERT_TRUE(table->start("llm", "m", true));
  const stdfs::path dir = root_ / ".jobs";
  EXPECT_FALSE(stdfs::exists(dir / (job_id(1020, 1) + ".json")));
  EXPECT_TRUE(stdfs::exists(dir / (job_id(1019, 1) + ".json")));
  EXPECT_TRUE(stdfs::exists(dir / "j1-0001.json"));
  // 20 finished jobs, the resumed one and the new one.
  EXPECT_EQ(files(), 22U);
}

TEST_F(JobTableTest, ResumesUnfinishedJobsAtStart) {
  Job downloading = sample();
  downloading.error = "stream: reset";
  downloading.error_kind = "x";
  downloading.retryable = true;
  write(downloading);
  Job done = sample();
  done.id = "j100-0001";
  done.model = "whisper-large-v3";
  done.state = JobState::Done;
  write(done);
  const stdfs::path dir = root_ / ".jobs";
  std::ofstream(dir / "j200-0002.json") << R"({"id":"j200-0002","state":"queued"})";
  std::ofstream(dir / "j300-0003.json") << encode_job(sample()) << " trailing";
  // A left-over temporary beside its record is not a second job.
  std::ofstream(dir / "jff-000a.json.tmp") << encode_job(sample());
  // With no j400-0004.json beside it, the temporary is the only copy of its record, so it is
  // resumed.
  Job tmp_only = sample();
  tmp_only.id = "j400-0004";
  tmp_only.backend = "tts";
  tmp_only.model = "kokoro";
  std::ofstream(dir / "j400-0004.json.tmp") << encode_job(tmp_only);

  auto table = open();
  io_.run();
  // These are jff-000a and j400-0004; the finished job, the two files that do not decode and the
  // duplicate temporary add nothing.
  EXPECT_EQ(table->resume_count(), 2U);
  ASSERT_EQ(tasks_.size(), 2U);
  for (const auto& t : tasks_) EXPECT_TRUE(t.resumed);
  auto listed = table->list();
  ASSERT_EQ(listed.size(), 2U);
  auto resumed = *table->get("jff-000a");
  EXPECT_EQ(resumed.state, JobState::Queued);
  EXPECT_EQ(resumed.bytes_done, 333U);
  EXPECT_EQ(resumed.bytes_total, 1000U);
  EXPECT_FALSE(resumed.error);
  EXPECT_FALSE(resumed.error_kind);
  EXPECT_FALSE(resumed.retryable);
  EXPECT_EQ(read_job_file(dir.string(), "jff-000a"), resumed);
  EXPECT_TRUE(table->get("j400-0004"));
  // The done job is not listed, and is not found until its pair has a job.
  EXPECT_FALSE(table->get("j100-0001"));
  ASSERT_TRUE(table->start("asr", "whisper-large-v3", true));
  EXPECT_EQ(table->get("j100-0001")->state, JobState::Done);
}

// Holds in whatever order the tests run, because the fixture opens its own tables and nothing here
// calls init().
TEST(JobTableProcess, WithoutATable) {
  EXPECT_EQ(start_job("asr", "whisper-medium", true).error(), "jobs not initialized");
  // The request is checked before the table is looked for, so a bad one gets its own refusal even
  // with no table.
  EXPECT_EQ(start_job("tts", "x", true).error(), "unknown tts model \"x\"; only \"kokoro\" exists");
  EXPECT_FALSE(get_job("j1-0000"));
  EXPECT_TRUE(list_jobs().empty());
  EXPECT_FALSE(cancel_job("j1-0000"));
}

}  // namespace
}  // namespace zelm::jobs

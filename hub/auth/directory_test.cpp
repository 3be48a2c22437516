/*
 * Tests the principal directory over an in-memory store. SetUp starts a runtime and opens a
 * directory with no legacy file; note() runs one note_principal to its end, and row() reads the
 * raw stored text for comparison with exact JSON. In the note and referral tests `now` differs
 * from call to call, so a first_seen taken from the wrong call would show. Some tests write to kv_
 * directly, past the directory, to plant rows it has not loaded.
 */
#include "hub/auth/directory.h"

#include <gtest/gtest.h>

#include "hub/store/mem_kv.h"
#include "hub/store/testing/log_capture.h"
#include "hub/store/testing/store_fixtures.h"
#include "net/runtime/runtime.h"
#include "net/runtime/task.h"

namespace zelm::auth {
namespace {

using store::testing::LogCapture;
using store::testing::Scratch;
using store::testing::write_all;
using Row = store::StoreResult<std::optional<store::Bytes>>;

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{
        .worker_threads = 1, .max_blocking_threads = 4, .blocking_drain = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
    auto opened = PrincipalDirectory::open(kv_, std::nullopt, rt_->blocking());
    ASSERT_TRUE(opened) << opened.error().one_line();
    dir_ = *opened;
  }
  void note(std::string principal, std::optional<std::string> email, std::optional<std::string> tier, std::uint64_t now) {
    rt_->block_on(dir_->note_principal(std::move(principal), std::move(email), std::move(tier), now));
  }
  Row row(std::string_view principal) { return kv_->get("directory", principal); }

  // Order matters: dir_ is declared after rt_ and so destroyed before it, as the directory holds a
  // reference to the runtime's pool.
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<store::MemKv> kv_ = std::make_shared<store::MemKv>();
  std::shared_ptr<PrincipalDirectory> dir_;
  Scratch scratch_;
};

TEST(PrincipalRows, EncodeAndDecode) {
  EXPECT_EQ(encode_principal({}), R"({"email":null,"tier":null,"referral":null,"first_seen":0})");
  EXPECT_EQ(encode_principal({"a@b", "pro", "r", 9}), R"({"email":"a@b","tier":"pro","referral":"r","first_seen":9})");
  const std::pair<std::string_view, PrincipalRecord> good[] = {
      {R"({"email":null,"tier":"pro"})", {std::nullopt, "pro", std::nullopt, 0}},
      {R"({"first_seen":3,"x":true})", {std::nullopt, std::nullopt, std::nullopt, 3}},
      {R"(["e",null,"r",4])", {"e", std::nullopt, "r", 4}},
      {R"(["e"])", {"e", std::nullopt, std::nullopt, 0}},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(decode_principal(text), want) << text;
  // `{} x` is a good object with text after it, and the last row has five items where four is the
  // limit.
  for (std::string_view text : {R"({"email":5})", R"({"first_seen":-2})", R"({"tier":"a","tier":"b"})", R"({} x)",
                                R"([null,null,null,1,2])"}) {
    EXPECT_FALSE(decode_principal(text)) << text;
  }
}

TEST_F(DirectoryTest, NotesWriteOnlyWhatChanged) {
  note("key:ops", std::nullopt, std::nullopt, 100);
  EXPECT_EQ(row("key:ops"), Row(R"({"email":null,"tier":null,"referral":null,"first_seen":100})"));
  EXPECT_TRUE(dir_->snapshot()->contains("key:ops"));
  // Counting operations also catches a mere read, which comparing rows would miss.
  std::uint64_t ops = kv_->operations();
  note("key:ops", std::nullopt, std::nullopt, 200);
  EXPECT_EQ(kv_->operations(), ops) << "an unchanged principal touches no store";
  note("key:ops", "a@b", "free", 300);
  EXPECT_EQ(row("key:ops"), Row(R"({"email":"a@b","tier":"free","referral":null,"first_seen":100})"));
  // An absent email counts as a change: null replaces a@b, while first_seen stays 100 through both
  // updates.
  note("key:ops", std::nullopt, "pro", 400);
  EXPECT_EQ(row("key:ops"), Row(R"({"email":null,"tier":"pro","referral":null,"first_seen":100})"));
}

TEST_F(DirectoryTest, ReferralsKeepTheRestAndViceVersa) {
  // The referral comes first here, so set_referral has to create the record with first_seen 50;
  // the calls at 60 and 70 must leave that value alone.
  ASSERT_TRUE(rt_->block_on(dir_->set_referral("oidc:i:s", "partner", 50)));
  EXPECT_EQ(row("oidc:i:s"), Row(R"({"email":null,"tier":null,"referral":"partner","first_seen":50})"));
  note("oidc:i:s", "x@y", "pro", 60);
  EXPECT_EQ(row("oidc:i:s"), Row(R"({"email":"x@y","tier":"pro","referral":"partner","first_seen":50})"));
  ASSERT_TRUE(rt_->block_on(dir_->set_referral("oidc:i:s", "", 70)));
  EXPECT_EQ(row("oidc:i:s"), Row(R"({"email":"x@y","tier":"pro","referral":null,"first_seen":50})"));
}

TEST_F(DirectoryTest, ANoteCarriesOverAReferralSetByAnotherReplica) {
  note("key:a", std::nullopt, std::nullopt, 10);
  // Another replica sets the referral in the shared store; this one has
  // not reloaded yet.
  ASSERT_TRUE(kv_->put("directory", "key:a", R"({"email":null,"tier":null,"referral":"elsewhere","first_seen":10})"));
  // The email has to differ from the one in the map, or note_principal would return before it
  // reads the row with the new referral.
  note("key:a", "new@mail", std::nullopt, 20);
  EXPECT_EQ(row("key:a"), Row(R"({"email":"new@mail","tier":null,"referral":"elsewhere","first_seen":10})"));
}

TEST_F(DirectoryTest, AFailedNoteIsLoggedAndRetriedNextTime) {
  LogCapture logs;
  kv_->fail_all(true);
  note("key:b", std::nullopt, std::nullopt, 10);
  EXPECT_EQ(logs.count("directory persist failed (note)"), 1u);
  EXPECT_FALSE(dir_->snapshot()->contains("key:b"));
  kv_->fail_all(false);
  // first_seen becomes 11, not 10, since nothing of the failed note was kept.
  note("key:b", std::nullopt, std::nullopt, 11);
  EXPECT_EQ(row("key:b"), Row(R"({"email":null,"tier":null,"referral":null,"first_seen":11})"));
}

TEST_F(DirectoryTest, ConcurrentNotesOfManyPrincipalsAllStay) {
  std::vector<runtime::Task> tasks;
  // All twenty notes are spawned before the first join, so they compete for the write permit. A
  // write installs a whole new map; if two started from the same old one, an entry would be lost
  // and the size would fall below 20.
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(runtime::Task::spawn(rt_->io().get_executor(),
                                         dir_->note_principal("key:p" + std::to_string(i), std::nullopt, "free", 1)));
  }
  // The lambda captures nothing and takes the tasks by reference, so its coroutine depends only on
  // `tasks`, which outlives the block_on call.
  auto join_all = [](std::vector<runtime::Task>& tasks) -> boost::asio::awaitable<bool> {
    for (auto& task : tasks) {
      if (!co_await task.join(std::chrono::seconds(30))) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(rt_->block_on(join_all(tasks)));
  EXPECT_EQ(dir_->snapshot()->size(), 20u);
  // The reload rebuilds the map from the store, so the second count checks the rows as the first
  // checked the map.
  ASSERT_TRUE(rt_->block_on(dir_->reload()));
  EXPECT_EQ(dir_->snapshot()->size(), 20u);
}

TEST_F(DirectoryTest, ReloadSkipsMalformedRows) {
  // Planted after SetUp has opened the directory, so it takes the explicit reload to bring these
  // rows in.
  ASSERT_TRUE(kv_->put("directory", "key:x", R"({"email":5})"));
  ASSERT_TRUE(kv_->put("directory", "key:y", R"({"tier":"free"})"));
  LogCapture logs;
  ASSERT_TRUE(rt_->block_on(dir_->reload()));
  EXPECT_FALSE(dir_->snapshot()->contains("key:x"));
  // at() throws for a missing key, so this also shows that the bad row did not keep key:y out.
  EXPECT_EQ(dir_->snapshot()->at("key:y").first_seen, 0u);
  EXPECT_EQ(logs.count("skipping malformed directory row"), 1u);
}

TEST_F(DirectoryTest, LegacyImport) {
  // A store of its own, since SetUp has already opened a directory on kv_ without a legacy path.
  auto kv = std::make_shared<store::MemKv>();
  const std::string legacy = scratch_.path("principals.json");
  // key:a is in object form and key:b an array with two of its four items; both must load to reach
  // size 2.
  write_all(legacy, R"({"principals":{"key:a":{"email":"a@b","first_seen":7},"key:b":[null,"pro"]}})");
  LogCapture logs;
  auto opened = PrincipalDirectory::open(kv, legacy, rt_->blocking());
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->snapshot()->size(), 2u);
  EXPECT_EQ(logs.count("migrated legacy principals.json into the KV store"), 1u);
  EXPECT_EQ(kv->get("directory_meta", "legacy_migrated"), Row("1"));
}

}  // namespace
}  // namespace zelm::auth

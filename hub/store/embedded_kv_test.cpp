/*
 * Runs the embedded key-value store against real files in scratch directories, covering
 * persistence, reuse of read transactions, table creation, exclusive opening, damaged files and
 * refused writes. Most tests open a store straight from a path; those that also need raw read
 * transactions or the table list open the database first and build the store over it. A test that
 * reopens a file must first let go of the earlier store, because a live one holds the lock on that
 * file. Error texts are compared word for word in many places, so rewording a message in the store
 * breaks tests here.
 */
#include "hub/store/embedded_kv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/store/internal/lmdb.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::read_all;
using testing::Scratch;
using testing::write_all;
namespace fs = std::filesystem;

TEST(EmbeddedKv, CreatesParentDirectoriesAndPersists) {
  Scratch scratch;
  std::string path = scratch.path("a/b/agents.redb");
  {
    // The inner scope ends this store before the reopen below; while it lived, its lock would turn
    // the second open into a Locked error.
    auto store = open_embedded_store(path);
    ASSERT_TRUE(store) << store.error().one_line();
    ASSERT_TRUE((*store)->put("dynamic_agents", "x", "1"));
    EXPECT_EQ((*store)->debug_string(), "RedbKv { db: Database { path: \"" + path + "\" } }");
  }
  EXPECT_TRUE(fs::is_regular_file(path)) << "the store is the file itself";
  auto again = open_embedded_store(path);
  ASSERT_TRUE(again) << again.error().one_line();
  EXPECT_EQ((*again)->get("dynamic_agents", "x"), StoreResult<std::optional<Bytes>>("1"));
}

// Finished read transactions are kept and renewed: a renewed one sees
// every commit made since, tables created since included, and more readers
// at once than are kept all work.
TEST(EmbeddedKv, ReusedReadTransactionsSeeLaterCommitsAndTables) {
  Scratch scratch;
  auto db = open_embedded_db(scratch.path("kv.redb"));
  ASSERT_TRUE(db) << db.error().one_line();
  auto store = make_embedded_kv(*db);
  ASSERT_TRUE(store->put("first", "k", "1"));
  EXPECT_EQ(store->get("first", "k"), StoreResult<std::optional<Bytes>>("1"));
  ASSERT_TRUE(store->put("first", "k", "2"));
  // A read still pinned to the snapshot of the previous get would answer "1" here.
  EXPECT_EQ(store->get("first", "k"), StoreResult<std::optional<Bytes>>("2"));
  // This table is created after reads have already run, so its handle must also work in a
  // transaction block that is older than the table.
  ASSERT_TRUE(store->put("later", "k", "x"));
  EXPECT_EQ(store->get("later", "k"), StoreResult<std::optional<Bytes>>("x"));

  {
    std::vector<internal::ReadTxn> held;
    // Twelve open readers exceed the eight that the database keeps idle (kIdleReaders). When
    // `held` is destroyed, eight go back to the idle list and the other four are aborted. Growing
    // the vector moves its elements, and a moved-from ReadTxn gives nothing back.
    for (int i = 0; i < 12; ++i) {
      auto txn = (*db)->begin_read("begin read");
      ASSERT_TRUE(txn) << txn.error().one_line();
      held.push_back(std::move(*txn));
    }
  }
  ASSERT_TRUE(store->put("first", "k", "3"));
  // The commit of "3" comes after the readers were given back, so a kept one that was not renewed
  // would show up as a stale "2".
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(store->get("first", "k"), StoreResult<std::optional<Bytes>>("3")) << i;
  }
  auto names = list_namespaces(**db);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"first", "later"}));
}

TEST(EmbeddedKv, DeleteInMissingNamespaceCreatesTable) {
  Scratch scratch;
  auto db = open_embedded_db(scratch.path("s.redb"));
  ASSERT_TRUE(db);
  auto store = make_embedded_kv(*db);
  // The remove reports that no row was there, yet its transaction still commits the table it
  // opened, which is why "ghost" is listed below.
  EXPECT_EQ(store->remove("ghost", "k"), StoreResult<bool>(false));
  ASSERT_TRUE(store->ensure_namespace("other"));
  auto names = list_namespaces(**db);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"ghost", "other"}));
}

TEST(EmbeddedKv, SecondOpenFailsWhileHeld) {
  Scratch scratch;
  std::string path = scratch.path("held.redb");
  auto first = open_embedded_store(path);
  ASSERT_TRUE(first);
  // flock belongs to the open file description and not to the process, so a second open inside one
  // process conflicts just as one from another process does.
  auto second = open_embedded_store(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), StoreErrorCode::Locked);
  EXPECT_EQ(second.error().one_line(),
            "open kv store " + path + ": the store file is in use by another process (exclusive lock held)");
}

TEST(EmbeddedKv, SecondProcessFailsWhileHeldAndNextStartSucceedsAfterCrash) {
  Scratch scratch;
  std::string path = scratch.path("crash.redb");
  int ready[2];
  // The child writes one byte once its put has returned, 'y' for success. The parent blocks on the
  // read until then, so it tries the file only when the lock is held and the row is stored.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto store = open_embedded_store(path);
    char byte = store && (*store)->put("ns", "k", "v") ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();  // killed below: a hub that dies without closing anything
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto blocked = open_embedded_store(path);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), StoreErrorCode::Locked);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // waitpid has returned, so the child is gone and its flock with it. The row is readable because
  // the put had finished before the kill.
  auto after = open_embedded_store(path);
  ASSERT_TRUE(after) << after.error().one_line();
  EXPECT_EQ((*after)->get("ns", "k"), StoreResult<std::optional<Bytes>>("v"));
}

TEST(EmbeddedKv, RefusesDamagedFilesWithoutChangingThem) {
  // `damage` receives the bytes of a good store and answers the bytes to put in their place; `why`
  // only labels failures.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    const char* why;
  };
  // The halved store keeps its header pages, so it is the size check in EmbeddedDb::open that
  // refuses it. The zeroed one keeps its full length and loses only its first 8192 bytes.
  const Case cases[] = {
      {"garbage", [](const std::string&) { return std::string(9000, 'x'); }, "not a store file"},
      {"short", [](const std::string&) { return std::string("zelm"); }, "shorter than a header"},
      {"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); },
       "a store cut in half"},
      {"zeroed-head", [](const std::string& good) { return std::string(8192, '\0') + good.substr(8192); },
       "both header pages wiped"},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    std::string path = scratch.path("d.redb");
    {
      auto store = open_embedded_store(path);
      ASSERT_TRUE(store);
      // 200 values of 500 bytes make 100,000 bytes, so the file is far longer than 8192 bytes:
      // half of it still holds the headers, and substr(8192) stays in range.
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE((*store)->put("ns", "key" + std::to_string(i), std::string(500, 'v')));
      }
    }
    std::string damaged = c.damage(read_all(path));
    write_all(path, damaged);
    auto store = open_embedded_store(path);
    ASSERT_FALSE(store) << c.why;
    EXPECT_EQ(store.error().code(), StoreErrorCode::Corrupt) << c.why << ": " << store.error().one_line();
    EXPECT_EQ(store.error().message(), "open kv store " + path) << c.why;
    EXPECT_EQ(read_all(path), damaged) << "the damaged file is left as it was: " << c.why;
  }
}

TEST(EmbeddedKv, MkdirFailureNamesTheDirectory) {
  Scratch scratch;
  // A regular file stands where a directory is needed, so creating "file/sub" must fail.
  write_all(scratch.path("file"), "x");
  auto store = open_embedded_store(scratch.path("file/sub/s.redb"));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code(), StoreErrorCode::Io);
  EXPECT_EQ(store.error().message(), "mkdir -p " + scratch.path("file/sub"));
}

TEST(EmbeddedKv, UnwritableDirectoryFailsOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  Scratch scratch;
  fs::create_directory(scratch.path("ro"));
  // Without the write permission the directory can be entered but takes no new entry, so creating
  // the store file fails with error 13.
  fs::permissions(scratch.path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  auto store = open_embedded_store(scratch.path("ro/s.redb"));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code(), StoreErrorCode::Io);
  EXPECT_EQ(store.error().one_line(), "open kv store " + scratch.path("ro/s.redb") + ": Permission denied (os error 13)");
}

TEST(EmbeddedKv, KeysBeyondTheFormatLimitAreRefusedOnWrite) {
  Scratch scratch;
  auto store = open_embedded_store(scratch.path("s.redb"));
  ASSERT_TRUE(store);
  // One key sits exactly at the limit and one a single byte above it, so an off-by-one in the
  // length check fails one of the two puts.
  std::string longest(511, 'k'), too_long(512, 'k');
  ASSERT_TRUE((*store)->put("ns", longest, "v"));
  EXPECT_EQ((*store)->get("ns", longest), StoreResult<std::optional<Bytes>>("v"));
  auto put = (*store)->put("ns", too_long, "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code(), StoreErrorCode::InvalidArgument);
  EXPECT_EQ(put.error().one_line(),
            "insert row: the key is 512 bytes; the embedded store holds keys of at most 511");
  // Only writes refuse an oversized key; reading or removing it answers as for a missing row.
  EXPECT_EQ((*store)->get("ns", too_long), StoreResult<std::optional<Bytes>>(std::nullopt));
  EXPECT_EQ((*store)->remove("ns", too_long), StoreResult<bool>(false));
}

TEST(EmbeddedKv, FailedBatchLeavesNothing) {
  Scratch scratch;
  auto store = open_embedded_store(scratch.path("s.redb"));
  ASSERT_TRUE(store);
  std::string too_long(600, 'k');
  // The oversized key comes last, so a batch that committed entry by entry would leave "a" and "b"
  // behind.
  const KvEntry batch[] = {{"a", "1", "x"}, {"b", "2", "y"}, {"c", too_long, "z"}};
  auto put = (*store)->put_batch(batch);
  ASSERT_FALSE(put);
  EXPECT_EQ((*store)->get("a", "1"), StoreResult<std::optional<Bytes>>(std::nullopt));
  EXPECT_EQ((*store)->get("b", "2"), StoreResult<std::optional<Bytes>>(std::nullopt));
}

}  // namespace
}  // namespace zelm::store

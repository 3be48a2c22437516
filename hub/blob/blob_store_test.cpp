#include "hub/blob/blob_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hub/blob/fs_client.h"
#include "hub/blob/open.h"
#include "net/runtime/runtime.h"

namespace zelm::blob {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

TEST(ObjectPath, MapsAndRefusesKeys) {
  struct Case {
    std::string_view prefix;
    std::string_view key;
    std::string_view expected;  // "!" + path: refused naming that path
  };
  const Case cases[] = {
      {"", "bundles/a/meta.json", "bundles/a/meta.json"},
      {"p/q", "/bundles/a/", "p/q/bundles/a"},
      {"p", "", "p"},
      {"", "", ""},
      {"", "/", ""},
      {"p", "a//b", "!p/a//b"},
      {"", "../x", "!../x"},
      {"", "a/./b", "!a/./b"},
      {"", "a/b\x01", "!a/b\x01"},
      {"", "a/b\x7f", "!a/b\x7f"},
      {"", "a/.hidden/b c", "a/.hidden/b c"},
  };
  for (const Case& c : cases) {
    auto path = object_path(c.prefix, c.key);
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(path) << c.key;
      EXPECT_EQ(path.error().one_line(), "invalid blob key " + std::string(c.expected.substr(1)));
    } else {
      ASSERT_TRUE(path) << c.key;
      EXPECT_EQ(*path, c.expected);
    }
  }
}

// Records the calls a store makes; fails the part whose number is
// `fail_part`.
class RecordingClient final : public ObjectClient {
 public:
  std::vector<std::string>* calls;
  std::uint32_t fail_part = 0;
  explicit RecordingClient(std::vector<std::string>* c) : calls(c) {}
  asio::awaitable<Result<std::optional<BlobObject>>> fetch(std::string) override { co_return std::nullopt; }
  asio::awaitable<Result<void>> put(std::string path, std::string_view bytes) override {
    calls->push_back("put " + path + " " + std::to_string(bytes.size()));
    co_return Result<void>{};
  }
  bool multipart() const override { return true; }
  asio::awaitable<Result<std::string>> begin_multipart(std::string path) override {
    calls->push_back("begin " + path);
    co_return std::string("u1");
  }
  asio::awaitable<Result<void>> upload_part(std::string, std::string upload, std::uint32_t number,
                                            std::string_view bytes) override {
    calls->push_back("part " + upload + " " + std::to_string(number) + " " + std::to_string(bytes.size()));
    if (number == fail_part) co_return std::unexpected(Error("503 Slow Down"));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> complete_multipart(std::string, std::string upload, std::uint32_t parts) override {
    calls->push_back("complete " + upload + " " + std::to_string(parts));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> abort_multipart(std::string, std::string upload) override {
    calls->push_back("abort " + upload);
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::vector<BlobEntry>>> list(std::string) override {
    co_return std::vector<BlobEntry>{{"p/b/2", 2}, {"p/a/1", 1}, {"other/x", 3}};
  }
  asio::awaitable<Result<void>> remove(std::string path) override {
    calls->push_back("remove " + path);
    co_return Result<void>{};
  }
};

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr ? tmp : "/tmp";
    dir_ = base + "/blob-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }
  std::shared_ptr<BlobStore> open_fs(const std::string& root, std::string_view prefix) {
    BlobSelection selection{.kind = BlobKind::Local, .prefix = std::string(prefix), .root = root};
    auto store = open_bundle_blob_store(selection, OpenDeps{.blocking = &rt_->blocking()});
    EXPECT_TRUE(store) << store.error().one_line();
    return store ? *store : nullptr;
  }
  std::unique_ptr<runtime::Runtime> rt_;
  std::string dir_;
};

TEST_F(BlobStoreTest, PutGoesInPartsPastTheBound) {
  std::vector<std::string> calls;
  auto store = make_object_store(std::make_unique<RecordingClient>(&calls), "s3://b", "/p/");
  std::string body(kPartBytes + 1, 'x');
  ASSERT_TRUE(run(store->put("k", std::string_view(body).substr(0, kPartBytes))));
  ASSERT_TRUE(run(store->put("k", body)));
  ASSERT_TRUE(run(store->put("e", "")));
  EXPECT_EQ(calls, (std::vector<std::string>{"put p/k 8388608", "begin p/k", "part u1 1 8388608", "part u1 2 1",
                                             "complete u1 2", "put p/e 0"}));
  EXPECT_EQ(store->describe(), R"(ObjectBlobStore { backend: "s3://b", prefix: "p", .. })");
}

TEST_F(BlobStoreTest, FailedPartIsAbortedAndNamed) {
  std::vector<std::string> calls;
  auto client = std::make_unique<RecordingClient>(&calls);
  client->fail_part = 1;
  auto store = make_object_store(std::move(client), "s3://b", "");
  std::string body(kPartBytes * 2, 'x');
  auto put = run(store->put("bundles/a/bundle.bot.tar.gz", body));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().one_line(), "upload part of bundles/a/bundle.bot.tar.gz: 503 Slow Down");
  EXPECT_EQ(calls, (std::vector<std::string>{"begin bundles/a/bundle.bot.tar.gz", "part u1 1 8388608", "abort u1"}));
}

TEST_F(BlobStoreTest, ListStripsThePrefixAndSorts) {
  std::vector<std::string> calls;
  auto store = make_object_store(std::make_unique<RecordingClient>(&calls), "s3://b", "p");
  auto listed = run(store->list(""));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<BlobEntry>{{"a/1", 1}, {"b/2", 2}, {"other/x", 3}}));
}

TEST_F(BlobStoreTest, FilesystemRoundTrip) {
  std::string root = dir_ + "/nested/root";
  auto store = open_fs(root, "pre");
  ASSERT_TRUE(store);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(run(store->read("bundles/a/meta.json")).value(), std::nullopt);
  EXPECT_FALSE(run(store->get("bundles/a/meta.json")).value().has_value());
  EXPECT_EQ(run(store->delete_prefix("bundles/a")).value(), false);

  std::string big(kFsChunkBytes * 2 + 7, 'z');
  ASSERT_TRUE(run(store->put("bundles/a/meta.json", "{}")));
  ASSERT_TRUE(run(store->put("bundles/a/bundle.bot.tar.gz", big)));
  ASSERT_TRUE(run(store->put("bundles/ab/meta.json", "{1}")));
  ASSERT_TRUE(run(store->put("bundles/a/meta.json", "{\"x\":1}")));
  EXPECT_EQ(run(store->read("bundles/a/meta.json")).value(), "{\"x\":1}");
  EXPECT_TRUE(stdfs::is_regular_file(root + "/pre/bundles/a/meta.json"));

  auto got = run(store->get("bundles/a/bundle.bot.tar.gz"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size, big.size());
  auto drain = [](BlobObject object) -> asio::awaitable<std::string> {
    std::string all;
    while (true) {
      auto piece = co_await object.body->next();
      if (!piece || !*piece) break;
      all += **piece;
    }
    co_return all;
  };
  EXPECT_EQ(run(drain(std::move(**got))), big);

  EXPECT_EQ(run(store->list("bundles")).value(),
            (std::vector<BlobEntry>{{"bundles/a/bundle.bot.tar.gz", big.size()},
                                    {"bundles/a/meta.json", 7},
                                    {"bundles/ab/meta.json", 3}}));
  EXPECT_EQ(run(store->delete_prefix("bundles/a")).value(), true);
  EXPECT_EQ(run(store->list("")).value(), (std::vector<BlobEntry>{{"bundles/ab/meta.json", 3}}));
  EXPECT_FALSE(stdfs::exists(root + "/pre/bundles/a")) << "emptied directories go";
  auto bad = run(store->put("bundles/../x", "no"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().one_line(), "invalid blob key pre/bundles/../x");
}

TEST_F(BlobStoreTest, OpeningSweepsLeftTemporaries) {
  std::string root = dir_ + "/r";
  stdfs::create_directories(root + "/bundles/a");
  std::ofstream(root + "/bundles/a/.blobtmp-1-0") << "half";
  std::ofstream(root + "/bundles/a/meta.json") << "{}";
  stdfs::create_symlink("/etc/hostname", root + "/bundles/a/link");
  auto store = open_fs(root, "");
  ASSERT_TRUE(store);
  EXPECT_FALSE(stdfs::exists(root + "/bundles/a/.blobtmp-1-0"));
  EXPECT_EQ(run(store->list("bundles")).value(), (std::vector<BlobEntry>{{"bundles/a/meta.json", 2}}));
  EXPECT_FALSE(run(store->read("bundles/a/link")).value().has_value()) << "links are not followed";
}

TEST_F(BlobStoreTest, RootThatCannotBeMade) {
  std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  BlobSelection selection{.kind = BlobKind::Local, .root = file + "/sub"};
  auto store = open_bundle_blob_store(selection, OpenDeps{.blocking = &rt_->blocking()});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "create blob root " + file + "/sub");
}

}  // namespace
}  // namespace zelm::blob

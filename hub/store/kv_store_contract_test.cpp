// The KvStore contract, run against every implementation: one table of
// cases, three backends.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "hub/store/embedded_kv.h"
#include "hub/store/mem_kv.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::store {
namespace {

using testing::Backend;

// GoogleTest builds a new fixture object for each case and backend, so every test asks
// make_backend for its own store_. Tests that expect an empty store, such as
// MissingNamespaceReadsEmpty, depend on that.
class KvContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto made = testing::make_backend(GetParam(), scratch_);
    if (!made) {
      // Only a Postgres store that cannot be made while no admin database URL is set counts as a
      // skip. With the URL set the same error is a failure, so a broken database setup cannot pass
      // as merely untested. Both macros leave SetUp at once, and GoogleTest then does not run the
      // test body, so no test dereferences a null store_.
      if (GetParam() == Backend::Postgres && !testing::admin_database_url()) {
        GTEST_SKIP() << made.error();
      }
      FAIL() << made.error();
    }
    store_ = *made;
  }
  // Declared before store_ because members are destroyed in reverse order: the fixture lets go of
  // the store first and of the scratch area it was made with afterwards.
  testing::Scratch scratch_;
  std::shared_ptr<KvStore> store_;
};

// Keeps the order of the pairs, so comparing its result also checks the scan order.
std::vector<std::string> keys_of(const std::vector<KvPair>& pairs) {
  std::vector<std::string> keys;
  for (const auto& pair : pairs) keys.push_back(pair.key);
  return keys;
}

// Absence is a successful answer and not an error. Each call is therefore checked twice: first
// that the result holds a value, then that this value is empty or false.
TEST_P(KvContract, MissingNamespaceReadsEmpty) {
  auto got = store_->get("never", "k");
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_FALSE(got->has_value());
  auto scanned = store_->scan("never");
  ASSERT_TRUE(scanned) << scanned.error().one_line();
  EXPECT_TRUE(scanned->empty());
  auto removed = store_->remove("never", "k");
  ASSERT_TRUE(removed) << removed.error().one_line();
  EXPECT_FALSE(*removed);
}

TEST_P(KvContract, PutWithoutEnsureCreatesNamespace) {
  ASSERT_TRUE(store_->put("fresh", "k", "v"));
  auto scanned = store_->scan("fresh");
  ASSERT_TRUE(scanned);
  // Comparing the whole scan shows that the row exists and also that nothing else was created
  // beside it.
  EXPECT_EQ(*scanned, (std::vector<KvPair>{{"k", "v"}}));
}

TEST_P(KvContract, EnsureNamespaceIsIdempotent) {
  ASSERT_TRUE(store_->ensure_namespace("ns"));
  ASSERT_TRUE(store_->put("ns", "k", "v"));
  // The second call comes after a row was written, so an implementation that recreated the
  // namespace would lose k and fail the read below.
  ASSERT_TRUE(store_->ensure_namespace("ns"));
  auto got = store_->get("ns", "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<Bytes>("v"));
}

TEST_P(KvContract, PutReplaces) {
  ASSERT_TRUE(store_->put("ns", "k", "one"));
  ASSERT_TRUE(store_->put("ns", "k", "two"));
  auto scanned = store_->scan("ns");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*scanned, (std::vector<KvPair>{{"k", "two"}}));
}

// Removing k twice must give true and then false. Comparing whole StoreResult values makes an
// error fail the test too, where testing the bool alone could hide it.
TEST_P(KvContract, DeleteAnswersWhetherRemoved) {
  ASSERT_TRUE(store_->put("ns", "k", "v"));
  EXPECT_EQ(store_->remove("ns", "absent"), StoreResult<bool>(false));
  EXPECT_EQ(store_->remove("ns", "k"), StoreResult<bool>(true));
  EXPECT_EQ(store_->remove("ns", "k"), StoreResult<bool>(false));
  EXPECT_EQ(store_->get("ns", "k"), StoreResult<std::optional<Bytes>>(std::nullopt));
}

TEST_P(KvContract, ScanOrderIsByteOrder) {
  struct Case {
    std::vector<std::string> written;
    std::vector<std::string> scanned;
    const char* why;
  };
  // Keys compare as unsigned bytes. 'B' (0x42) precedes 'a' (0x61), the lead byte 0xc3 follows 'z'
  // (0x7a), and '-', '.', '_' are 0x2d, 0x2e, 0x5f. For "10", "100" and "9" the first byte
  // decides, '1' before '9', and then the shorter prefix comes first.
  const Case cases[] = {
      {{"b", "B", "ab", "a"}, {"B", "a", "ab", "b"}, "upper case before lower, prefix first"},
      {{"\xc3\xa9", "z", "Z"}, {"Z", "z", "\xc3\xa9"}, "multi-byte UTF-8 after ASCII"},
      {{"a-1", "a_1", "a.1"}, {"a-1", "a.1", "a_1"}, "punctuation by code point, not locale"},
      {{"10", "9", "100"}, {"10", "100", "9"}, "digits compare as text"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A namespace per case (order0, order1, ...) keeps the rows of one case out of the next one's
    // scan.
    std::string ns = "order" + std::to_string(n++);
    for (const auto& key : c.written) ASSERT_TRUE(store_->put(ns, key, "x"));
    auto scanned = store_->scan(ns);
    ASSERT_TRUE(scanned) << scanned.error().one_line();
    EXPECT_EQ(keys_of(*scanned), c.scanned) << c.why;
  }
}

TEST_P(KvContract, ValuesAreBytes) {
  // The length 7 is needed because the literal starts with a NUL: built from the pointer alone,
  // the string would be empty. The last of the seven bytes is a NUL as well, which catches a
  // backend that trims the end.
  const std::string binary("\x00\xff\x01\x80zz\x00", 7);
  // 1 << 20 is 1,048,576 bytes. 0xab on its own is not valid UTF-8, so the text rules for names
  // must not be applied to values.
  const std::string big(1 << 20, '\xab');
  ASSERT_TRUE(store_->put("ns", "empty", ""));
  ASSERT_TRUE(store_->put("ns", "binary", binary));
  ASSERT_TRUE(store_->put("ns", "big", big));
  // An empty value reads back as a present, empty Bytes and not as nullopt, which stands for a
  // missing key.
  EXPECT_EQ(store_->get("ns", "empty"), StoreResult<std::optional<Bytes>>(Bytes()));
  EXPECT_EQ(store_->get("ns", "binary"), StoreResult<std::optional<Bytes>>(binary));
  EXPECT_EQ(store_->get("ns", "big"), StoreResult<std::optional<Bytes>>(big));
}

TEST_P(KvContract, NamespacesAreSeparate) {
  ASSERT_TRUE(store_->put("one", "k", "1"));
  ASSERT_TRUE(store_->put("two", "k", "2"));
  EXPECT_EQ(store_->get("one", "k"), StoreResult<std::optional<Bytes>>("1"));
  EXPECT_EQ(store_->get("two", "k"), StoreResult<std::optional<Bytes>>("2"));
  ASSERT_TRUE(store_->remove("one", "k"));
  EXPECT_EQ(store_->get("two", "k"), StoreResult<std::optional<Bytes>>("2"));
}

TEST_P(KvContract, PutBatchAcrossNamespaces) {
  const KvEntry batch[] = {
      {"registry.backends", "b1", "row"},
      {"registry.meta", "version", "7"},
      {"registry.meta", "version", "8"},
  };
  ASSERT_TRUE(store_->put_batch(batch));
  EXPECT_EQ(store_->get("registry.backends", "b1"), StoreResult<std::optional<Bytes>>("row"));
  EXPECT_EQ(store_->get("registry.meta", "version"), StoreResult<std::optional<Bytes>>("8"))
      << "a key given twice keeps its last value";
}

// Erasing matches the exact key, so "ab" survives although "a" goes. Entries take effect in order:
// c is written and then erased, so it is gone, while d is erased and then written, so it stays.
// That leaves ab and d.
TEST_P(KvContract, PutBatchErasesInOrder) {
  ASSERT_TRUE(store_->put("secrets", "a", "pointer"));
  ASSERT_TRUE(store_->put("secrets", "a/1", "row1"));
  ASSERT_TRUE(store_->put("secrets", "a/2", "row2"));
  ASSERT_TRUE(store_->put("secrets", "ab", "other"));
  const KvEntry batch[] = {
      {"secrets", "a", "", true},
      {"secrets", "a/1", "", true},
      {"secrets", "a/2", "", true},
      {"secrets", "missing", "", true},  // an absent key is no error
      {"secrets", "c", "new"},
      {"secrets", "c", "", true},        // a later entry of the same key wins
      {"secrets", "d", "", true},
      {"secrets", "d", "kept"},
  };
  ASSERT_TRUE(store_->put_batch(batch));
  auto scanned = store_->scan("secrets");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(keys_of(*scanned), (std::vector<std::string>{"ab", "d"}));
}

// A conditional batch writes only while every expected key holds the
// expected bytes (or is absent); a failed expectation writes nothing.
TEST_P(KvContract, ConditionalBatchChecksEveryExpectation) {
  ASSERT_TRUE(store_->put("meta", "version", "7"));
  const KvEntry write[] = {{"rows", "a", "new"}, {"meta", "version", "8"}};
  struct Case {
    const char* name;
    std::vector<KvExpect> expect;
    bool applied;
  };
  // The cases share one store and one write batch, so the case that applies has to be last: it
  // moves version to 8, after which an expectation of "7" no longer holds. In "one of two fails"
  // the version matches but rows/a is absent instead of "x", so neither entry may be written.
  const Case cases[] = {
      {"stale value", {{"meta", "version", "6"}}, false},
      {"expected absent, present", {{"meta", "version", std::nullopt}}, false},
      {"expected present, absent", {{"rows", "a", "old"}}, false},
      {"one of two fails", {{"meta", "version", "7"}, {"rows", "a", "x"}}, false},
      {"empty value is not absence", {{"rows", "a", ""}}, false},
      {"all hold", {{"meta", "version", "7"}, {"rows", "a", std::nullopt}}, true},
  };
  for (const Case& c : cases) {
    auto done = store_->put_batch_if(c.expect, write);
    // A failed expectation is a successful call that answers false; an error here would mean the
    // store itself failed.
    ASSERT_TRUE(done) << c.name << ": " << done.error().one_line();
    EXPECT_EQ(*done, c.applied) << c.name;
    auto version = store_->get("meta", "version");
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, std::optional<Bytes>(c.applied ? "8" : "7")) << c.name;
    EXPECT_EQ(store_->get("rows", "a"),
              StoreResult<std::optional<Bytes>>(c.applied ? std::optional<Bytes>("new") : std::nullopt))
        << c.name;
  }
}

// Writers racing on one expected key: each batch re-reads and retries, and
// every increment lands exactly once.
TEST_P(KvContract, ConditionalBatchesSerialiseOnTheirKey) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // If two threads both read 12, both offer 13. One batch applies and the other gets false,
        // reads 13 and offers 14. Without the condition the second write would repeat 13 and the
        // final count would fall short of 4 * 10 = 40.
        while (true) {
          auto held = store_->get("meta", "n");
          ASSERT_TRUE(held);
          std::string next = std::to_string((held->has_value() ? std::stoi(**held) : 0) + 1);
          // Stays nullopt while the key is absent, so the first writer expects absence. Otherwise
          // it views the string inside held, which lives until the end of this pass and so
          // outlasts the put_batch_if call.
          std::optional<std::string_view> seen;
          if (held->has_value()) seen = **held;
          const KvExpect expect[] = {{"meta", "n", seen}};
          const KvEntry write[] = {{"meta", "n", next}};
          auto done = store_->put_batch_if(expect, write);
          ASSERT_TRUE(done) << done.error().one_line();
          if (*done) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_->get("meta", "n"), StoreResult<std::optional<Bytes>>(std::to_string(kThreads * kEach)));
}

TEST_P(KvContract, EmptyBatchSucceeds) {
  ASSERT_TRUE(store_->put_batch({}));
  auto scanned = store_->scan("any");
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(scanned->empty());
}

TEST_P(KvContract, RefusesMalformedNamesBeforeWriting) {
  struct Case {
    std::string ns, key;
    const char* message;
    const char* why;
  };
  // 0xff never occurs in UTF-8, and 0xc3 announces a second byte that is not there. The NUL key is
  // built with its length, 3, since otherwise it would end after "a" and be valid.
  const Case cases[] = {
      {"", "k", "the namespace is empty", "no caller passes an empty namespace"},
      {"n\xff", "k", "the namespace is not valid UTF-8", "namespaces are text"},
      {"ns", "", "the key is empty", "keys are non-empty text"},
      {"ns", "k\xc3", "the key is not valid UTF-8", "truncated multi-byte sequence"},
      {"ns", std::string("a\0b", 3), "the key contains a NUL character", "text columns refuse NUL"},
  };
  for (const auto& c : cases) {
    auto put = store_->put(c.ns, c.key, "v");
    ASSERT_FALSE(put) << c.why;
    EXPECT_EQ(put.error().code(), StoreErrorCode::InvalidArgument) << c.why;
    EXPECT_EQ(put.error().message(), c.message) << c.why;
    // The valid entry comes first on purpose: a backend that checked each entry just before
    // writing it would leave ok/first behind.
    const KvEntry batch[] = {{"ok", "first", "v"}, {c.ns, c.key, "v"}};
    ASSERT_FALSE(store_->put_batch(batch)) << c.why;
    EXPECT_EQ(store_->get("ok", "first"), StoreResult<std::optional<Bytes>>(std::nullopt))
        << "a refused batch writes nothing: " << c.why;
  }
}

TEST_P(KvContract, ConcurrentWritersAllLand) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The captured
    // references stay valid since all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto key = fmt::format("t{}-{:03}", t, i);
        ASSERT_TRUE(store_->put("conc", key, key));
        auto got = store_->get("conc", key);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, std::optional<Bytes>(key));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto scanned = store_->scan("conc");
  ASSERT_TRUE(scanned);
  // Keys run from t0-000 to t3-024 and none repeats, so 4 * 25 = 100 rows must remain and a
  // smaller number means a lost write.
  EXPECT_EQ(scanned->size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Runs every TEST_P above once per backend. GoogleTest requires the generated suffixes to be
// unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(AllBackends, KvContract,
                         ::testing::Values(Backend::Memory, Backend::Embedded, Backend::Postgres),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace zelm::store

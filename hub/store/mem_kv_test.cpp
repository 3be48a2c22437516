/*
 * Tests what the in-memory store adds to the shared contract: its debug text, its treatment of
 * emptied namespaces and its failure knobs. Each test makes its own store, so operation numbers
 * start afresh.
 */
#include "hub/store/mem_kv.h"

#include <gtest/gtest.h>

namespace zelm::store {
namespace {

TEST(MemKv, DebugStringNamesTypeAndField) {
  auto store = make_memory_store();
  EXPECT_EQ(store->debug_string(), "MemKv { inner: Mutex { namespaces: 0 } }");
}

TEST(MemKv, EmptiedNamespaceStays) {
  auto store = make_memory_store();
  ASSERT_TRUE(store->put("ns", "k", "v"));
  ASSERT_EQ(store->remove("ns", "k"), StoreResult<bool>(true));
  EXPECT_EQ(store->debug_string(), "MemKv { inner: Mutex { namespaces: 1 } }");
}

// Every operation, failed in turn: the failing one reports the injected
// cause under its step and has no effect; the others are untouched.
TEST(MemKv, FailTheNthOperation) {
  // The bound 6 matches the six calls below, so each of them is the failing one once.
  for (std::uint64_t n = 1; n <= 6; ++n) {
    auto store = make_memory_store();
    store->fail_nth(n);
    const KvEntry batch[] = {{"a", "1", "x"}, {"b", "2", "y"}};
    std::vector<std::optional<StoreError>> errors;
    auto note = [&](const auto& result) {
      errors.push_back(result ? std::nullopt : std::optional<StoreError>(result.error()));
    };
    // No call depends on an earlier one succeeding: writes create a missing namespace, and reading
    // or removing an absent key is no error. One injected failure therefore yields exactly one
    // error.
    note(store->ensure_namespace("a"));
    note(store->put("a", "k", "v"));
    note(store->put_batch(batch));
    note(store->get("a", "k"));
    note(store->scan("a"));
    note(store->remove("a", "k"));
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i + 1 == n) {
        ASSERT_TRUE(errors[i].has_value()) << "operation " << n;
        EXPECT_EQ(errors[i]->code(), StoreErrorCode::Unavailable);
        EXPECT_EQ(errors[i]->error().causes(), std::vector<std::string>{std::string(kInjectedFailure)});
      } else {
        EXPECT_FALSE(errors[i].has_value()) << "operation " << i + 1 << " with n=" << n;
      }
    }
    EXPECT_EQ(store->operations(), 6u);
    // Operation 3 is the batch, the only writer of b/2. This extra read is operation 7, past the
    // armed number.
    if (n == 3) {
      EXPECT_EQ(store->get("b", "2"), StoreResult<std::optional<Bytes>>(std::nullopt))
          << "a failed batch leaves nothing";
    }
  }
}

TEST(MemKv, FailAllUntilCleared) {
  auto store = make_memory_store();
  store->fail_all(true);
  auto put = store->put("ns", "k", "v");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "insert row");
  store->fail_all(false);
  // Succeeds again after clearing, and finds no row from the refused put.
  EXPECT_EQ(store->get("ns", "k"), StoreResult<std::optional<Bytes>>(std::nullopt));
}

}  // namespace
}  // namespace zelm::store

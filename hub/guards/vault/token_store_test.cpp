/*
 * Exercises the token store through its public handles: separation of calls, removal at the end of
 * a handle's life, moves, and use from several threads. Most tests open calls on a fresh store,
 * put hand-written tokens, then compare lookups and the store's totals. Scopes are used on
 * purpose, since leaving one destroys the handle and must erase its entry.
 */
#include "hub/guards/vault/token_store.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelm::vault {
namespace {

// The rule is a fixed filler; the store reads only the token and the original.
Replacement pair(std::string token, std::string original) {
  return Replacement{.token = std::move(token), .original = std::move(original), .rule = "r"};
}

TEST(TokenStoreTest, ACallFindsOnlyItsOwnTokens) {
  auto store = VaultTokenStore::make();
  CallTokens first = store->open_call("key:alice");
  CallTokens second = store->open_call("key:alice");
  std::vector<Replacement> a{pair("<VAULT:r:00000001>", "one")};
  first.put(a);
  EXPECT_EQ(first.lookup("<VAULT:r:00000001>"), "one");
  EXPECT_EQ(second.lookup("<VAULT:r:00000001>"), std::nullopt) << "same principal, other call";
  EXPECT_EQ(store->calls(), 2u);
  EXPECT_EQ(store->tokens(), 1u);
}

// Both calls record the identical token, so a table shared per principal would lose it when the
// inner call ends.
TEST(TokenStoreTest, EndingOneCallLeavesTheOverlappingOneIntact) {
  auto store = VaultTokenStore::make();
  CallTokens kept = store->open_call("key:alice");
  std::vector<Replacement> same{pair("<VAULT:r:0000000a>", "v")};
  kept.put(same);
  {
    CallTokens ended = store->open_call("key:alice");
    ended.put(same);
  }
  EXPECT_EQ(kept.lookup("<VAULT:r:0000000a>"), "v");
  EXPECT_EQ(store->calls(), 1u);
}

TEST(TokenStoreTest, DestroyingTheHandleRemovesTheEntryWhateverHappened) {
  auto store = VaultTokenStore::make();
  {
    CallTokens call = store->open_call("p");
    std::vector<Replacement> r{pair("<VAULT:r:00000001>", "x")};
    call.put(r);
    EXPECT_EQ(store->tokens(), 1u);
  }
  EXPECT_EQ(store->calls(), 0u);
  EXPECT_EQ(store->tokens(), 0u);
}

TEST(TokenStoreTest, MovesKeepOneOwner) {
  auto store = VaultTokenStore::make();
  CallTokens a = store->open_call("p");
  std::vector<Replacement> r{pair("<VAULT:r:00000001>", "x")};
  a.put(r);
  CallTokens b = std::move(a);
  EXPECT_EQ(b.lookup("<VAULT:r:00000001>"), "x");
  // The moved-from handle has no store and so finds nothing, though the entry itself still exists
  // under b.
  EXPECT_EQ(a.lookup("<VAULT:r:00000001>"), std::nullopt);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.principal(), "p");
  CallTokens c = store->open_call("q");
  c = std::move(b);  // c's own entry goes; b's moves in
  // Two calls were open; assigning over c erased its first entry and left only the one that came
  // from a through b.
  EXPECT_EQ(store->calls(), 1u);
  EXPECT_EQ(c.lookup("<VAULT:r:00000001>"), "x");
  c.reset();
  EXPECT_EQ(store->calls(), 0u);
  EXPECT_EQ(c.lookup("<VAULT:r:00000001>"), std::nullopt);
}

TEST(TokenStoreTest, LaterPutOfATokenWinsAndLengthsAreTracked) {
  auto store = VaultTokenStore::make();
  CallTokens call = store->open_call("p");
  EXPECT_TRUE(call.empty());
  std::vector<Replacement> r{pair("<VAULT:r:00000001>", "first"), pair("<VAULT:r:00000001>", "second"),
                             pair("<VAULT:longer:00000002>", "z")};
  call.put(r);
  EXPECT_EQ(call.lookup("<VAULT:r:00000001>"), "second");
  // The lengths are 18 and 23 bytes, so the maximum must come from the last token in the list.
  EXPECT_EQ(call.longest_token(), std::string("<VAULT:longer:00000002>").size());
  EXPECT_FALSE(call.empty());
}

TEST(TokenStoreTest, ADefaultHandleRecordsAndFindsNothing) {
  CallTokens none;
  std::vector<Replacement> r{pair("<VAULT:r:00000001>", "x")};
  none.put(r);
  EXPECT_EQ(none.lookup("<VAULT:r:00000001>"), std::nullopt);
  EXPECT_TRUE(none.empty());
}

TEST(TokenStoreTest, TheStoreOutlivesNoHandleProblem) {
  // A handle keeps the store alive even when start-up's own reference goes.
  CallTokens call;
  {
    auto store = VaultTokenStore::make();
    // The temporary handle is moved into `call`, which then holds the only reference once the
    // local `store` goes out of scope.
    call = store->open_call("p");
  }
  std::vector<Replacement> r{pair("<VAULT:r:00000001>", "x")};
  call.put(r);
  EXPECT_EQ(call.lookup("<VAULT:r:00000001>"), "x");
}

TEST(TokenStoreTest, ConcurrentCallsStayApart) {
  auto store = VaultTokenStore::make();
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so the counts need
  // no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        CallTokens call = store->open_call("key:same");
        // Only ten different tokens occur, and all threads use them under one principal. Each
        // stores its own number as the original, so a value leaking between calls would show up as
        // another thread's number.
        std::string token = "<VAULT:r:0000000" + std::to_string(i % 10) + ">";
        std::vector<Replacement> r{pair(token, std::to_string(t))};
        call.put(r);
        if (call.lookup(token) != std::to_string(t)) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  // Joining first makes the failure counts safe to read and ensures that all 1600 handles are gone
  // before calls() is checked.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(store->calls(), 0u);
}

}  // namespace
}  // namespace zelm::vault

/*
 * Checks that a replaced value stays readable for those who hold it, and that readers racing a
 * writer get whole values.
 */
#include "net/runtime/swappable.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelm::runtime {
namespace {

TEST(Swappable, ReaderKeepsTheValueItLoaded) {
  Swappable<std::string> cell(std::string("old"));
  auto held = cell.load();
  cell.store(std::string("new"));
  EXPECT_EQ(*held, "old");
  EXPECT_EQ(*cell.load(), "new");
}

TEST(Swappable, ConcurrentReadersSeeWholeValues) {
  struct Pair {
    int a;
    int b;
  };
  Swappable<Pair> cell(Pair{0, 0});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto value = cell.load();
        // Every published pair has equal halves, from {0, 0} to {2000, 2000}, so a reader seeing 5
        // and 6 would have mixed two stores.
        if (value->a != value->b) torn.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) cell.store(Pair{i, i});
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.load()->a, 2000);
}

}  // namespace
}  // namespace zelm::runtime

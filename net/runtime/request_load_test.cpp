#include "net/runtime/request_load.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace zelm::runtime {
namespace {

// The count is the process's: requests made and ended on other threads
// count, and one may end on another thread than the one that made it.
TEST(RequestInProgressTest, CountsLiveRequestsOfEveryThread) {
  const int before = requests_in_progress();
  std::optional<RequestInProgress> first;
  first.emplace();
  {
    RequestInProgress second;
    EXPECT_EQ(requests_in_progress(), before + 2);
    int seen_elsewhere = -1;
    std::optional<RequestInProgress> made_elsewhere;
    std::thread other([&] {
      seen_elsewhere = requests_in_progress();
      made_elsewhere.emplace();
    });
    other.join();
    EXPECT_EQ(seen_elsewhere, before + 2);
    EXPECT_EQ(requests_in_progress(), before + 3);
    std::thread ender([&] { made_elsewhere.reset(); });
    ender.join();
    EXPECT_EQ(requests_in_progress(), before + 2);
  }
  EXPECT_EQ(requests_in_progress(), before + 1);
  first.reset();
  EXPECT_EQ(requests_in_progress(), before);
}

TEST(RequestInProgressTest, AMovedRequestIsCountedOnceAndReleasedOnce) {
  const int before = requests_in_progress();
  {
    std::vector<RequestInProgress> held;
    held.emplace_back();
    held.emplace_back();
    held.emplace_back();  // the vector grows: its elements move
    EXPECT_EQ(requests_in_progress(), before + 3);
    RequestInProgress taken = std::move(held.front());
    EXPECT_EQ(requests_in_progress(), before + 3);
    held.erase(held.begin());  // the moved-from one and a live one shift
    EXPECT_EQ(requests_in_progress(), before + 3);
    held.back() = std::move(taken);  // releases the one it replaces
    EXPECT_EQ(requests_in_progress(), before + 2);
  }
  EXPECT_EQ(requests_in_progress(), before);
}

}  // namespace
}  // namespace zelm::runtime

#include "net/runtime/thread_load.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace zelm::runtime {
namespace {

TEST(RequestInProgressTest, CountsLiveRequestsOfTheCallingThreadOnly) {
  const int before = requests_in_progress_here();
  std::optional<RequestInProgress> first;
  first.emplace();
  {
    RequestInProgress second;
    EXPECT_EQ(requests_in_progress_here(), before + 2);
    int seen_elsewhere = -1;
    std::thread other([&] { seen_elsewhere = requests_in_progress_here(); });
    other.join();
    EXPECT_EQ(seen_elsewhere, 0);
  }
  EXPECT_EQ(requests_in_progress_here(), before + 1);
  first.reset();
  EXPECT_EQ(requests_in_progress_here(), before);
}

TEST(RequestInProgressTest, AMovedRequestIsCountedOnceAndReleasedOnce) {
  const int before = requests_in_progress_here();
  {
    std::vector<RequestInProgress> held;
    held.emplace_back();
    held.emplace_back();
    held.emplace_back();  // the vector grows: its elements move
    EXPECT_EQ(requests_in_progress_here(), before + 3);
    RequestInProgress taken = std::move(held.front());
    EXPECT_EQ(requests_in_progress_here(), before + 3);
    held.erase(held.begin());  // the moved-from one and a live one shift
    EXPECT_EQ(requests_in_progress_here(), before + 3);
    held.back() = std::move(taken);  // releases the one it replaces
    EXPECT_EQ(requests_in_progress_here(), before + 2);
  }
  EXPECT_EQ(requests_in_progress_here(), before);
}

}  // namespace
}  // namespace zelm::runtime

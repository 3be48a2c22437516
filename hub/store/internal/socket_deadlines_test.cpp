#include "hub/store/internal/socket_deadlines.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelm::store::internal {
namespace {

using namespace std::chrono_literals;

// Both ends of a connected stream socket pair, closed at the end.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(SocketDeadlines, APassedDeadlineEndsABlockedReadAndIsReported) {
  Pair pair;
  SocketDeadlines deadlines;
  std::uint64_t ticket = deadlines.watch(pair.fds[0], SocketDeadlines::Clock::now() + 20ms);
  EXPECT_NE(ticket, 0u);
  char byte = 0;
  // Nothing is ever sent: only the cut ends this read.
  EXPECT_EQ(::recv(pair.fds[0], &byte, 1, 0), 0) << "the shut socket reads as closed";
  EXPECT_TRUE(deadlines.release(ticket));
  EXPECT_FALSE(deadlines.release(ticket)) << "a watch ends once";
  EXPECT_FALSE(deadlines.release(0));
}

TEST(SocketDeadlines, AReleasedWatchLeavesItsSocketAlone) {
  Pair kept;
  Pair cut;
  SocketDeadlines deadlines;
  std::uint64_t early = deadlines.watch(kept.fds[0], SocketDeadlines::Clock::now() + 1h);
  EXPECT_FALSE(deadlines.release(early));
  // Once the watch of another socket has been cut, the thread has been
  // past the released one's place: it was left alone.
  std::uint64_t other = deadlines.watch(cut.fds[0], SocketDeadlines::Clock::now());
  char byte = 0;
  EXPECT_EQ(::recv(cut.fds[0], &byte, 1, 0), 0);
  EXPECT_TRUE(deadlines.release(other));
  ASSERT_EQ(::send(kept.fds[1], "x", 1, 0), 1);
  EXPECT_EQ(::recv(kept.fds[0], &byte, 1, 0), 1) << "the released socket still carries data";
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace zelm::store::internal

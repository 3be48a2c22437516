// Crash safety: a child process appends as fast as it can and is killed
// with SIGKILL at random moments. After every kill the chain must verify
// from its first event, every event acknowledged to a caller must be stored
// with the content it was acknowledged for, every stored seal must verify,
// and appending must go on. The child's threads append at once: in odd
// rounds through inline commits, where one thread's commit stores the
// events the others queued meanwhile and acknowledges them on its own
// thread; one thread's events are deferred, stored with others' commits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "hub/audit/reads.h"
#include "hub/audit/startup.h"
#include "hub/audit/test_support.h"

extern char** environ;

namespace zelm::audit {
namespace {

constexpr const char* kDirEnv = "ZELM_AUDIT_CRASH_DIR";
constexpr const char* kFdEnv = "ZELM_AUDIT_CRASH_FD";
constexpr const char* kRoundEnv = "ZELM_AUDIT_CRASH_ROUND";
constexpr int kRounds = 12;
constexpr int kChildThreads = 8;
constexpr std::uint64_t kSealEvery = 64;

std::string store_path(const std::string& dir) { return dir + "/audit.redb"; }

// Odd rounds let appends that find the writer idle be stored inline.
AuditLogOptions child_options(bool inline_commit) {
  AuditLogOptions o;
  o.segment_max_records = kSealEvery;
  o.signing = testing::test_key();
  o.inline_commit = inline_commit;
  o.inline_sync_limit = std::chrono::nanoseconds::max();  // TMPDIR may be a disk
  return o;
}

std::shared_ptr<AuditLog> reopen(const std::string& path, bool inline_commit = false) {
  auto store = AuditStore::open(path);
  if (!store) return nullptr;
  auto verified = verify_chain(**store);
  if (!verified) return nullptr;
  ChainState state = verified->state;
  if (!read_segments_head(**store, state, nullptr, nullptr)) return nullptr;
  return AuditLog::start(std::move(*store), state, child_options(inline_commit));
}

// The child: appends until killed, writing "seq message\n" to the pipe
// after each acknowledgement (one write, below PIPE_BUF, so lines never mix).
TEST(CrashChild, Run) {
  const char* dir = std::getenv(kDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  int fd = std::atoi(std::getenv(kFdEnv));
  std::string round = std::getenv(kRoundEnv);
  auto log = reopen(store_path(dir), std::atoi(round.c_str()) % 2 == 1);
  if (!log) std::_Exit(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kChildThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0;; ++i) {
        std::string message = "r" + round + "-t" + std::to_string(t) + "-" + std::to_string(i);
        AppendResult seq;
        if (t == 0) {
          std::promise<AppendResult> done;
          log->append_deferred(testing::event(message), [&done](AppendResult r) { done.set_value(std::move(r)); });
          seq = done.get_future().get();
        } else {
          seq = log->append_wait(testing::event(message));
        }
        if (!seq) std::_Exit(4);
        std::string line = std::to_string(*seq) + " " + message + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(5);
      }
    });
  }
  for (auto& t : threads) t.join();
}

pid_t spawn_child(const std::string& dir, int fd, int round) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Set before fork: only async-signal-safe calls may follow it in the child.
  ::setenv(kDirEnv, dir.c_str(), 1);
  ::setenv(kFdEnv, std::to_string(fd).c_str(), 1);
  ::setenv(kRoundEnv, std::to_string(round).c_str(), 1);
  pid_t pid = ::fork();
  if (pid != 0) {
    ::unsetenv(kDirEnv);
    return pid;
  }
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
  const char* argv[] = {self.c_str(), "--gtest_filter=CrashChild.Run", nullptr};
  ::execve(self.c_str(), const_cast<char* const*>(argv), environ);
  std::_Exit(127);
}

// Reads acknowledgement lines until `deadline`, or until the pipe closes.
void read_acks(int fd, std::string& buffer, std::map<std::uint64_t, std::string>& acked,
               std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      std::size_t space = line.find(' ');
      acked[std::stoull(std::string(line.substr(0, space)))] = std::string(line.substr(space + 1));
    }
    buffer.erase(0, start);
  }
}

TEST(CrashTest, AcknowledgedEventsSurviveSigkill) {
  testing::ScratchDir dir;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> run_ms(30, 400);
  std::map<std::uint64_t, std::string> acked;
  std::uint64_t last_next_seq = 1;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int child_fd = ::fcntl(fds[1], F_DUPFD, 10);  // without CLOEXEC: inherited
    ::close(fds[1]);
    pid_t pid = spawn_child(dir.path(), child_fd, round);
    ASSERT_GT(pid, 0);
    ::close(child_fd);
    std::string buffer;
    // Wait for the first acknowledgement, then let it run a random while.
    std::size_t before = acked.size();
    auto start_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (acked.size() == before && std::chrono::steady_clock::now() < start_deadline) {
      read_acks(fds[0], buffer, acked, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    ASSERT_GT(acked.size(), before) << "child made no progress in round " << round;
    read_acks(fds[0], buffer, acked, std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    // Lines written before the kill are still in the pipe.
    read_acks(fds[0], buffer, acked, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ::close(fds[0]);

    auto store = AuditStore::open(store_path(dir.path()));
    ASSERT_TRUE(store) << store.error().one_line();
    // A kill during a sidecar write leaves its temporary; the restart
    // removes every one.
    remove_stale_sidecar_temporaries(store_path(dir.path()));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ASSERT_EQ(entry.path().filename().string().find(".seal.tmp-"), std::string::npos) << entry.path();
    }
    auto verified = verify_chain(**store);
    ASSERT_TRUE(verified) << "round " << round << ": " << verified.error().one_line();
    EXPECT_GE(verified->state.next_seq, last_next_seq);
    last_next_seq = verified->state.next_seq;
    auto reader = (*store)->begin_read("r");
    ASSERT_TRUE(reader);
    for (const auto& [seq, message] : acked) {
      auto bytes = reader->event(seq, "get");
      ASSERT_TRUE(bytes && *bytes) << "acknowledged seq " << seq << " missing after round " << round;
      auto e = decode_stored_event(**bytes);
      ASSERT_TRUE(e);
      ASSERT_EQ(e->fields.message, message) << seq;
    }
    auto segments = list_segments(**store);
    ASSERT_TRUE(segments);
    std::uint64_t prev_last = 0;
    for (const SealedSegment& s : *segments) {
      ASSERT_TRUE(verify_seal(s)) << s.segment_id;
      // A boundary event follows each segment; within one run it belongs to
      // no segment, after a restart the next segment starts at it.
      if (prev_last == 0) {
        ASSERT_EQ(s.first_seq, 1u);
      } else {
        ASSERT_TRUE(s.first_seq == prev_last + 1 || s.first_seq == prev_last + 2) << s.segment_id;
      }
      // A restart counts the boundary event into the open range, so a
      // range that was one short of full when the hub stopped seals one
      // event longer.
      std::uint64_t count = s.last_seq - s.first_seq + 1;
      ASSERT_TRUE(count == kSealEvery || (count == kSealEvery + 1 && s.first_seq == prev_last + 1))
          << s.segment_id << ": " << s.first_seq << ".." << s.last_seq << " after " << prev_last;
      prev_last = s.last_seq;
    }
  }
  // Appending goes on after the last kill.
  auto log = reopen(store_path(dir.path()));
  ASSERT_TRUE(log);
  auto seq = log->append_wait(testing::event("after"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, last_next_seq);
  EXPECT_GT(acked.size(), std::size_t{kRounds});
}

}  // namespace
}  // namespace zelm::audit

/*
 * Drives the store through real files in a scratch directory and checks names, contents and modes
 * on disk. Fixture ties a store to a clock set by hand, so stamps, ages and retry delays follow
 * from the test and not from real time. Failures are provoked through an opener that refuses, a
 * file size limit or a used-up set of names. The expected listings come from names_in(), the
 * contents from slurp() and gunzip().
 */
#include "hub/observability/logstore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hub/observability/logpull.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::logstore {
namespace {

namespace fsys = std::filesystem;
using store::testing::Scratch;

constexpr std::int64_t kNoonMs = 1'797'249'600'000;  // 2026-12-14T12:00:00Z

// A missing file reads as an empty string, so an empty result does not show that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stops at the end or at the first fault and returns what came out until then, so a damaged file
// shows up as a difference in content.
std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no set order. Expected lists must be in byte order, where
  // "zelm.log.old" comes before "zelm.logs.1".
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::string& path) {
  // Zeroed, so that a failed stat() gives mode 0 and not stray bits.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The store keeps a reference to clock, so a test declares its Fixture before its store. The
// fixture does not create dir itself; opening the store makes it when it is missing, so tests put
// their own files there after open().
struct Fixture {
  Scratch scratch;
  time::ManualClock clock;
  std::string dir = scratch.path("logs");
  std::string path = dir + "/zelm.log";

  Fixture() { clock.set_wall_ms(kNoonMs); }
  // Uses EXPECT and returns null on failure, because gtest's ASSERT macros need a function that
  // returns void.
  std::shared_ptr<LogStore> open(Limits limits) {
    auto store = LogStore::open(path, limits, clock);
    EXPECT_TRUE(store) << store.error().one_line();
    return store ? *store : nullptr;
  }
};

TEST(LogNames, FromThePath) {
  struct Case {
    std::string_view path, dir, base;
  };
  // A path ending in a slash has no final component and one with a byte that is not UTF-8 has no
  // usable one; both fall back to "zelm.log", the second keeping its directory.
  const Case cases[] = {
      {"/var/log/zelm/hub.log", "/var/log/zelm", "hub.log"},
      {"zelm.log", ".", "zelm.log"},
      {"/hub.log", "/", "hub.log"},
      {"logs/", ".", "zelm.log"},
      {"logs/\xff.log", "logs", "zelm.log"},
  };
  for (const Case& c : cases) {
    LogNames n = log_names(c.path);
    EXPECT_EQ(n.dir, c.dir) << c.path;
    EXPECT_EQ(n.base, c.base) << c.path;
    EXPECT_EQ(n.prefix, std::string(c.base) + ".");
  }
}

TEST(Stamps, WriteAndRead) {
  time::WallTime t = time::wall_from_ms(kNoonMs + 9 * 60'000 + 25'123);
  EXPECT_EQ(stamp(t), "20261214T120925");
  // The stamp dropped the 123 ms, so reading it back gives the whole second and not the instant
  // that went in.
  EXPECT_EQ(parse_stamp("20261214T120925"), time::wall_from_ms(kNoonMs + 9 * 60'000 + 25'000));
  // One fault each: month 13, 30 February, hour 24, a blank in place of the T, a digit too few,
  // and a plain word.
  for (std::string_view bad : {"20261314T120925", "20260230T000000", "20261214T240000", "20261214 120925",
                               "20261214T12092", "archive"}) {
    EXPECT_FALSE(parse_stamp(bad)) << bad;
  }
}

TEST(LogStore, RotatesBySizeWithCountersWithinOneSecond) {
  Fixture f;
  auto store = f.open(Limits{.max_file_bytes = 10, .max_total_bytes = 1 << 30, .max_age_seconds = 1000});
  // A line larger than the limit goes whole into an empty file.
  ASSERT_TRUE(store->write_line("0123456789abcdef\n"));
  ASSERT_TRUE(store->write_line("second\n"));
  ASSERT_TRUE(store->write_line("third\n"));
  EXPECT_EQ(names_in(f.dir), (std::vector<std::string>{"zelm.log", "zelm.log.20261214T120000",
                                                       "zelm.log.20261214T120000.1"}));
  EXPECT_EQ(slurp(f.dir + "/zelm.log.20261214T120000"), "0123456789abcdef\n");
  EXPECT_EQ(slurp(f.dir + "/zelm.log.20261214T120000.1"), "second\n");
  EXPECT_EQ(slurp(f.path), "third\n");
  EXPECT_EQ(mode_of(f.path), 0600u);
}

TEST(LogStore, MoreThanAThousandRotationsInOneSecondFail) {
  Fixture f;
  auto store = f.open(Limits{.max_file_bytes = 0, .max_total_bytes = 1 << 30, .max_age_seconds = 1000});
  // With a limit of 0 a write rotates whenever the file holds something. The first of these 1002
  // writes finds it empty; the other 1001 use up the plain stamp and the counters 1 to 1000.
  for (int i = 0; i <= 1001; ++i) ASSERT_TRUE(store->write_line("x\n")) << i;
  auto lost = store->write_line("lost\n");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), kTooManyRotations);
  // The rotation failed before its rename, so the live file still holds the line written last.
  EXPECT_EQ(slurp(f.path), "x\n");
  // A new second gives a new stamp and with it an unused set of names.
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(store->write_line("next second\n"));
}

TEST(LogStore, ARestartKeepsTheSizeAndAgeCountsFromTheOpening) {
  Fixture f;
  {
    auto store = f.open(Limits{.max_file_bytes = 1 << 20, .max_total_bytes = 1 << 30, .max_age_seconds = 60});
    ASSERT_TRUE(store->write_line("before\n"));
  }
  // The file already holds 7 bytes, which count against the new limit of 10.
  auto store = f.open(Limits{.max_file_bytes = 10, .max_total_bytes = 1 << 30, .max_age_seconds = 60});
  f.clock.advance(std::chrono::seconds(59));
  // 59 seconds since this opening are below 60, so the file stays.
  ASSERT_TRUE(store->rotate_if_old());
  EXPECT_EQ(names_in(f.dir).size(), 1u);
  ASSERT_TRUE(store->write_line("after\n"));  // 7 + 6 > 10: rotates first
  EXPECT_EQ(slurp(f.path), "after\n");
}

TEST(LogStore, AgeRotationSkipsEmptyFilesAndABackwardClock) {
  Fixture f;
  // At an age limit of 0 any file with content is old enough at once, so what holds a rotation
  // back below is the empty file and then the clock.
  auto store = f.open(Limits{.max_file_bytes = 1 << 20, .max_total_bytes = 1 << 30, .max_age_seconds = 0});
  ASSERT_TRUE(store->rotate_if_old());
  EXPECT_EQ(names_in(f.dir), (std::vector<std::string>{"zelm.log"}));
  ASSERT_TRUE(store->write_line("a\n"));
  f.clock.set_wall_ms(kNoonMs - 5000);
  ASSERT_TRUE(store->rotate_if_old());
  EXPECT_EQ(names_in(f.dir).size(), 1u);
  f.clock.set_wall_ms(kNoonMs + 1000);
  // One second past the opening the age counts again; the stamp is the time of the rotation, not
  // of the opening.
  ASSERT_TRUE(store->rotate_if_old());
  EXPECT_EQ(names_in(f.dir), (std::vector<std::string>{"zelm.log", "zelm.log.20261214T120001"}));
}

TEST(LogStore, AFailedReopenKeepsWritingToTheRenamedFile) {
  Fixture f;
  bool refuse = false;
  // Holds refuse by reference, so changing the flag later also reaches the copy of the opener
  // inside the store.
  FileOpener opener = [&](const std::string& path) -> Result<int> {
    if (refuse) return fail("open refused");
    return open_append(path);
  };
  auto opened = LogStore::open(f.path, Limits{.max_file_bytes = 4, .max_total_bytes = 1 << 30, .max_age_seconds = 1000},
                               f.clock, opener);
  ASSERT_TRUE(opened);
  auto store = *opened;
  // Exactly 4 bytes fill the limit without passing it; the next line makes 8 and forces the
  // rotation.
  ASSERT_TRUE(store->write_line("one\n"));
  refuse = true;
  EXPECT_TRUE(store->write_line("two\n"));  // rotated; the reopen failed, the line kept
  // The clock has not moved, so the open is not tried again. The size check is off while the
  // reopen is pending, or this line would call for another rotation.
  ASSERT_TRUE(store->write_line("three\n"));
  EXPECT_EQ(names_in(f.dir), (std::vector<std::string>{"zelm.log.20261214T120000"}));
  EXPECT_EQ(slurp(f.dir + "/zelm.log.20261214T120000"), "one\ntwo\nthree\n");
  // The open is retried at most once a second.
  refuse = false;
  // The opener would work by now, but less than a second has passed since the failure, so this
  // line still goes to the renamed file.
  ASSERT_TRUE(store->write_line("four\n"));
  EXPECT_FALSE(fsys::exists(f.path));
  f.clock.advance(std::chrono::seconds(1));
  // A full second has passed, so the retry runs before the write and this line is the first in the
  // new file.
  ASSERT_TRUE(store->write_line("five\n"));
  EXPECT_EQ(slurp(f.path), "five\n");
  EXPECT_EQ(slurp(f.dir + "/zelm.log.20261214T120000"), "one\ntwo\nthree\nfour\n");
}

// A file that takes only part of a line (a file size limit here, a full
// disk alike) keeps none of it, so the next line starts a line of its own.
TEST(LogStore, ALineTheFileTakesOnlyInPartIsCutOffAgain) {
  Fixture f;
  auto store = f.open(Limits{.max_file_bytes = 1 << 20, .max_total_bytes = 1 << 30, .max_age_seconds = 1000});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write_line("first\n"));
  // Runs in a child process, so the ignored signal and the lowered limit do not reach the other
  // tests; the exit code carries the verdict. SIGXFSZ would otherwise kill the child. After the 6
  // bytes of "first" the limit of 16 lets 10 more in, the next write fails, and the file is cut
  // back to 6.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool refused = !store->write_line("a line of forty bytes, cut at sixteen\n");
        limit.rlim_cur = unlimited;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool next = static_cast<bool>(store->write_line("next\n"));
        std::_Exit(refused && next && slurp(f.path) == "first\nnext\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogStore, SweepCompressesAndPrunesOldestFirst) {
  Fixture f;
  auto store = f.open(Limits{.max_file_bytes = 1 << 20, .max_total_bytes = 0, .max_age_seconds = 1000});
  std::ofstream(f.dir + "/zelm.log.old") << "{\"n\":1}\n";
  std::ofstream(f.dir + "/zelm.logs.1") << "ignored\n";
  std::ofstream(f.dir + "/zelm.log.20261214T110000.gz.tmp") << "half written";
  std::ofstream(f.dir + "/zelm.log.20261214T110000") << "{\"n\":2}\n";
  // "zelm.logs.1" lacks the prefix "zelm.log." and stays as it is. The half-written temporary file
  // is truncated, filled anew and renamed, so it is gone from the listing.
  ASSERT_TRUE(store->gzip_pending());
  EXPECT_EQ(names_in(f.dir), (std::vector<std::string>{"zelm.log", "zelm.log.20261214T110000.gz",
                                                       "zelm.log.old.gz", "zelm.logs.1"}));
  EXPECT_EQ(gunzip(f.dir + "/zelm.log.old.gz"), "{\"n\":1}\n");
  EXPECT_EQ(mode_of(f.dir + "/zelm.log.old.gz"), 0600u);
  // gzip's own reader sees one member without a file name.
  std::string raw = slurp(f.dir + "/zelm.log.old.gz");
  // The fixed part of a gzip header is 10 bytes long, and the byte at index 3 holds its flags.
  ASSERT_GE(raw.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(raw[3]) & 0x08, 0);  // FNAME not set

  auto now = fsys::file_time_type::clock::now();
  // Both files were compressed moments apart, so their times are set by hand to make the order
  // certain.
  fsys::last_write_time(f.dir + "/zelm.log.old.gz", now - std::chrono::hours(2));
  fsys::last_write_time(f.dir + "/zelm.log.20261214T110000.gz", now - std::chrono::hours(1));
  // The limit is exactly the newer file's size: both together are over it, and once the older is
  // gone the rest equals the limit and stays.
  auto bigger = f.open(Limits{.max_file_bytes = 1 << 20,
                              .max_total_bytes = fsys::file_size(f.dir + "/zelm.log.20261214T110000.gz"),
                              .max_age_seconds = 1000});
  ASSERT_TRUE(bigger->prune_by_total());
  EXPECT_EQ(names_in(f.dir), (std::vector<std::string>{"zelm.log", "zelm.log.20261214T110000.gz", "zelm.logs.1"}));
  // The first store's limit of 0 leaves no room for a compressed file. The live file does not
  // count toward the total and is kept.
  ASSERT_TRUE(store->prune_by_total());
  EXPECT_EQ(names_in(f.dir), (std::vector<std::string>{"zelm.log", "zelm.logs.1"}));
}

}  // namespace
}  // namespace zelm::logstore

/*
 * Tests the reading side of the log: level names and limits, the filter for single lines, the pull
 * over compressed and live files, and the tail of the live file. The file tests lay out a scratch
 * directory by hand, with line() for events, write_gz() for compressed files and Logs::put() for
 * plain ones. What comes back is mostly compared through messages(), which reduces each line to
 * its message text. No LogStore runs here, so the tests spell out the rotated file names
 * themselves.
 */
#include "hub/observability/logpull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/json/json.h"
#include "hub/store/testing/store_fixtures.h"

namespace zelm::logstore {
namespace {

using store::testing::Scratch;

// Builds one event without a line feed; callers add it. The texts are pasted in unescaped, so they
// must hold no quote, backslash or control character, or the result is not JSON.
std::string line(std::string_view ts, std::string_view level, std::string_view target, std::string_view msg) {
  // The message placeholder stands before the target one, so msg and target are passed in the
  // reverse of the parameter order. Doubled braces print as single ones.
  return fmt::format(R"({{"timestamp":"{}","level":"{}","fields":{{"message":"{}"}},"target":"{}"}})", ts, level,
                     msg, target);
}

void write_gz(const std::string& path, std::string_view content, bool truncate = false) {
  gzFile gz = gzopen(path.c_str(), "wb6");
  gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
  gzclose(gz);
  // A gzip member ends in 8 bytes of checksum and length, so cutting 12 also takes the last 4
  // bytes of compressed data, and the reader meets a fault instead of an end. gzclose() has to
  // come first, as it flushes the data and writes that trailer.
  if (truncate) std::filesystem::resize_file(path, std::filesystem::file_size(path) - 12);
}

std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto v = json::parse(l);
    const json::Value* value = v ? &*v : nullptr;
    auto text = value ? (*value)["fields"]["message"].if_string_view() : std::nullopt;
    // A line that does not parse or has no message text becomes "?", so the result keeps one entry
    // per line and an unwanted line shows up in a comparison.
    out.emplace_back(text ? *text : "?");
  }
  return out;
}

TEST(LogPull, Levels) {
  struct Case {
    std::string_view text;
    std::optional<int> level;
  };
  // No level is a result of its own, distinct from level 0: "fatal" and the empty text give none,
  // while "trace" gives 0.
  const Case cases[] = {{"trace", 0}, {"Debug", 1}, {"INFO", 2}, {"warn", 3}, {"warning", 3},
                        {"error", 4}, {"fatal", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_level(c.text), c.level) << c.text;
  // A limit out of range moves to the nearest bound instead of being refused: 0 becomes 1 and
  // 50000 becomes 10000.
  EXPECT_EQ(pull_limit(std::nullopt), 1000u);
  EXPECT_EQ(pull_limit(0), 1u);
  EXPECT_EQ(pull_limit(50000), 10000u);
}

TEST(LogPull, LineFilter) {
  std::string l = line("2026-12-14T13:09:25.123456Z", "WARN", "zelm_hub::admin", "m");
  // Dereferences the parsed time unchecked, so the literals below have to parse.
  auto at = [](std::string_view t) { return *time::parse_rfc3339(t); };
  struct Case {
    PullFilter f;
    std::string_view text;
    bool keep;
  };
  // Both time bounds are inclusive: the event at .123456 passes an equal since or until and fails
  // a since of .123457. A target matches as a prefix. A filter drops a line that lacks the member
  // it needs or holds it with the wrong type.
  const Case cases[] = {
      {{}, l, true},
      {{}, "not json", false},
      {{.since = at("2026-12-14T14:09:25.123456+01:00")}, l, true},  // the same instant
      {{.since = at("2026-12-14T13:09:25.123457Z")}, l, false},
      {{.until = at("2026-12-14T13:09:25.123456Z")}, l, true},
      {{.until = at("2026-12-14T13:09:25Z")}, l, false},
      {{.since = at("2000-01-01T00:00:00Z")}, R"({"level":"WARN"})", false},
      {{.min_level = 3}, l, true},
      {{.min_level = 4}, l, false},
      {{.target = "zelm_hub::adm"}, l, true},
      {{.target = "zelm_hub::admin::x"}, l, false},
      {{.target = "z"}, R"({"level":"WARN"})", false},
      // Members are compared as their decoded texts.
      {{.min_level = 3}, R"({"level":"\u0057ARN"})", true},
      {{.target = "zelm_hub::a"}, R"({"target":"zelm_hub\u003a:admin"})", true},
      {{.since = at("2026-12-14T13:09:25Z")}, R"({"timestamp":"2026-12-14T13:09:25\u005a"})", true},
      // A repeated key is not JSON the reader accepts, filter or none.
      {{}, R"({"level":"WARN","level":"INFO"})", false},
      {{.min_level = 2}, R"({"level":"WARN","level":"INFO"})", false},
      {{}, "[1]", true},
      {{.min_level = 0}, "[1]", false},
      {{.min_level = 3}, R"({"level":3})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(line_matches(c.text, c.f), c.keep) << c.text;
}

// scratch is declared first because the paths after it are initialised from it.
struct Logs {
  Scratch scratch;
  std::string dir = scratch.path("");
  std::string live = scratch.path("zelm.log");
  // The temporary stream is flushed and closed at the end of the statement, so a reader sees the
  // whole content. Putting a name again replaces the file.
  void put(std::string_view name, std::string_view content) { std::ofstream(scratch.path(name)) << content; }
};

TEST(LogPull, ReadsCompressedFilesInStampOrderThenTheLiveFile) {
  Logs logs;
  // Written before the file with the earlier stamp, so the expected order of a before b does not
  // follow from the order of creation.
  write_gz(logs.scratch.path("zelm.log.20261214T120000.1.gz"), line("2026-12-14T11:59:00Z", "INFO", "t", "b") + "\n");
  write_gz(logs.scratch.path("zelm.log.20261214T100000.gz"), line("2026-12-14T09:59:00Z", "INFO", "t", "a") + "\n");
  write_gz(logs.scratch.path("zelm.log.archive.gz"), line("2026-01-01T00:00:00Z", "INFO", "t", "archive") + "\n");
  // Truncated: the lines before the fault count, the pull goes on.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += line("2026-12-14T12:59:00Z", "DEBUG", "t", fmt::format("c{}", i)) + "\n";
  write_gz(logs.scratch.path("zelm.log.20261214T130000.gz"), many, true);
  logs.put("zelm.log.20261214T140000", line("2026-12-14T13:59:00Z", "INFO", "t", "not compressed yet") + "\n");
  // The live file mixes in what must not come back: text that is not JSON, an empty line and a
  // line of 2 MiB. Its first event ends in a carriage return and line feed, its last in nothing.
  logs.put("zelm.log", "not json\n" + line("2026-12-14T14:30:00Z", "ERROR", "t", "live") + "\r\n\n" +
                           std::string(2 * 1024 * 1024, 'x') + "\n" + line("2026-12-14T14:31:00Z", "INFO", "t", "end"));

  auto all = pull_lines(logs.live, PullFilter{.limit = 10000});
  ASSERT_TRUE(all) << all.error().one_line();
  std::vector<std::string> got = messages(*all);
  ASSERT_GT(got.size(), 10u);
  // A file the store did not name is not one of the log's.
  EXPECT_EQ(std::count(got.begin(), got.end(), "archive"), 0);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], "c0");
  // a, b, at most 2000 of the c lines, live and end make 2004 at the most.
  EXPECT_LT(got.size(), 2000u + 5);
  // messages() would give "?" for the long line between these two events, so finding them side by
  // side shows it was dropped.
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()), (std::vector<std::string>{"live", "end"}));
  // The line ends are removed, the lines otherwise kept as written.
  EXPECT_EQ(all->at(all->size() - 2), line("2026-12-14T14:30:00Z", "ERROR", "t", "live"));

  // `since` skips files stamped before it unopened, but never one without
  // a stamp; the limit stops the pull.
  auto since = pull_lines(logs.live, PullFilter{.since = *time::parse_rfc3339("2026-12-14T11:00:00Z"), .limit = 2});
  ASSERT_TRUE(since);
  // The file stamped 10:00 lies before since; b at 11:59 passes, and c0 fills the limit of 2.
  EXPECT_EQ(messages(*since), (std::vector<std::string>{"b", "c0"}));
  auto errors = pull_lines(logs.live, PullFilter{.min_level = 4});
  ASSERT_TRUE(errors);
  EXPECT_EQ(messages(*errors), (std::vector<std::string>{"live"}));
}

TEST(LogPull, KeepsLinesThatRunAcrossReadPieces) {
  Logs logs;
  // Reads go in pieces of tens of KiB: these lines cross piece ends, the
  // last one with its line feed alone at the start of a piece or not at all.
  std::string content;
  std::vector<std::string> want;
  for (std::size_t size : {100u * 1024u, 7u, 64u * 1024u - 3u, 300u * 1024u}) {
    // The size leads the message, so a failed comparison shows which line broke.
    std::string msg = fmt::format("{}-{}", size, std::string(size, 'm'));
    content += line("2026-12-14T12:00:00Z", "INFO", "t", msg) + "\n";
    want.push_back(msg);
  }
  write_gz(logs.scratch.path("zelm.log.20261214T120000.gz"), content);
  logs.put("zelm.log", content.substr(0, content.size() - 1));  // the last line without its line feed
  auto all = pull_lines(logs.live, PullFilter{.limit = 10000});
  ASSERT_TRUE(all) << all.error().one_line();
  // The compressed file and the live one hold the same lines, and the compressed one is read
  // first, so the wanted messages come twice.
  std::vector<std::string> twice = want;
  twice.insert(twice.end(), want.begin(), want.end());
  EXPECT_EQ(messages(*all), twice);
}

TEST(LogPull, AMissingDirectoryIsAnError) {
  Logs logs;
  EXPECT_FALSE(pull_lines(logs.scratch.path("gone/zelm.log"), PullFilter{}));
  // No live file is no error.
  auto none = pull_lines(logs.live, PullFilter{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LogTail, KeepsTheLastLinesThatAreJson) {
  Logs logs;
  std::string content;
  for (int i = 0; i < 500; ++i) content += fmt::format("{{\"n\":{}}}\r\n", i);
  content += "not json\n";
  content += std::string(3 * 1024 * 1024, '[') + "\n";  // too long to keep
  content += "\xff\xfe\n";
  content += "{\"n\":\"last\"}\n";
  logs.put("zelm.log", content);
  // 500 numbered lines and four more make 504, so the last 200 start at n 304: 196 numbered ones,
  // three that are dropped and the final one, 197 in all.
  auto lines = tail_lines(logs.live);
  ASSERT_TRUE(lines) << lines.error().one_line();
  // 200 lines read: the last four are not shown, so 196 remain.
  ASSERT_EQ(lines->size(), 197u);
  EXPECT_EQ(lines->front(), "{\"n\":304}");
  EXPECT_EQ(lines->at(195), "{\"n\":499}");
  EXPECT_EQ(lines->back(), "{\"n\":\"last\"}");

  logs.put("zelm.log", "");
  EXPECT_TRUE(tail_lines(logs.live)->empty());
  logs.put("zelm.log", "{\"a\":1}\n{\"b\":2}");
  EXPECT_EQ(*tail_lines(logs.live), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  // Unlike pull_lines(), the tail reports a missing live file as an error.
  EXPECT_FALSE(tail_lines(logs.scratch.path("absent.log")));
}

}  // namespace
}  // namespace zelm::logstore

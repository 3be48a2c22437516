/*
 * Checks the pure steps of the launcher: the refusal line, the synthesised passwd and group texts,
 * descriptor numbering and bubblewrap's argument list. No test opens a descriptor or starts a
 * process. The last two tests build their input with request_with, and the argument list test
 * feeds the output of assign_descriptor_numbers into build_bwrap_argv, so a change in numbering
 * shows up in both.
 */
#include "sandbox/launcher/launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelm::sbx::run::linux {
namespace {

TEST(RefusalJsonLine, EscapesQuoteBackslashAndControls) {
  struct Row {
    std::string why;
    std::string expected;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"plain", R"({"refused":"fdStaging","why":"plain"})" "\n", "nothing to escape"},
      {"a\"b", R"({"refused":"fdStaging","why":"a\"b"})" "\n", "double quote"},
      {"a\\b", R"({"refused":"fdStaging","why":"a\\b"})" "\n", "backslash"},
      {"a\tb", R"({"refused":"fdStaging","why":"a\u0009b"})" "\n", "tab as \\u0009"},
      {"a\nb\x1f", R"({"refused":"fdStaging","why":"a\u000ab\u001f"})" "\n", "lower-case hex"},
      {"h\xc3\xa9\x7f", "{\"refused\":\"fdStaging\",\"why\":\"h\xc3\xa9\x7f\"}\n", "non-ASCII and DEL copied"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refusal_json_line(Refusal{"fdStaging", row.why}), row.expected) << row.reason;
  }
}

// A second line for id 0 would repeat root's, so one line is expected. The given home "/h" is
// dropped in favour of the fixed /root.
TEST(Synthesise, RootOnlyForUidAndGidZero) {
  EXPECT_EQ(synthesise_passwd(0, 0, "root", "/h"), "root:x:0:0:root:/root:/usr/sbin/nologin\n");
  EXPECT_EQ(synthesise_group(0, "root"), "root:x:0:\n");
}

TEST(Synthesise, UserLineFollowsRootLine) {
  EXPECT_EQ(synthesise_passwd(1000, 100, "ann", "/home/a_b"),
            "root:x:0:0:root:/root:/usr/sbin/nologin\nann:x:1000:100:ann:/home/a_b:/bin/sh\n");
  EXPECT_EQ(synthesise_group(100, "users"), "root:x:0:\nusers:x:100:\n");
}

// The roots share the numbers 1 and 2 and get a path made from their name, which is enough because
// these tests never open them. In `args`, true marks a placeholder name and false literal text.
RunRequest request_with(std::vector<std::string> roots, std::vector<BwrapArg> args) {
  RunRequest request;
  request.status_path = "/s";
  for (auto& name : roots) request.roots.push_back(RunRoot{RootSpec{name, 1, 2, "/" + name}, RootKind::Dir});
  request.bwrap_args = std::move(args);
  request.exe = "/bin/sh";
  request.args = {"-c", "x"};
  return request;
}

// The arguments name init before passwd, yet passwd gets 7 and init 8. The group helper is not
// named, so it takes no number and leaves no gap.
TEST(DescriptorNumbers, RootsThenNamedHelpersInFixedOrder) {
  const auto request = request_with({"a", "b"}, {{false, "--ro-bind-fd"}, {true, "init"}, {false, "/i"},
                                                 {false, "--ro-bind-data"}, {true, "passwd"}, {false, "/p"}});
  const auto slots = assign_descriptor_numbers(request);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& slot : slots) got.emplace_back(slot.name, slot.number);
  const std::vector<std::pair<std::string, int>> expected = {{"status", 3}, {"stop", 4},   {"a", 5},
                                                             {"b", 6},      {"passwd", 7}, {"init", 8}};
  EXPECT_EQ(got, expected);
}

// Root "a" is the first after 3 and 4, so it becomes 5. The 4 in the tail is the stop channel.
TEST(BwrapArgv, PlaceholdersBecomeNumbersAndTailNamesTheShim) {
  const auto request = request_with({"a"}, {{false, "--bind-fd"}, {true, "a"}, {false, "/x"},
                                            {false, "--json-status-fd"}, {true, "status"}});
  const auto argv = build_bwrap_argv(request, "/usr/bin/bwrap", assign_descriptor_numbers(request));
  const std::vector<std::string> expected = {"/usr/bin/bwrap", "--bind-fd", "5", "/x", "--json-status-fd", "3", "--",
                                             "/run/quor/quor-init", "4", "--", "/bin/sh", "-c", "x"};
  EXPECT_EQ(argv, expected);
}

}  // namespace
}  // namespace zelm::sbx::run::linux

#include "hub/mcp/upstreams.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zelm::mcp {
namespace {

// Names an upstream sends are offered only when they are plain: a client
// shows them, logs them and sends them back.
TEST(UpstreamToolNames, OnlyPlainNamesAreOffered) {
  struct Case {
    std::string name;
    bool offered;
  } cases[] = {
      {"search", true},
      {"a.b-c_D9", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {std::string("nul\0x", 5), false},
      {"line\r\nInjected: 1", false},
      {"esc\x1b[31m", false},
      {"rtl\xe2\x80\xaegnp.exe", false},
      {"sp ace", false},
      {"slash/x", false},
      {"quote\"", false},
  };
  json::Array tools;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    json::Object tool;
    tool.emplace_back("name", c.name);
    tools.push_back(json::Value(std::move(tool)));
    EXPECT_EQ(valid_tool_name(c.name), c.offered) << c.name;
    if (c.offered) want.push_back("up." + c.name);
  }
  std::vector<std::string> got;
  for (const auto& t : upstream_tool_entries("up", tools)) got.push_back(t.name);
  EXPECT_EQ(got, want);
}

TEST(UpstreamToolNames, ACallersNameIsShownEscaped) {
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"search", "search"},
      {"line\r\nx", "\"line\\x0d\\x0ax\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"rtl\xe2\x80\xae", "\"rtl\\xe2\\x80\\xae\""},
      {"q\"b\\", "\"q\\x22b\\x5c\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_tool_name(c.name), c.shown) << c.name;
}

}  // namespace
}  // namespace zelm::mcp

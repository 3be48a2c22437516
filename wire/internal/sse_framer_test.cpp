#include "wire/internal/sse_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelm::wire::internal {
namespace {

std::vector<std::string> blocks_of(SseFramer& framer) {
  std::vector<std::string> out;
  while (auto block = framer.next_block()) out.emplace_back(*block);
  return out;
}

TEST(SseFramerTest, CutsBlocksAtBlankLines) {
  SseFramer framer;
  framer.append("data: a\n\ndata: b\nid: 1\n\ndata: c");
  EXPECT_EQ(blocks_of(framer), (std::vector<std::string>{"data: a", "data: b\nid: 1"}));
  EXPECT_EQ(framer.pending(), 7u);
  EXPECT_EQ(framer.take_tail(), "data: c");
  EXPECT_EQ(framer.pending(), 0u);
}

TEST(SseFramerTest, DropsEveryCarriageReturn) {
  SseFramer framer;
  framer.append("data: a\r\n\r\nda\rta: b\r\n\r\n");
  EXPECT_EQ(blocks_of(framer), (std::vector<std::string>{"data: a", "data: b"}));
}

TEST(SseFramerTest, FindsABlankLineSplitAcrossAppends) {
  SseFramer framer;
  framer.append("data: a\n");
  EXPECT_EQ(blocks_of(framer), std::vector<std::string>{});
  framer.compact();
  framer.append("\ndata: b\n");
  EXPECT_EQ(blocks_of(framer), std::vector<std::string>{"data: a"});
  framer.compact();
  framer.append("\r");  // dropped: no progress, and the search must not skip the "\n"
  framer.append("\n");
  EXPECT_EQ(blocks_of(framer), std::vector<std::string>{"data: b"});
}

TEST(SseFramerTest, ExtraLineFeedsGiveEmptyBlocks) {
  SseFramer framer;
  framer.append("data: a\n\n\n\ndata: b\n\n");
  EXPECT_EQ(blocks_of(framer), (std::vector<std::string>{"data: a", "", "data: b"}));
}

TEST(SseFramerTest, ClearDropsEverything) {
  SseFramer framer;
  framer.append("data: a\n\ndata: b");
  framer.clear();
  EXPECT_EQ(framer.pending(), 0u);
  EXPECT_FALSE(framer.next_block().has_value());
  EXPECT_EQ(framer.take_tail(), "");
}

struct PayloadCase {
  std::string block;
  std::optional<std::string> payload;
  const char* why;
};

TEST(SseFramerTest, BlockPayload) {
  const std::vector<PayloadCase> cases = {
      {"data: {}", "{}", "one leading space is dropped"},
      {"data:{}", "{}", "no space"},
      {"data:  x", " x", "only one space is dropped"},
      {"data:", "", "an empty data line is a data line"},
      {"event: message\ndata: {\"a\":\ndata: 1}", "{\"a\":\n1}", "data lines join with a line feed"},
      {"event: ping\nid: 4\n: comment", std::nullopt, "no data line"},
      {"dat", std::nullopt, "short line"},
      {"", std::nullopt, "empty block"},
      {"Data: x", std::nullopt, "field names are case-sensitive"},
      {"data: a\n\ndata: b", "a\nb", "blank lines inside a tail are ignored"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    auto payload = block_payload(c.block, scratch);
    EXPECT_EQ(payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt, c.payload)
        << c.why;
  }
}

}  // namespace
}  // namespace zelm::wire::internal

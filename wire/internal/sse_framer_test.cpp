/*
 * Runs the framer and block_payload on hand-made streams. Most tests append pieces, drain the
 * complete blocks with blocks_of and then look at what is left over; compact() runs between pieces
 * where the resumed search or the released head matters. The size bound is tested with a table of
 * piece sequences, the payload rules with a table of single blocks.
 */
#include "wire/internal/sse_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelm::wire::internal {
namespace {

// Drains the framer. Each view is copied into a string, since it dies with the next append(),
// compact() or clear(). An overflow also ends the loop, so a caller that cares must ask
// overflowed().
std::vector<std::string> blocks_of(SseFramer& framer) {
  std::vector<std::string> out;
  while (auto block = framer.next_block()) out.emplace_back(*block);
  return out;
}

TEST(SseFramerTest, CutsBlocksAtBlankLines) {
  SseFramer framer;
  framer.append("data: a\n\ndata: b\nid: 1\n\ndata: c");
  EXPECT_EQ(blocks_of(framer), (std::vector<std::string>{"data: a", "data: b\nid: 1"}));
  // The tail "data: c" is 7 bytes; the 24 bytes before it, blank lines included, count as
  // returned.
  EXPECT_EQ(framer.pending(), 7u);
  EXPECT_EQ(framer.take_tail(), "data: c");
  EXPECT_EQ(framer.pending(), 0u);
}

TEST(SseFramerTest, DropsEveryCarriageReturn) {
  SseFramer framer;
  // The return inside "da\rta" goes too: bytes are dropped wherever they stand, not only before a
  // line feed.
  framer.append("data: a\r\n\r\nda\rta: b\r\n\r\n");
  EXPECT_EQ(blocks_of(framer), (std::vector<std::string>{"data: a", "data: b"}));
}

TEST(SseFramerTest, FindsABlankLineSplitAcrossAppends) {
  SseFramer framer;
  framer.append("data: a\n");
  // The search has now reached the lone line feed at index 7. The next append completes the blank
  // line there, so the resume point must not lie beyond it.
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
  // Four line feeds are two blank lines: the first ends "data: a", the second ends a block of no
  // bytes.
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

// An event longer than the bound overflows the framer, which then holds
// nothing and takes nothing more; an event at the bound is a block.
TEST(SseFramerTest, AnEventLongerThanTheBoundOverflows) {
  struct Case {
    std::vector<std::string> appends;
    std::vector<std::string> blocks;  // before the overflow, if any
    bool overflowed;
    const char* why;
  };
  const std::string at(16, 'x');
  const std::string over(17, 'x');
  const Case cases[] = {
      {{at + "\n\n"}, {at}, false, "a block of exactly the bound"},
      {{at}, {}, false, "an unfinished tail of exactly the bound"},
      {{over + "\n\n"}, {}, true, "a whole block over the bound in one piece"},
      {{over}, {}, true, "an unfinished tail over the bound"},
      {{"data: a\n\n", over}, {"data: a"}, true, "blocks before the long event come out"},
      {{"0123456789", "0123456789"}, {}, true, "a tail that grows over the bound across pieces"},
      {{at + "\r\r\r\r\n\n"}, {at}, false, "carriage returns do not count"},
      {{"a\n\n" + at + "\n\nb"}, {"a", at}, false, "each block is held to the bound on its own"},
  };
  // Draining after each piece lets a block before a long event come out first. In the last row 22
  // bytes arrive at once under a bound of 16 without overflow, because the lengths measured are 1,
  // 16 and 1.
  for (const auto& c : cases) {
    SseFramer framer(16);
    std::vector<std::string> blocks;
    for (const auto& piece : c.appends) {
      framer.append(piece);
      for (auto& b : blocks_of(framer)) blocks.push_back(std::move(b));
      framer.compact();
    }
    EXPECT_EQ(blocks, c.blocks) << c.why;
    EXPECT_EQ(framer.overflowed(), c.overflowed) << c.why;
    if (c.overflowed) {
      EXPECT_EQ(framer.pending(), 0u) << c.why;
      framer.append("data: late\n\n");
      EXPECT_FALSE(framer.next_block().has_value()) << c.why << ": input after the overflow is dropped";
      EXPECT_EQ(framer.pending(), 0u) << c.why;
    }
  }
  SseFramer framer(16);
  framer.append(over);
  EXPECT_FALSE(framer.next_block().has_value());
  framer.clear();
  EXPECT_FALSE(framer.overflowed()) << "clear() starts afresh";
  EXPECT_EQ(SseFramer().max_event(), std::size_t{1} << 20);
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
    // The view may point into the block or into scratch, so it is compared as an owned copy; none
    // stays distinct from an empty payload.
    EXPECT_EQ(payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt, c.payload)
        << c.why;
  }
}

}  // namespace
}  // namespace zelm::wire::internal

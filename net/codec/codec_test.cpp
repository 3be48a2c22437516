/*
 * Checks the codecs through the whole-buffer helpers and through a Decoder fed by hand. The tests
 * loop over the codings in kAll, except the error-text test, which takes gzip alone. Valid coded
 * input comes from encode_all(), so decoding is checked against this library's own encoders.
 */
#include "net/codec/codec.h"

#include <gtest/gtest.h>

namespace zelm::codec {
namespace {

// A coding added to the enum has to be added here too, or the loops below skip it.
constexpr Coding kAll[] = {Coding::Zstd, Coding::Br, Coding::Gzip, Coding::Deflate};

std::string sample(std::size_t n) {
  std::string s;
  // The i / 13 term stretches the repeat from 26 letters to 169: i = 13 gives (91 + 1) % 26 = 14,
  // 'o', where i * 7 alone gives 'n'.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
  return s;
}

TEST(Codec, RoundTripsEveryCodingAtSeveralSizes) {
  for (Coding c : kAll) {
    for (std::size_t n : {0UL, 1UL, 4095UL, 4097UL, 300000UL}) {
      std::string in = sample(n);
      auto coded = encode_all(c, 3, in);
      ASSERT_TRUE(coded) << coding_name(c);
      auto back = decode_all(c, *coded);
      ASSERT_TRUE(back) << coding_name(c) << ": " << back.error().message();
      EXPECT_EQ(*back, in) << coding_name(c) << " n=" << n;
    }
  }
}

TEST(Codec, DecoderHandsOutBoundedPiecesAndStopsWhenTold) {
  std::string in(1 << 20, 'x');
  for (Coding c : kAll) {
    auto coded = encode_all(c, 6, in);
    ASSERT_TRUE(coded);
    auto decoder = make_decoder(c, 4096);
    ASSERT_TRUE(decoder);
    std::size_t seen = 0;
    int pieces = 0;
    auto r = (*decoder)->push(*coded, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), 4096U);
      seen += piece.size();
      // Refuses the third piece, far short of the 256 or more that 1 MiB needs.
      return ++pieces < 3;
    });
    // A refusal is a successful result holding false, not an error.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << coding_name(c);
    EXPECT_LE(seen, 3U * 4096U);
  }
}

TEST(Codec, FeedingByteByByteGivesTheSameOutput) {
  std::string in = sample(10000);
  for (Coding c : kAll) {
    auto coded = encode_all(c, 5, in);
    ASSERT_TRUE(coded);
    auto decoder = make_decoder(c, 100);
    ASSERT_TRUE(decoder);
    std::string out;
    for (char ch : *coded) {
      ASSERT_TRUE((*decoder)->push(std::string_view(&ch, 1), [&](std::string_view p) {
        out.append(p);
        return true;
      }));
    }
    EXPECT_TRUE((*decoder)->finish()) << coding_name(c);
    EXPECT_EQ(out, in) << coding_name(c);
  }
}

TEST(Codec, CorruptAndTruncatedInputAreErrors) {
  for (Coding c : kAll) {
    auto coded = encode_all(c, 3, sample(5000));
    ASSERT_TRUE(coded);
    EXPECT_FALSE(decode_all(c, coded->substr(0, coded->size() / 2))) << coding_name(c) << " truncated";
    EXPECT_FALSE(decode_all(c, "this is not coded data at all")) << coding_name(c) << " garbage";
  }
}

TEST(Codec, ErrorTextNamesTheCoding) {
  auto r = decode_all(Coding::Gzip, "nope");
  ASSERT_FALSE(r);
  // rfind() from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.error().message().rfind("corrupt gzip data: ", 0), 0U) << r.error().message();
}

}  // namespace
}  // namespace zelm::codec

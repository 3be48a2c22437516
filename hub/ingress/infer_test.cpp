#include "hub/ingress/infer.h"

#include <gtest/gtest.h>

#include "net/codec/codec.h"

namespace zelm::ingress {
namespace {

TEST(Infer, RunId) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> run;
    const char* why;
  } cases[] = {
      {std::nullopt, std::nullopt, "no header"},
      {"ab c/d;e", "abcde", "dropped characters, the scan goes on"},
      {"run-1.2:x_y", "run-1.2:x_y", "every kept character"},
      {std::string(300, 'a'), std::string(128, 'a'), "first 128 kept"},
      {"////", std::nullopt, "nothing remains"},
      {"abc\xc3\xa9", std::nullopt, "a byte above 0x7E: ignored entirely"},
      {"a\tb", "ab", "a tab is allowed and dropped"},
      {"a\x01" "b", std::nullopt, "a control byte"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (c.header) h.add("X-Run-Id", *c.header);
    EXPECT_EQ(run_id(h), c.run) << c.why;
  }
  net::Headers two;
  two.add("x-run-id", "first");
  two.add("x-run-id", "second");
  EXPECT_EQ(run_id(two), "first");
}

TEST(Infer, RequestOutcome) {
  using O = metrics::RequestOutcome;
  const std::pair<unsigned, O> rows[] = {{200, O::Ok},           {299, O::Ok},          {401, O::Unauthorized},
                                         {403, O::Forbidden},    {429, O::Throttled},   {413, O::ClientError},
                                         {400, O::ClientError},  {503, O::ServerError}, {502, O::ServerError},
                                         {101, O::ServerError},  {304, O::ServerError}};
  for (auto [status, outcome] : rows) EXPECT_EQ(request_outcome(status), outcome) << status;
}

TEST(Infer, WholeContentType) {
  EXPECT_EQ(whole_content_type(R"({"a":1})"), "application/json");
  EXPECT_EQ(whole_content_type(" \t\r\n\f[1]"), "application/json");
  EXPECT_EQ(whole_content_type("hello"), "application/octet-stream");
  EXPECT_EQ(whole_content_type(""), "application/octet-stream");
  EXPECT_EQ(whole_content_type("  \n"), "application/octet-stream");
  EXPECT_EQ(whole_content_type("\v{"), "application/octet-stream") << "vertical tab is not skipped";
}

TEST(Infer, CompressedHitsGetTheTypeOfTheirUncompressedBody) {
  const std::pair<std::string, std::string_view> rows[] = {
      {R"({"choices":[]})", "application/json"},
      {std::string(3 * kSniffPiece, ' ') + "[1]", "application/json"},  // the type is past the first piece
      {"plain words", "application/octet-stream"},
      {"", "application/octet-stream"},
      {std::string(2 * kSniffPiece, '\n'), "application/octet-stream"},
  };
  for (const auto& [body, type] : rows) {
    auto coded = codec::encode_all(codec::Coding::Zstd, 3, body);
    ASSERT_TRUE(coded);
    EXPECT_EQ(compressed_content_type(*coded), type) << body.size();
    EXPECT_EQ(whole_content_type(body), type) << "the same type as the body served inflated";
  }
  EXPECT_EQ(compressed_content_type("not a zstd frame"), "application/octet-stream");
}

}  // namespace
}  // namespace zelm::ingress

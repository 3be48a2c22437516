#include "hub/audit/async_append.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/audit/reads.h"
#include "hub/audit/test_support.h"

namespace zelm::audit {
namespace {

namespace asio = boost::asio;

TEST(AsyncAppendTest, CoroutinesAwaitTheirSeq) {
  testing::ScratchDir dir;
  auto store = AuditStore::open(dir.file("audit.redb"));
  ASSERT_TRUE(store);
  auto log = AuditLog::start(std::move(*store), ChainState{}, {});
  asio::io_context io;
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          AppendResult r = co_await async_append(*log, testing::event("e"));
          if (r) seqs.push_back(*r);
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AppendResult r = co_await append_admin_mutation(*log, "key:root", "admin.keys.create.attempt", "{}");
        EXPECT_TRUE(r);
        co_await append_auth_failure(*log, "admin.metrics", std::nullopt);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seqs.size(), 16u);
  EXPECT_EQ(highest_seq(*log), 18u);
  auto rows = read_range(*log, 1, 18, 100);
  ASSERT_EQ(rows->size(), 18u);
  EXPECT_NE(rows->at(17).find("\"message\":\"auth rejected at admin.metrics\""), std::string::npos);
}

}  // namespace
}  // namespace zelm::audit

#include "net/server/h2_memory.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zelm::net {
namespace {

// A server session over `memory` that has read a client's preface and
// SETTINGS and sent all it had to send: an idle connection's session.
nghttp2_session* idle_session(H2SessionMemory& memory) {
  nghttp2_session_callbacks* callbacks = nullptr;
  EXPECT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session* session = nullptr;
  EXPECT_EQ(nghttp2_session_server_new3(&session, callbacks, nullptr, nullptr, memory.mem()), 0);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 64 * 1024}};
  EXPECT_EQ(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2), 0);
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  const std::string_view preface(kPreface, sizeof(kPreface) - 1);
  EXPECT_EQ(nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(preface.data()), preface.size()),
            static_cast<ssize_t>(preface.size()));
  const std::uint8_t* data = nullptr;
  std::size_t sent = 0;
  for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) sent += static_cast<std::size_t>(n);
  EXPECT_GT(sent, 0u) << "the server's SETTINGS and its ACK";
  return session;
}

// The protocol library's output buffer alone is about 16 KiB, and the whole
// of a session from the heap about 25 KiB; an idle one holds a few pages.
TEST(H2SessionMemory, AnIdleSessionHoldsOnlyWhatItWrote) {
  H2SessionMemory memory;
  nghttp2_session* session = idle_session(memory);
  EXPECT_GE(memory.mapped_blocks(), 1u) << "the output buffer is mapped";
  EXPECT_LE(memory.resident_bytes(), 14u * 1024) << memory.resident_bytes() << " bytes";
  nghttp2_session_del(session);
  EXPECT_EQ(memory.mapped_blocks(), 0u);
  EXPECT_EQ(memory.resident_bytes(), 0u);
}

// The allocator's contract, on both sides of the mapping threshold.
TEST(H2SessionMemory, BlocksKeepTheirContentsAcrossResizes) {
  constexpr std::size_t kBig = H2SessionMemory::kMappedFrom;
  struct Case {
    const char* name;
    std::size_t from;
    std::size_t to;
  };
  const std::vector<Case> cases = {
      {"heap to heap", 100, 1000},      {"heap to mapped", 1000, kBig + 10}, {"mapped to mapped", kBig, 4 * kBig},
      {"mapped to heap", kBig * 2, 64}, {"mapped, shrunk", 3 * kBig, kBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2SessionMemory memory;
    nghttp2_mem* mem = memory.mem();
    auto* block = static_cast<unsigned char*>(mem->realloc(nullptr, c.from, mem->mem_user_data));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < c.from; ++i) block[i] = static_cast<unsigned char>(i * 7);
    auto* moved = static_cast<unsigned char*>(mem->realloc(block, c.to, mem->mem_user_data));
    ASSERT_NE(moved, nullptr);
    for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7)) << i;
    EXPECT_EQ(memory.mapped_blocks(), c.to >= kBig ? 1u : 0u);
    mem->free(moved, mem->mem_user_data);
    EXPECT_EQ(memory.mapped_blocks(), 0u);
    EXPECT_EQ(memory.resident_bytes(), 0u);
  }
  H2SessionMemory memory;
  nghttp2_mem* mem = memory.mem();
  for (std::size_t size : {std::size_t{48}, kBig * 2}) {
    auto* zeroed = static_cast<unsigned char*>(mem->calloc(size, 1, mem->mem_user_data));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(zeroed, zeroed + size), std::vector<unsigned char>(size, 0)) << size;
    mem->free(zeroed, mem->mem_user_data);
  }
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->mem_user_data), nullptr) << "an overflowing count";
  mem->free(nullptr, mem->mem_user_data);
  // What a session leaves mapped goes with the allocator.
  (void)mem->malloc(kBig, mem->mem_user_data);
  EXPECT_EQ(memory.mapped_blocks(), 1u);
}

}  // namespace
}  // namespace zelm::net

// Feeds raw bytes to a live listener on loopback, as HTTP/1.1 or, when the
// first byte is odd, as HTTP/2 frames after the connection preface. The
// listener must answer or close, never crash, and keep serving.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/server/test_support.h"

namespace {

zelm::net::testing::LoopbackServer& server() {
  static auto* s = [] {
    zelm::net::ServerOptions o;
    o.header_timeout = std::chrono::milliseconds(500);
    o.idle_timeout = std::chrono::milliseconds(500);
    o.body_timeout = std::chrono::milliseconds(500);
    return new zelm::net::testing::LoopbackServer(zelm::net::testing::echo_service(), o);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0) bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + bytes;
  (void)server().exchange(bytes);
  return 0;
}

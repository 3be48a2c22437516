// Feeds arbitrary bytes to the answer parser in pieces whose sizes the
// first byte picks, then the close. No input may crash, hang, take more
// bytes than given, or pass the body bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/client/response_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 64;
  bool head_request = (data[0] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  zelm::net::http1::ResponseParser parser;
  parser.reset(4096, 65536, head_request, true);
  std::string body;
  while (!rest.empty() && !parser.done() && !parser.failed()) {
    std::string_view part = rest.substr(0, step);
    std::size_t used = parser.feed(part, body);
    if (used > part.size()) __builtin_trap();
    if (used < part.size() && !parser.done() && !parser.failed()) __builtin_trap();
    rest.remove_prefix(part.size());
  }
  parser.finish();
  if (body.size() > 65536) __builtin_trap();
  return 0;
}

// Feeds arbitrary bytes to every decoder in small pieces; the first byte
// picks the coding. No input may crash, hang or hand out an oversize piece.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto coding = static_cast<zelm::codec::Coding>(data[0] % 4);
  auto decoder = zelm::codec::make_decoder(coding, 4096);
  if (!decoder) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t total = 0;
  auto sink = [&total](std::string_view piece) {
    if (piece.size() > 4096) __builtin_trap();
    total += piece.size();
    return total < (std::size_t{16} << 20);  // a bomb stops here, as under the guard
  };
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, 1 + rest.size() / 3);
    rest.remove_prefix(part.size());
    auto pushed = (*decoder)->push(part, sink);
    if (!pushed || !*pushed) return 0;
  }
  (void)(*decoder)->finish();
  return 0;
}

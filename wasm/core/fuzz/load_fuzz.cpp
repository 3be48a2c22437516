// Fuzz entry: the binary decoder and validator take any bytes.
#include <cstddef>
#include <cstdint>

#include "wasm/core/module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto module = zelm::wasm::load_module({data, size});
  (void)module;
  return 0;
}

// Fuzz entry: the component decoder and validator take any bytes; what
// loads is instantiated with no host imports (which must fail cleanly or
// succeed), in a store with small bounds.
#include <cstddef>
#include <cstdint>

#include "wasm/component/component.h"
#include "wasm/component/instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelm::wasm;
  auto c = component::load_component({data, size});
  if (!c) return 0;
  StoreLimits limits;
  limits.max_memory_pages = 256;
  Store store(limits);
  store.set_fuel(100000);
  component::Linker linker;
  auto inst = component::instantiate(store, **c, linker);
  (void)inst;
  return 0;
}

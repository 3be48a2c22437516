// The compiled tier is absent on this build: every function is interpreted.
#include "wasm/core/internal/jit.h"

namespace zelm::wasm::internal {

std::string_view jit_trap_text(JitStatus) { return {}; }
JitModule::~JitModule() = default;
std::size_t JitModule::compiled_count() const { return 0; }
bool jit_native_stack_allows(std::uint32_t) { return false; }
JitStatus JitModule::run(JitCtx&, std::uint64_t*, const void*) const { return JitStatus::Unreachable; }
std::unique_ptr<JitModule> jit_compile(const ModuleData&, std::span<const std::uint8_t>,
                                       std::span<const std::pair<std::uint32_t, std::uint32_t>>) {
  return nullptr;
}

}  // namespace zelm::wasm::internal

// wasm/core/internal/thread.h: the heap-held state of one resumable call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wasm/core/internal/jit.h"
#include "wasm/core/runtime.h"

namespace zelm::wasm::internal {

// Slots every frame reserves beyond its needs, so that the call path can
// clear the first locals with plain stores.
inline constexpr std::uint32_t kLocalSlack = 4;

struct Frame {
  const std::uint32_t* pc;  // where the caller continues
  std::uint64_t* fp;        // the caller's frame base
  Instance* inst;           // the caller's instance
};

struct Thread {
  Store* store = nullptr;
  Func* entry = nullptr;
  std::vector<Value> args;
  CallState state = CallState::Ready;
  std::string trap;
  std::vector<Value> results;

  // Saved registers while suspended.
  std::unique_ptr<std::uint64_t[]> stack;
  std::size_t capacity = 0;
  std::unique_ptr<Frame[]> frames;  // frames[0..depth) are in use
  std::size_t frame_capacity = 0;
  std::size_t depth = 0;
  const std::uint32_t* pc = nullptr;
  std::uint64_t* sp = nullptr;
  std::uint64_t* fp = nullptr;
  Instance* inst = nullptr;
  Func* suspended = nullptr;

  std::vector<Value> host_args;
  std::vector<Value> host_results;

  // Makes room for `needed` more slots above the first `used`, moving the
  // stack and rebasing the saved frames; the caller rebases its own
  // pointers from offsets (passing them by reference would keep the
  // interpreter's registers in memory). False past the store's limit.
  bool grow_stack(std::size_t used, std::size_t needed);
  // Doubles the frame array (the call-depth limit bounds it).
  void grow_frames();
};

struct Interp {
  static CallState start(Thread& t);
  static CallState resume(Thread& t, std::span<const Value> results);
  static CallState execute(Thread& t);
  static bool call_host(Thread& t, Func& f, std::span<const Value> args, Instance* caller);
  static JitCtx jit_ctx(Thread& t, const Func& f, std::int64_t fuel, std::size_t depth);
};

}  // namespace zelm::wasm::internal

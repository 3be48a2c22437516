// wasm/wasi/wasi.h: the restricted WASI 0.2.6 world the hub gives its
// components.
//
// `add_to_linker` defines, in a component Linker, every function and
// resource of the interfaces a WASI 0.2.6 command world imports from
// wasi:io, wasi:clocks, wasi:random and wasi:cli, over one `Context`:
//
//   - io/error, io/poll, io/streams with every method;
//   - clocks/wall-clock, clocks/monotonic-clock (subscriptions are
//     pollables that become ready at their instant);
//   - random/random, random/insecure, random/insecure-seed;
//   - cli/environment (the context's pairs; no arguments, no working
//     directory), cli/exit (ends the call like a trap; the status is kept),
//     cli/stdin (an empty, closed stream), cli/stdout and cli/stderr (accept
//     and discard), the terminal interfaces (no terminals).
//
// Waiting never blocks a thread: `poll`, `pollable.block` on a clock that
// is not yet due answer pending (the guest's ComponentCall suspends). The
// driver then asks `Context::wake_at()` for the instant to wait for and
// hands `Context::wake()`'s values to ComponentCall::resume.
//
// Bounds: a context holds at most kMaxResources live host resources (a guest
// asking for more traps), a poll takes at most kMaxPollables pollables, and
// one random request gives at most kMaxRandomBytes bytes (more traps).
//
// Threads: a Context belongs to one store and is used by one thread at a
// time (the thread running or resuming its calls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wasm/component/instance.h"

namespace zelm::wasm::wasi {

inline constexpr std::size_t kMaxResources = 65536;
inline constexpr std::size_t kMaxPollables = 65536;
inline constexpr std::uint64_t kMaxRandomBytes = 1 << 20;
// What check-write grants on the discarding output streams.
inline constexpr std::uint64_t kWriteBudget = 65536;

struct Options {
  // The environment the guest sees, in order.
  std::vector<std::pair<std::string, std::string>> environment;
  // Clocks, replaceable for tests: monotonic nanoseconds, and wall time as
  // (seconds, nanoseconds) since the Unix epoch.
  std::function<std::uint64_t()> monotonic_now;
  std::function<std::pair<std::uint64_t, std::uint32_t>()> wall_now;
};

class Context {
 public:
  explicit Context(Options options);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // When a call is suspended in poll or block: the monotonic instant at
  // which it can go on.
  [[nodiscard]] std::optional<std::uint64_t> wake_at() const;
  // The results for ComponentCall::resume once the clock has reached
  // wake_at() (checked against the clock now; an early call answers the
  // pollables ready so far, or nothing ready yet: then resume later).
  [[nodiscard]] std::optional<std::vector<component::Val>> wake();

  // The status a guest passed to cli/exit (0 for ok, 1 for err).
  [[nodiscard]] std::optional<int> exit_status() const;
  // Live host resources (for tests and leak checks).
  [[nodiscard]] std::size_t live_resources() const;

  struct State;

 private:
  friend void add_to_linker(component::Linker&, const std::shared_ptr<Context>&);
  std::shared_ptr<State> state_;
};

// The trap text of cli/exit.
[[nodiscard]] std::string exit_trap_text(int status);

// Defines the interfaces listed above at version 0.2.6 (older 0.2.x imports
// link through the linker's semver matching).
void add_to_linker(component::Linker& linker, const std::shared_ptr<Context>& context);

}  // namespace zelm::wasm::wasi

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
// Waiting never blocks a thread: `poll`, `pollable.block` and the blocking
// stream reads answer pending when nothing is ready (the guest's
// ComponentCall suspends). The driver then waits until the clock reaches
// `Context::wake_at()` or `Options::notify` is called (a wasi:http answer
// came, from another thread), and hands `Context::wake()`'s values to
// ComponentCall::resume. `run_blocking` is such a driver for threads that
// may block (tests, benchmarks, a blocking pool).
//
// Bounds: a context holds at most kMaxResources live host resources (a guest
// asking for more traps), a poll takes at most kMaxPollables pollables, and
// one random request gives at most kMaxRandomBytes bytes (more traps).
//
// Threads: a Context belongs to one store and is used by one thread at a
// time (the thread running or resuming its calls). A shared linker (below)
// holds no context and may serve many stores at once.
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
// The most one stream read or skip answers.
inline constexpr std::uint64_t kMaxReadBytes = 1 << 20;

struct Options {
  // The environment the guest sees, in order.
  std::vector<std::pair<std::string, std::string>> environment;
  // Clocks, replaceable for tests: monotonic nanoseconds, and wall time as
  // (seconds, nanoseconds) since the Unix epoch.
  std::function<std::uint64_t()> monotonic_now;
  std::function<std::pair<std::uint64_t, std::uint32_t>()> wall_now;
  // Called from any thread when something a suspended call may wait for
  // has happened (see wake()). May be empty.
  std::function<void()> notify;
};

class Context {
 public:
  explicit Context(Options options);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True while a call is suspended in one of this context's functions.
  [[nodiscard]] bool suspended() const;
  // When a call is suspended: the earliest monotonic instant of the clocks
  // it waits on (0 when something is ready already); nullopt when it waits
  // on events only (then only notify says when to look again).
  [[nodiscard]] std::optional<std::uint64_t> wake_at() const;
  // The results for ComponentCall::resume once what the call waits for is
  // ready (checked now: the pollables ready so far, the bytes come so far;
  // nullopt while nothing is, or when no call is suspended).
  [[nodiscard]] std::optional<std::vector<component::Val>> wake();

  // The status a guest passed to cli/exit (0 for ok, 1 for err).
  [[nodiscard]] std::optional<int> exit_status() const;
  // Live host resources (for tests and leak checks).
  [[nodiscard]] std::size_t live_resources() const;

  struct State;
  // For the interfaces of wasm/wasi only (state.h).
  [[nodiscard]] const std::shared_ptr<State>& internal_state() const { return state_; }

 private:
  friend void add_to_linker(component::Linker&, const std::shared_ptr<Context>&);
  friend component::ComponentCall::State run_blocking(component::ComponentCall&, Context&);
  std::shared_ptr<State> state_;
};

// Runs `call` (started or suspended) until it is done or trapped, blocking
// this thread while it waits on this context: never on an io thread. Clock
// instants are waited for in real time (a test clock must follow it). A
// call suspended by a host function of another kind is resumed with a trap.
component::ComponentCall::State run_blocking(component::ComponentCall& call, Context& context);

// The trap text of cli/exit.
[[nodiscard]] std::string exit_trap_text(int status);

// Defines the interfaces listed above at version 0.2.6 (older 0.2.x imports
// link through the linker's semver matching), over `context`: a linker for
// that one context.
void add_to_linker(component::Linker& linker, const std::shared_ptr<Context>& context);

// The same interfaces for a linker built once and shared by any number of
// stores, on any threads: each call uses the context bound to the store it
// runs in. Per call: a new store, a new Context, bind_to_store(store,
// context), then instantiate with the shared linker. A call in a store
// without a context traps. A context is used either with a linker of its
// own or bound to one store, never both.
void add_to_linker(component::Linker& linker);
void bind_to_store(wasm::Store& store, const std::shared_ptr<Context>& context);

}  // namespace zelm::wasm::wasi

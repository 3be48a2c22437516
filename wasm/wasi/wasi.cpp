// The restricted WASI 0.2.6 host interfaces (see wasi.h).
#include "wasm/wasi/wasi.h"

#include <sys/random.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "wasm/component/wit.h"
#include "wasm/wasi/state.h"

namespace zelm::wasm::wasi {

using component::HostAnswer;
using component::HostFunc;
using component::Linker;
using component::ResourceType;
using component::Val;
using component::WitScope;

namespace {

// These strings are the keys under which define_wasi files both functions and resource types in
// the linker. A function and the resource types its interface exports must go under the same
// string.
constexpr const char* kError = "wasi:io/error@0.2.6";
constexpr const char* kPoll = "wasi:io/poll@0.2.6";
constexpr const char* kStreams = "wasi:io/streams@0.2.6";
constexpr const char* kWall = "wasi:clocks/wall-clock@0.2.6";
constexpr const char* kMono = "wasi:clocks/monotonic-clock@0.2.6";
constexpr const char* kRandom = "wasi:random/random@0.2.6";
constexpr const char* kInsecure = "wasi:random/insecure@0.2.6";
constexpr const char* kSeed = "wasi:random/insecure-seed@0.2.6";
constexpr const char* kEnv = "wasi:cli/environment@0.2.6";
constexpr const char* kExit = "wasi:cli/exit@0.2.6";
constexpr const char* kStdin = "wasi:cli/stdin@0.2.6";
constexpr const char* kStdout = "wasi:cli/stdout@0.2.6";
constexpr const char* kStderr = "wasi:cli/stderr@0.2.6";
constexpr const char* kTermIn = "wasi:cli/terminal-input@0.2.6";
constexpr const char* kTermOut = "wasi:cli/terminal-output@0.2.6";

using Result = std::expected<std::vector<Val>, std::string>;

// Wraps the single value most functions answer. A function without a result answers an empty
// vector instead, as pollable.block does.
Result one(Val v) { return std::vector<Val>{std::move(v)}; }
// The unexpected side of a Result ends the guest's call. A failure the guest should be able to
// handle is an ordinary answer built with Val::err instead.
Result trap(std::string text) { return std::unexpected(std::move(text)); }

// The WIT texts in this file are fixed: one that does not parse is a fault
// of this file, found by its tests, never a run-time condition.
template <class T>
T must(std::expected<T, std::string> v) {
  // This is a plain test and not an assert, so a bad text stops the process in release builds too,
  // before a half-defined linker can be used.
  if (!v) {
    std::fprintf(stderr, "wasm/wasi: built-in WIT text: %s\n", v.error().c_str());
    std::abort();
  }
  return std::move(*v);
}
// Overload for WitScope::define, which has no value to hand back on success.
void must(std::expected<void, std::string> v) {
  if (!v) {
    std::fprintf(stderr, "wasm/wasi: built-in WIT text: %s\n", v.error().c_str());
    std::abort();
  }
}

// What bind_to_store() files a context's state under in its store.
constexpr char kBoundKey = 0;

// stream-error: case 1 is `closed`.
Val closed() { return Val::err(Val::variant(1)); }

}  // namespace


namespace {

// Default for Options::monotonic_now. The steady clock's epoch is arbitrary, so only differences
// mean something; pollable deadlines are kept on the same scale as this value.
std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
// Default for Options::wall_now: whole seconds since the system clock's epoch and the nanoseconds
// within the second.
std::pair<std::uint64_t, std::uint32_t> system_time() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before the epoch gives a negative count, which the casts below would mangle: -1 ns
  // would become 0 seconds and 4294967295 nanoseconds. It is answered as the epoch itself.
  if (ns < 0) return {0, 0};
  // For example 1,500,000,000 ns becomes {1, 500000000}; the remainder stays below one billion and
  // so fits 32 bits.
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}
std::string secure_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked, or answer -1 when a signal interrupts it. Only a
  // positive count moves `got` on, so in either case the loop asks again for just the part still
  // missing. With n == 0 it is not called at all.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  return out;
}
std::uint64_t secure_u64() {
  std::string b = secure_bytes(8);
  std::uint64_t v = 0;
  // The first byte ends up highest: 01 02 03 ... gives 0x010203.... The loop variable must be
  // unsigned, since a negative char would be sign-extended and overwrite the bytes already
  // gathered above it.
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

// Order matters here: the options move into the state first, the missing clocks are filled in
// next, and the resource types come last because they need the finished release function.
Context::Context(Options options) : state_(std::make_shared<State>()) {
  state_->opt = std::move(options);
  // State::now() calls this function without testing it, and calling an empty std::function
  // throws, so the default must be in place before any use.
  if (!state_->opt.monotonic_now) state_->opt.monotonic_now = steady_ns;
  if (!state_->opt.wall_now) state_->opt.wall_now = system_time;
  // Read from the state because `options` has been moved from above.
  state_->notifier = std::make_shared<Notifier>(state_->opt.notify);
  // Only the seed comes from the system; the numbers after it come from the Mersenne Twister,
  // whose output can be predicted from earlier output. get-random-bytes and get-random-u64 do not
  // use it.
  state_->insecure.seed(secure_u64());
  // Drawn once, so insecure-seed answers the same pair however often this context's guest asks.
  state_->seed = {secure_u64(), secure_u64()};
  State* s = state_.get();
  // A handle may be dropped after the context is gone (instance teardown).
  s->dtor = [weak = std::weak_ptr<State>(state_)](std::uint32_t rep) {
    // The pointer must be weak for another reason too: the state owns `dtor` and the resource
    // types made with it, so a shared pointer in here would make the state own itself and never be
    // freed.
    if (auto st = weak.lock()) st->release(rep);
  };
  // One release function can serve all six types because representations are unique within the
  // context whatever their kind. These types belong to this context alone until bind_to_store()
  // swaps them for the process-wide set.
  s->error_rt = ResourceType::host("error", s->dtor);
  s->pollable_rt = ResourceType::host("pollable", s->dtor);
  s->input_rt = ResourceType::host("input-stream", s->dtor);
  s->output_rt = ResourceType::host("output-stream", s->dtor);
  s->term_in_rt = ResourceType::host("terminal-input", s->dtor);
  s->term_out_rt = ResourceType::host("terminal-output", s->dtor);
}

Context::~Context() = default;

bool Context::suspended() const { return state_->suspended; }

// The earliest time, on the context's monotonic clock, at which a waited-on pollable can be ready;
// 0 stands for now. With deadlines 500 and 300 and a stream that has nothing yet, the answer is
// 300. Nullopt means that no call is suspended or that no time is known, so only a notification
// can help.
std::optional<std::uint64_t> Context::wake_at() const {
  if (!state_->suspended) return std::nullopt;
  std::optional<std::uint64_t> at;
  for (auto rep : state_->waiting) {
    auto i = state_->pollables.find(rep);
    std::optional<std::uint64_t> d;
    // A representation that is no longer in the map counts as ready, as does a pollable with
    // neither deadline nor test. This has to agree with State::ready(), or a driver would sleep
    // although the call can go on.
    if (i == state_->pollables.end() || (!i->second.deadline && !i->second.ready))
      d = 0;
    else if (i->second.deadline)
      d = *i->second.deadline;
    else if (i->second.ready())
      d = 0;
    // A pollable whose test says no leaves `d` empty and adds no time; the driver learns of it
    // through the notifier. Otherwise the smallest value wins.
    if (d && (!at || *d < *at)) at = d;
  }
  return at;
}

// Tries to finish the suspended call. When `finish` has no results yet, nothing changes and the
// caller may try again later; once it has, they are handed out a single time, to be passed to
// ComponentCall::resume.
std::optional<std::vector<Val>> Context::wake() {
  State& s = *state_;
  if (!s.suspended || !s.finish) return std::nullopt;
  auto results = s.finish();
  if (!results) return std::nullopt;
  // The slot is cleared before the results leave, because the resumed guest may suspend again at
  // once and fill it anew. Dropping `finish` also lets go of whatever it captured.
  s.suspended = false;
  s.waiting.clear();
  s.finish = nullptr;
  return results;
}

// Drives a call to its end on the calling thread: run it, and while it is suspended alternate
// between trying wake() and sleeping on the notifier. The answer is the first state that is not
// Suspended.
component::ComponentCall::State run_blocking(component::ComponentCall& call, Context& context) {
  using S = component::ComponentCall::State;
  // A call that was already started is not run a second time; the loop picks it up from the state
  // it is in.
  S st = call.state() == S::Ready ? call.run() : call.state();
  Notifier& n = *context.state_->notifier;
  while (st == S::Suspended) {
    // The generation must be read before wake() is tried. If bytes arrive between the failed try
    // and the wait, the generation already differs from `seen` and wait() returns at once; read
    // afterwards, that notification would be missed and the thread could sleep on.
    std::uint64_t seen = n.generation();
    if (auto results = context.wake()) {
      st = call.resume(std::move(*results));
      // The resumed guest may have suspended again on something that is already ready, so wake()
      // is tried again before any waiting.
      continue;
    }
    // The call is parked but this context did not park it. No `finish` exists that could bring
    // results, so waiting here would not end; the call is trapped instead.
    if (!context.suspended()) return call.resume_trap("host function suspended outside the WASI interfaces");
    std::optional<std::chrono::steady_clock::time_point> until;
    if (auto at = context.wake_at()) {
      // The context's clock may be one supplied in the options, with no relation to steady_clock,
      // so only the distance is carried over: at 1500 with now 1000 means 500 ns from the present
      // moment. A deadline already past gives 0.
      std::uint64_t now = context.state_->now();
      until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(*at > now ? *at - now : 0);
    }
    // Without `until`, as for a blocking stream read, only notify() ends the wait. Whether it ends
    // by time or by notification, the loop tests wake() again and does not assume readiness.
    n.wait(seen, until);
  }
  return st;
}

// Empty until the guest calls the wasi:cli exit function, which stores 0 or 1 here and then traps.
// This lets a caller tell an exit from other traps.
std::optional<int> Context::exit_status() const { return state_->exit; }
std::size_t Context::live_resources() const { return state_->live; }

// The exit function traps with exactly this text, for example "component exited with status 1".
std::string exit_trap_text(int status) { return fmt::format("component exited with status {}", status); }

namespace {

// wasi:filesystem: no preopened directories, so no descriptor can exist;
// every function is linkable and answers `bad-descriptor`.
constexpr const char* kFsTypes = "wasi:filesystem/types@0.2.6";
// The order of the enum cases is part of the contract, because Val::enum_ takes a case by its
// index. `datetime` is not declared here; it comes from the scope that define_wasi passes in.
constexpr const char* kFsTypeDecls =
    "enum descriptor-type { unknown, block-device, character-device, directory, fifo, symbolic-link, "
    "regular-file, socket }\n"
    "flags descriptor-flags { read, write, file-integrity-sync, data-integrity-sync, requested-write-sync, "
    "mutate-directory }\n"
    "record descriptor-stat { type: descriptor-type, link-count: u64, size: u64, "
    "data-access-timestamp: option<datetime>, data-modification-timestamp: option<datetime>, "
    "status-change-timestamp: option<datetime> }\n"
    "flags path-flags { symlink-follow }\n"
    "flags open-flags { create, directory, exclusive, truncate }\n"
    "variant new-timestamp { no-change, now, timestamp(datetime) }\n"
    "record directory-entry { type: descriptor-type, name: string }\n"
    "enum error-code { access, would-block, already, bad-descriptor, busy, deadlock, quota, exist, "
    "file-too-large, illegal-byte-sequence, in-progress, interrupted, invalid, io, is-directory, loop, "
    "too-many-links, message-size, name-too-long, no-device, no-entry, no-lock, insufficient-memory, "
    "insufficient-space, not-directory, not-empty, not-recoverable, unsupported, no-tty, no-such-device, "
    "overflow, not-permitted, pipe, read-only, invalid-seek, text-file-busy, cross-device }\n"
    "enum advice { normal, sequential, random, will-need, dont-need, no-reuse }\n"
    "record metadata-hash-value { lower: u64, upper: u64 }";
// Index in error-code above: access 0, would-block 1, already 2, bad-descriptor 3. It has to move
// if cases are added before it.
constexpr std::uint32_t kBadDescriptor = 3;

// The descriptor's methods (after "self: borrow<descriptor>") and results.
constexpr std::pair<const char*, const char*> kDescriptorMethods[] = {
    {"read-via-stream", "offset: u64) -> result<input-stream, error-code>"},
    {"write-via-stream", "offset: u64) -> result<output-stream, error-code>"},
    {"append-via-stream", ") -> result<output-stream, error-code>"},
    {"advise", "offset: u64, length: u64, advice: advice) -> result<_, error-code>"},
    {"sync-data", ") -> result<_, error-code>"},
    {"get-flags", ") -> result<descriptor-flags, error-code>"},
    {"get-type", ") -> result<descriptor-type, error-code>"},
    {"set-size", "size: u64) -> result<_, error-code>"},
    {"set-times",
     "data-access-timestamp: new-timestamp, data-modification-timestamp: new-timestamp) -> result<_, error-code>"},
    {"read", "length: u64, offset: u64) -> result<tuple<list<u8>, bool>, error-code>"},
    {"write", "buffer: list<u8>, offset: u64) -> result<u64, error-code>"},
    {"read-directory", ") -> result<directory-entry-stream, error-code>"},
    {"sync", ") -> result<_, error-code>"},
    {"create-directory-at", "path: string) -> result<_, error-code>"},
    {"stat", ") -> result<descriptor-stat, error-code>"},
    {"stat-at", "path-flags: path-flags, path: string) -> result<descriptor-stat, error-code>"},
    {"set-times-at",
     "path-flags: path-flags, path: string, data-access-timestamp: new-timestamp, "
     "data-modification-timestamp: new-timestamp) -> result<_, error-code>"},
    {"link-at",
     "old-path-flags: path-flags, old-path: string, new-descriptor: borrow<descriptor>, new-path: string) -> "
     "result<_, error-code>"},
    {"open-at",
     "path-flags: path-flags, path: string, open-flags: open-flags, flags: descriptor-flags) -> "
     "result<descriptor, error-code>"},
    {"readlink-at", "path: string) -> result<string, error-code>"},
    {"remove-directory-at", "path: string) -> result<_, error-code>"},
    {"rename-at", "old-path: string, new-descriptor: borrow<descriptor>, new-path: string) -> result<_, error-code>"},
    {"symlink-at", "old-path: string, new-path: string) -> result<_, error-code>"},
    {"unlink-file-at", "path: string) -> result<_, error-code>"},
    {"is-same-object", "other: borrow<descriptor>) -> bool"},
    {"metadata-hash", ") -> result<metadata-hash-value, error-code>"},
    {"metadata-hash-at", "path-flags: path-flags, path: string) -> result<metadata-hash-value, error-code>"},
};

}  // namespace

// The scope is taken by value. This function and add_sockets() both declare an `error-code`, with
// different cases, and each does so in its own copy.
static void add_filesystem(Linker& linker, WitScope wit, const std::shared_ptr<ResourceType>& error_rt,
                    const std::shared_ptr<ResourceType>& input_rt, const std::shared_ptr<ResourceType>& output_rt) {
  // Neither type gets a release function: no function here hands out a handle of these types, so
  // there is nothing to free.
  auto descriptor = ResourceType::host("descriptor");
  auto dir_stream = ResourceType::host("directory-entry-stream");
  // The resource names must be known to the scope before the function signatures below are parsed,
  // since those refer to them in borrow<...> and in results.
  wit.define_resource("descriptor", descriptor);
  wit.define_resource("directory-entry-stream", dir_stream);
  must(wit.define(kFsTypeDecls));
  linker.define_resource(kFsTypes, "descriptor", descriptor);
  linker.define_resource(kFsTypes, "directory-entry-stream", dir_stream);
  // These are the same type objects that wasi:io exports, so a stream or error handle has one type
  // whichever interface names it.
  linker.define_resource(kFsTypes, "error", error_rt);
  linker.define_resource(kFsTypes, "input-stream", input_rt);
  linker.define_resource(kFsTypes, "output-stream", output_rt);
  // Fits a signature only if its result has `error-code` as the error side. The arguments are not
  // looked at.
  auto bad = [](std::span<const Val>) -> Result { return one(Val::err(Val::enum_(kBadDescriptor))); };
  for (const auto& [name, rest] : kDescriptorMethods) {
    // A table entry that starts with ')' has no further parameters and must not get a comma.
    // "sync" becomes "func(self: borrow<descriptor>) -> result<_, error-code>", while "set-size"
    // becomes "func(self: borrow<descriptor>, size: u64) -> result<_, error-code>".
    std::string type = fmt::format("func(self: borrow<descriptor>{}{}", rest[0] == ')' ? "" : ", ", rest);
    // The one method in the table that answers a plain bool, so an error value would not match its
    // declared type.
    bool same = std::string_view(name) == "is-same-object";
    linker.define_func(kFsTypes, fmt::format("[method]descriptor.{}", name), must(wit.func(type)),
                       same ? HostFunc([](std::span<const Val>) -> Result { return one(Val::bool_(false)); })
                            : HostFunc(bad));
  }
  linker.define_func(kFsTypes, "[method]directory-entry-stream.read-directory-entry",
                     must(wit.func("func(self: borrow<directory-entry-stream>) -> result<option<directory-entry>, "
                               "error-code>")),
                     bad);
  // No stream here reads or writes a file, so no io/error has a filesystem code to give; none is
  // the answer for each of them.
  linker.define_func(kFsTypes, "filesystem-error-code", must(wit.func("func(err: borrow<error>) -> option<error-code>")),
                     [](std::span<const Val>) -> Result { return one(Val::none()); });
  const char* preopens = "wasi:filesystem/preopens@0.2.6";
  linker.define_resource(preopens, "descriptor", descriptor);
  // The empty list is what keeps the guest from ever holding a descriptor: preopens are its
  // starting point, and open-at needs a descriptor to begin with.
  linker.define_func(preopens, "get-directories", must(wit.func("func() -> list<tuple<descriptor, string>>")),
                     [](std::span<const Val>) -> Result { return one(Val::list({})); });
}

namespace {

// wasi:sockets: linkable, no socket can be made (creation answers
// access-denied, so neither bind nor connect is reachable) and name lookup
// fails with permanent-resolver-failure.
constexpr const char* kNetwork = "wasi:sockets/network@0.2.6";
constexpr const char* kTcp = "wasi:sockets/tcp@0.2.6";
constexpr const char* kUdp = "wasi:sockets/udp@0.2.6";
// As with the filesystem types, the case order fixes the numbers used below. The names
// `error-code` and `ipv4` belong to this scope only.
constexpr const char* kNetTypeDecls =
    "enum error-code { unknown, access-denied, not-supported, invalid-argument, out-of-memory, timeout, "
    "concurrency-conflict, not-in-progress, would-block, invalid-state, new-socket-limit, address-not-bindable, "
    "address-in-use, remote-unreachable, connection-refused, connection-reset, connection-aborted, "
    "datagram-too-large, name-unresolvable, temporary-resolver-failure, permanent-resolver-failure }\n"
    "enum ip-address-family { ipv4, ipv6 }\n"
    "type ipv4-address = tuple<u8, u8, u8, u8>;\n"
    "type ipv6-address = tuple<u16, u16, u16, u16, u16, u16, u16, u16>;\n"
    "variant ip-address { ipv4(ipv4-address), ipv6(ipv6-address) }\n"
    "record ipv4-socket-address { port: u16, address: ipv4-address }\n"
    "record ipv6-socket-address { port: u16, flow-info: u32, address: ipv6-address, scope-id: u32 }\n"
    "variant ip-socket-address { ipv4(ipv4-socket-address), ipv6(ipv6-socket-address) }\n"
    "enum shutdown-type { receive, send, both }\n"
    "record incoming-datagram { data: list<u8>, remote-address: ip-socket-address }\n"
    "record outgoing-datagram { data: list<u8>, remote-address: option<ip-socket-address> }";
// This and the two codes below are indices into error-code above, counted from 0: unknown 0,
// access-denied 1, invalid-state 9, permanent-resolver-failure 20. Inserting a case would shift
// them.
constexpr std::uint32_t kAccessDenied = 1;
constexpr std::uint32_t kInvalidState = 9;
constexpr std::uint32_t kPermanentResolverFailure = 20;

// Refused: invalid-state; Denied (bind, connect): access-denied.
enum class Answer { Refused, Denied, False, Family, Pollable };
// One method that add_sockets() turns into a linker definition. `rest` starts with ')' when there
// are no further parameters. `answer` must suit the declared result: Refused and Denied need a
// result with an error-code, False a bool, Family an ip-address-family and Pollable a pollable.
struct SocketMethod {
  const char* iface;
  const char* resource;
  const char* name;
  const char* rest;  // after "self: borrow<resource>"
  Answer answer;
};
constexpr SocketMethod kSocketMethods[] = {
    {kTcp, "tcp-socket", "start-bind", "network: borrow<network>, local-address: ip-socket-address) -> result<_, error-code>", Answer::Denied},
    {kTcp, "tcp-socket", "finish-bind", ") -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "start-connect", "network: borrow<network>, remote-address: ip-socket-address) -> result<_, error-code>", Answer::Denied},
    {kTcp, "tcp-socket", "finish-connect", ") -> result<tuple<input-stream, output-stream>, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "start-listen", ") -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "finish-listen", ") -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "accept", ") -> result<tuple<tcp-socket, input-stream, output-stream>, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "local-address", ") -> result<ip-socket-address, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "remote-address", ") -> result<ip-socket-address, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "is-listening", ") -> bool", Answer::False},
    {kTcp, "tcp-socket", "address-family", ") -> ip-address-family", Answer::Family},
    {kTcp, "tcp-socket", "set-listen-backlog-size", "value: u64) -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "keep-alive-enabled", ") -> result<bool, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "set-keep-alive-enabled", "value: bool) -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "keep-alive-idle-time", ") -> result<u64, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "set-keep-alive-idle-time", "value: u64) -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "keep-alive-interval", ") -> result<u64, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "set-keep-alive-interval", "value: u64) -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "keep-alive-count", ") -> result<u32, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "set-keep-alive-count", "value: u32) -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "hop-limit", ") -> result<u8, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "set-hop-limit", "value: u8) -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "receive-buffer-size", ") -> result<u64, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "set-receive-buffer-size", "value: u64) -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "send-buffer-size", ") -> result<u64, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "set-send-buffer-size", "value: u64) -> result<_, error-code>", Answer::Refused},
    {kTcp, "tcp-socket", "subscribe", ") -> pollable", Answer::Pollable},
    {kTcp, "tcp-socket", "shutdown", "shutdown-type: shutdown-type) -> result<_, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "start-bind", "network: borrow<network>, local-address: ip-socket-address) -> result<_, error-code>", Answer::Denied},
    {kUdp, "udp-socket", "finish-bind", ") -> result<_, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "stream", "remote-address: option<ip-socket-address>) -> result<tuple<incoming-datagram-stream, outgoing-datagram-stream>, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "local-address", ") -> result<ip-socket-address, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "remote-address", ") -> result<ip-socket-address, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "address-family", ") -> ip-address-family", Answer::Family},
    {kUdp, "udp-socket", "unicast-hop-limit", ") -> result<u8, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "set-unicast-hop-limit", "value: u8) -> result<_, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "receive-buffer-size", ") -> result<u64, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "set-receive-buffer-size", "value: u64) -> result<_, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "send-buffer-size", ") -> result<u64, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "set-send-buffer-size", "value: u64) -> result<_, error-code>", Answer::Refused},
    {kUdp, "udp-socket", "subscribe", ") -> pollable", Answer::Pollable},
    {kUdp, "incoming-datagram-stream", "receive", "max-results: u64) -> result<list<incoming-datagram>, error-code>", Answer::Refused},
    {kUdp, "incoming-datagram-stream", "subscribe", ") -> pollable", Answer::Pollable},
    {kUdp, "outgoing-datagram-stream", "check-send", ") -> result<u64, error-code>", Answer::Refused},
    {kUdp, "outgoing-datagram-stream", "send", "datagrams: list<outgoing-datagram>) -> result<u64, error-code>", Answer::Refused},
    {kUdp, "outgoing-datagram-stream", "subscribe", ") -> pollable", Answer::Pollable},
    {"wasi:sockets/ip-name-lookup@0.2.6", "resolve-address-stream", "resolve-next-address", ") -> result<option<ip-address>, error-code>", Answer::Refused},
    {"wasi:sockets/ip-name-lookup@0.2.6", "resolve-address-stream", "subscribe", ") -> pollable", Answer::Pollable},
};

}  // namespace

// `ctx` is null for a linker shared by many stores. Only the subscribe methods care, since they
// create a resource and so need a state; the other functions answer constants or handles without
// state.
static void add_sockets(Linker& linker, WitScope wit, const std::shared_ptr<Context>& ctx,
                        const std::shared_ptr<ResourceType>& error_rt,
                             const std::shared_ptr<ResourceType>& pollable_rt,
                             const std::shared_ptr<ResourceType>& input_rt,
                             const std::shared_ptr<ResourceType>& output_rt) {
  // These six types are made afresh for each linker and have no release function, unlike the
  // wasi:io types passed in, which must stay the ones the streams and pollables are created with.
  std::map<std::string, std::shared_ptr<ResourceType>> rts;
  for (const char* name : {"network", "tcp-socket", "udp-socket", "incoming-datagram-stream",
                           "outgoing-datagram-stream", "resolve-address-stream"}) {
    rts[name] = ResourceType::host(name);
    wit.define_resource(name, rts[name]);
  }
  must(wit.define(kNetTypeDecls));
  const char* kInstance = "wasi:sockets/instance-network@0.2.6";
  const char* kLookup = "wasi:sockets/ip-name-lookup@0.2.6";
  const char* kTcpCreate = "wasi:sockets/tcp-create-socket@0.2.6";
  const char* kUdpCreate = "wasi:sockets/udp-create-socket@0.2.6";
  // Each pair is a resource type that an interface exports, including those it takes from another
  // interface with `use`. Network, for instance, is needed under five names besides its own.
  const std::pair<const char*, const char*> uses[] = {
      {kNetwork, "network"}, {kNetwork, "error"}, {kInstance, "network"}, {kLookup, "network"},
      {kLookup, "pollable"}, {kLookup, "resolve-address-stream"}, {kTcpCreate, "network"}, {kTcpCreate, "tcp-socket"},
      {kUdpCreate, "network"}, {kUdpCreate, "udp-socket"}, {kTcp, "tcp-socket"}, {kTcp, "network"},
      {kTcp, "input-stream"}, {kTcp, "output-stream"}, {kTcp, "pollable"}, {kUdp, "udp-socket"}, {kUdp, "network"},
      {kUdp, "pollable"}, {kUdp, "incoming-datagram-stream"}, {kUdp, "outgoing-datagram-stream"}};
  for (const auto& [iface, name] : uses) {
    auto i = rts.find(name);
    // The six local types are found first, then the wasi:io ones by name. Whatever is left is
    // taken for an output-stream, so a new name in `uses` has to be added to `rts` or to this
    // chain.
    std::shared_ptr<ResourceType> rt = i != rts.end()                   ? i->second
                                       : std::string_view(name) == "error"    ? error_rt
                                       : std::string_view(name) == "pollable" ? pollable_rt
                                       : std::string_view(name) == "input-stream" ? input_rt
                                                                                  : output_rt;
    linker.define_resource(iface, name, rt);
  }
  // Makes a function that answers the given error code whatever its arguments, for any signature
  // whose result has an error-code.
  auto refused = [](std::uint32_t code) {
    return [code](std::span<const Val>) -> Result { return one(Val::err(Val::enum_(code))); };
  };
  linker.define_func(kNetwork, "network-error-code", must(wit.func("func(err: borrow<error>) -> option<error-code>")),
                     [](std::span<const Val>) -> Result { return one(Val::none()); });
  // A copy of its own, so that the function below keeps the type alive after the map is gone.
  std::shared_ptr<ResourceType> network = rts["network"];
  // The guest can get a network handle, as resolve-addresses takes one. Every such handle has
  // representation 1: nothing is stored behind it, it has no release function, and it does not
  // count towards live_resources().
  linker.define_func(kInstance, "instance-network", must(wit.func("func() -> network")),
                     [network](std::span<const Val>) -> Result { return one(Val::own(network, 1)); });
  linker.define_func(kTcpCreate, "create-tcp-socket",
                     must(wit.func("func(address-family: ip-address-family) -> result<tcp-socket, error-code>")),
                     refused(kAccessDenied));
  linker.define_func(kUdpCreate, "create-udp-socket",
                     must(wit.func("func(address-family: ip-address-family) -> result<udp-socket, error-code>")),
                     refused(kAccessDenied));
  linker.define_func(
      kLookup, "resolve-addresses",
      must(wit.func("func(network: borrow<network>, name: string) -> result<resolve-address-stream, error-code>")),
      refused(kPermanentResolverFailure));
  for (const auto& m : kSocketMethods) {
    std::string type =
        fmt::format("func(self: borrow<{}>{}{}", m.resource, m.rest[0] == ')' ? "" : ", ", m.rest);
    // Set by each case that ends in `break`, and then defined after the switch. The Pollable case
    // defines its function itself.
    HostFunc fn;
    switch (m.answer) {
      case Answer::Refused: fn = refused(kInvalidState); break;
      case Answer::Denied: fn = refused(kAccessDenied); break;
      case Answer::False: fn = [](std::span<const Val>) -> Result { return one(Val::bool_(false)); }; break;
      // Index 0 is ipv4. There is no socket whose family could be asked; the value only has to fit
      // the result type.
      case Answer::Family: fn = [](std::span<const Val>) -> Result { return one(Val::enum_(0)); }; break;
      case Answer::Pollable: {
        // No socket exists, so this is never reached; it answers a pollable
        // that is ready.
        auto ready = [](Context::State& st) -> Result {
          // A pollable with neither deadline nor test, which State::ready() takes as ready. It is
          // still a counted resource, so it can be refused at kMaxResources.
          auto p = st.new_pollable(std::nullopt);
          return p ? one(std::move(*p)) : trap("too many WASI resources");
        };
        std::string fname = fmt::format("[method]{}.{}", m.resource, m.name);
        // The same two forms as in define_wasi: the function either keeps the context or looks up
        // the state bound to the calling store on each call.
        if (ctx) {
          linker.define_func(m.iface, fname, must(wit.func(type)),
                             [ctx, ready](std::span<const Val>) -> Result { return ready(*ctx->internal_state()); });
        } else {
          linker.define_func(m.iface, fname, must(wit.func(type)),
                             [ready](wasm::Store& store, std::span<const Val>) -> Result {
                               Context::State* st = bound_state(store);
                               return st ? ready(*st) : trap("no WASI context is bound to this store");
                             });
        }
        // Goes on with the next table row. Falling through to the definition after the switch
        // would define the same name again, with an empty function.
        continue;
      }
    }
    linker.define_func(m.iface, fmt::format("[method]{}.{}", m.resource, m.name), must(wit.func(type)), std::move(fn));
  }
}

namespace {

// Parks the call until `finish` answers its results (see Context::wake).
HostAnswer suspend(Context::State& st, std::vector<std::uint32_t> pollables,
                   std::function<std::optional<std::vector<Val>>()> finish) {
  // The state has a single slot for a suspended call, so a context can have only one at a time.
  // `pollables` may be empty, as for stream reads; wake_at() then knows no time and the driver
  // depends on notify().
  st.waiting = std::move(pollables);
  st.finish = std::move(finish);
  st.suspended = true;
  return HostAnswer::pending();
}

// stream-error.last-operation-failed with a fresh io/error, or closed when
// no more resources may be made.
Val failed(Context::State& st, ErrorInfo e) {
  auto err = st.new_error(std::move(e));
  if (!err) return closed();
  // Case 0 of stream-error. The error handle is owned by the guest from here on, and its entry
  // stays in the state until the guest drops it.
  return Val::err(Val::variant(0, std::move(*err)));
}

// One read of an input stream as result<list<u8>, stream-error>; nullopt
// when `wait` and nothing has come yet.
std::optional<Val> read_input(Context::State& st, std::uint32_t rep, std::size_t len, bool wait) {
  Input& in = st.inputs[rep];
  // A null source is stdin, which answers closed at once, even for a read of zero bytes and even
  // in the blocking form.
  if (!in.source) return closed();
  // A zero-length read of a source with nothing to offer does not touch the source: the blocking
  // form waits for it to become ready, the other answers an empty list.
  if (len == 0 && !in.source->ready()) return wait ? std::nullopt : std::optional<Val>(Val::ok(Val::bytes({})));
  ByteSource::Read r = in.source->read(len);
  // The order of these tests matters. Data goes before the end, so last bytes that arrive together
  // with `end` are delivered; the next read then answers closed, because a ByteSource repeats its
  // end.
  if (r.error) return failed(st, std::move(*r.error));
  if (!r.data.empty()) return Val::ok(Val::bytes(std::move(r.data)));
  if (r.end) return closed();
  // The length test keeps a blocking read of zero bytes from suspending again on a source that is
  // already ready; it gets the empty list below instead.
  if (wait && len > 0) return std::nullopt;
  return Val::ok(Val::bytes({}));
}

// Does not look at or reduce the permit; callers that work under one do so first. Each outcome is
// an answer to the guest and none is a trap, which splice relies on.
Result write_output(Context::State& st, Output& o, std::string_view bytes) {
  // A null sink is stdout or stderr: the bytes are dropped and the write succeeds.
  if (!o.sink) return one(Val::ok());
  // A sink that has closed is not written to again. A failure in write() itself is reported with
  // its error instead, through failed().
  if (o.sink->closed()) return one(closed());
  if (auto e = o.sink->write(bytes)) return one(failed(st, std::move(*e)));
  return one(Val::ok());
}

}  // namespace

namespace {

constexpr char kUnbound[] = "no WASI context is bound to this store";

// Defines the interfaces. With `ctx` set, the functions keep it and use its
// state; without, each call takes the state bound to its store.
void define_wasi(Linker& linker, const std::shared_ptr<Context>& ctx, const IoTypes& t) {
  // The resource names go in first because stream-error below refers to `error`, and the
  // signatures parsed later refer to all of them.
  WitScope wit;
  wit.define_resource("error", t.error);
  wit.define_resource("pollable", t.pollable);
  wit.define_resource("input-stream", t.input);
  wit.define_resource("output-stream", t.output);
  wit.define_resource("terminal-input", t.term_in);
  wit.define_resource("terminal-output", t.term_out);
  // closed() and failed() choose the cases of stream-error by index, 1 and 0, so their order here
  // must stay. The filesystem declarations reuse `datetime`.
  must(wit.define(
      "variant stream-error { last-operation-failed(error), closed }\n"
      "record datetime { seconds: u64, nanoseconds: u32 }"));
  auto fn = [&](const char* text) {
    return must(wit.func(text));
  };
  // Registers a function that answers at once. Its body is written a single time against a State
  // and wrapped in one of two ways: with a context, the function holds it and so keeps it alive;
  // without, the state is found through the store.
  auto sync = [&](const char* iface, const std::string& name, const std::string& type, auto body) {
    if (ctx) {
      linker.define_func(iface, name, fn(type.c_str()),
                         [ctx, body](std::span<const Val> args) -> Result { return body(*ctx->internal_state(), args); });
      return;
    }
    linker.define_func(iface, name, fn(type.c_str()), [body](wasm::Store& store, std::span<const Val> args) -> Result {
      // Looked up on every call, since one shared linker serves many stores, each with its own
      // context. A store without a binding traps.
      Context::State* st = bound_state(store);
      if (st == nullptr) return trap(kUnbound);
      return body(*st, args);
    });
  };
  // Like `sync`, but the body answers a HostAnswer and so may also park the call through
  // suspend().
  auto async = [&](const char* iface, const std::string& name, const std::string& type, auto body) {
    if (ctx) {
      linker.define_async_func(iface, name, fn(type.c_str()),
                               [ctx, body](std::span<const Val> args) { return body(*ctx->internal_state(), args); });
      return;
    }
    linker.define_async_func(iface, name, fn(type.c_str()), [body](wasm::Store& store, std::span<const Val> args) {
      Context::State* st = bound_state(store);
      if (st == nullptr) return HostAnswer::trap(kUnbound);
      return body(*st, args);
    });
  };

  // io/error: errors come from the streams of wasi:http.
  linker.define_resource(kError, "error", t.error);
  sync(kError, "[method]error.to-debug-string", "func(self: borrow<error>) -> string",
       [](Context::State& st, std::span<const Val> a) {
         // The text falls back to "error" when the state has no entry for the handle.
         auto i = st.errors.find(a[0].rep());
         return one(Val::string(i == st.errors.end() ? "error" : i->second.text));
       });

  // io/poll.
  linker.define_resource(kPoll, "pollable", t.pollable);
  sync(kPoll, "[method]pollable.ready", "func(self: borrow<pollable>) -> bool",
       [](Context::State& st, std::span<const Val> a) { return one(Val::bool_(st.ready(a[0].rep()))); });
  async(kPoll, "[method]pollable.block", "func(self: borrow<pollable>)",
        [](Context::State& st, std::span<const Val> a) {
          std::uint32_t rep = a[0].rep();
          // Answering at once avoids parking a call that has nothing to wait for.
          if (st.ready(rep)) return HostAnswer::ready({});
          // Passing `rep` lets wake_at() find the deadline. Capturing the state by reference is
          // sound because the closure is stored in that same state and cannot outlive it.
          return suspend(st, {rep}, [&st, rep]() -> std::optional<std::vector<Val>> {
            if (!st.ready(rep)) return std::nullopt;
            return std::vector<Val>{};
          });
        });
  async(kPoll, "poll", "func(in: list<borrow<pollable>>) -> list<u32>",
        [](Context::State& st, std::span<const Val> a) {
          const auto& items = a[0].items();
          // With no pollables nothing could ever become ready, so the call would stay suspended;
          // it is a trap instead.
          if (items.empty()) return HostAnswer::trap("poll: the list of pollables is empty");
          if (items.size() > kMaxPollables)
            return HostAnswer::trap(fmt::format("poll: {} pollables, at most {}", items.size(), kMaxPollables));
          std::vector<std::uint32_t> reps;
          reps.reserve(items.size());
          for (const auto& p : items) reps.push_back(p.rep());
          // Used for the first try and, if that finds nothing, as the `finish` of the suspended
          // call. It answers positions in the guest's list, not representations: for 7, 9, 12 with
          // 9 and 12 ready, the result is [1, 2]. A pollable listed twice is reported at both
          // positions.
          auto ready = [&st, reps]() -> std::optional<std::vector<Val>> {
            std::vector<Val> indices;
            for (std::uint32_t k = 0; k < reps.size(); ++k)
              if (st.ready(reps[k])) indices.push_back(Val::u32(k));
            if (indices.empty()) return std::nullopt;
            return std::vector<Val>{Val::list(std::move(indices))};
          };
          if (auto now = ready()) return HostAnswer::ready(std::move(*now));
          // `reps` can be moved here because the closure captured its own copy.
          return suspend(st, std::move(reps), std::move(ready));
        });

  // io/streams: stdin is empty and closed, stdout and stderr discard; the
  // streams of wasi:http bodies have a source or a sink.
  linker.define_resource(kStreams, "input-stream", t.input);
  linker.define_resource(kStreams, "output-stream", t.output);
  // Types an interface takes from another (`use`) are its exports too.
  linker.define_resource(kStreams, "error", t.error);
  linker.define_resource(kStreams, "pollable", t.pollable);
  linker.define_resource(kMono, "pollable", t.pollable);
  linker.define_resource(kStdin, "input-stream", t.input);
  linker.define_resource(kStdout, "output-stream", t.output);
  linker.define_resource(kStderr, "output-stream", t.output);
  linker.define_resource("wasi:cli/terminal-stdin@0.2.6", "terminal-input", t.term_in);
  linker.define_resource("wasi:cli/terminal-stdout@0.2.6", "terminal-output", t.term_out);
  linker.define_resource("wasi:cli/terminal-stderr@0.2.6", "terminal-output", t.term_out);
  // read and skip: what the stream has now (an empty list when nothing has
  // come yet); their blocking forms wait until something has come.
  for (bool blocking : {false, true}) {
    // The two loops define read, skip, blocking-read and blocking-skip. All go through `async`,
    // but the non-blocking forms never suspend: read_input without `wait` has an answer in every
    // case.
    for (bool skip : {false, true}) {
      std::string name = fmt::format("[method]input-stream.{}{}", blocking ? "blocking-" : "", skip ? "skip" : "read");
      std::string type = fmt::format("func(self: borrow<input-stream>, len: u64) -> result<{}, stream-error>",
                                     skip ? "u64" : "list<u8>");
      async(kStreams, name, type, [blocking, skip](Context::State& st, std::span<const Val> a) {
        std::uint32_t rep = a[0].rep();
        // The limit is applied in 64 bits before the cast, so a huge request is cut down and not
        // truncated to an odd size. The guest may get fewer bytes than it asked for and reads on.
        std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(a[1].as_u64(), kMaxReadBytes));
        auto attempt = [&st, rep, len, skip, blocking]() -> std::optional<std::vector<Val>> {
          auto answer = read_input(st, rep, len, blocking);
          if (!answer) return std::nullopt;
          // A skip is a read whose bytes are thrown away: errors pass unchanged, and a list is
          // replaced by its length. Skipping 10 when 4 bytes are there answers ok(4).
          if (!skip || answer->case_index() != 0) return std::vector<Val>{std::move(*answer)};
          return std::vector<Val>{Val::ok(Val::u64(answer->payload()->list_size()))};
        };
        if (auto now = attempt()) return HostAnswer::ready(std::move(*now));
        // No pollable stands for the stream, so there is no wake time; the source's side has to
        // call notify() when bytes or the end arrive.
        return suspend(st, {}, std::move(attempt));
      });
    }
  }
  for (const char* name : {"[method]input-stream.subscribe", "[method]output-stream.subscribe"}) {
    bool input = std::string_view(name).starts_with("[method]input");
    std::string type = fmt::format("func(self: borrow<{}>) -> pollable", input ? "input-stream" : "output-stream");
    sync(kStreams, name, type, [input](Context::State& st, std::span<const Val> a) -> Result {
      // Left empty, the pollable is ready from the start. That is so for output streams, whose
      // writes do not wait, and for the empty stdin.
      Pollable p;
      if (input) {
        auto i = st.inputs.find(a[0].rep());
        // The test shares ownership of the source, so the pollable still works if the guest drops
        // the stream first.
        if (i != st.inputs.end() && i->second.source)
          p.ready = [source = i->second.source] { return source->ready(); };
      }
      auto v = st.new_pollable(std::move(p));
      if (!v) return trap("too many WASI resources");
      return one(std::move(*v));
    });
  }
  sync(kStreams, "[method]output-stream.check-write",
       "func(self: borrow<output-stream>) -> result<u64, stream-error>",
       [](Context::State& st, std::span<const Val> a) {
         Output& o = st.outputs[a[0].rep()];
         if (o.sink && o.sink->closed()) return one(closed());
         // The permit is set and not added to, so calling check-write repeatedly does not pile up
         // more than one budget.
         o.permit = kWriteBudget;
         return one(Val::ok(Val::u64(kWriteBudget)));
       });
  sync(kStreams, "[method]output-stream.write",
       "func(self: borrow<output-stream>, contents: list<u8>) -> result<_, stream-error>",
       [](Context::State& st, std::span<const Val> a) {
         Output& o = st.outputs[a[0].rep()];
         std::uint64_t n = a[1].list_size();
         // Writing more than permitted is a breach of the protocol and traps; it is not a stream
         // error. The permit starts at 0, so a non-empty write needs a check-write before it, and
         // successive writes share one budget: with 10 bytes left, a write of 11 traps.
         if (n > o.permit) return trap(fmt::format("output-stream.write of {} bytes, check-write permitted {}", n, o.permit));
         o.permit -= n;
         return write_output(st, o, a[1].str());
       });
  sync(kStreams, "[method]output-stream.write-zeroes",
       "func(self: borrow<output-stream>, len: u64) -> result<_, stream-error>",
       [](Context::State& st, std::span<const Val> a) {
         Output& o = st.outputs[a[0].rep()];
         std::uint64_t n = a[1].as_u64();
         // Tested before the zeroes are built, so the guest's length cannot make the host allocate
         // more than the permit.
         if (n > o.permit)
           return trap(fmt::format("output-stream.write-zeroes of {} bytes, check-write permitted {}", n, o.permit));
         o.permit -= n;
         return write_output(st, o, std::string(n, '\0'));
       });
  sync(kStreams, "[method]output-stream.blocking-write-and-flush",
       "func(self: borrow<output-stream>, contents: list<u8>) -> result<_, stream-error>",
       [](Context::State& st, std::span<const Val> a) {
         // This form has its own limit and neither needs nor uses up a permit from check-write.
         if (a[1].list_size() > 4096)
           return trap(fmt::format("output-stream.blocking-write-and-flush of {} bytes, at most 4096", a[1].list_size()));
         return write_output(st, st.outputs[a[0].rep()], a[1].str());
       });
  sync(kStreams, "[method]output-stream.blocking-write-zeroes-and-flush",
       "func(self: borrow<output-stream>, len: u64) -> result<_, stream-error>",
       [](Context::State& st, std::span<const Val> a) {
         // The limit is checked first because the string of zeroes below is allocated at the
         // length the guest gave.
         if (a[1].as_u64() > 4096)
           return trap(fmt::format("output-stream.blocking-write-zeroes-and-flush of {} bytes, at most 4096",
                                   a[1].as_u64()));
         return write_output(st, st.outputs[a[0].rep()], std::string(a[1].as_u64(), '\0'));
       });
  for (const char* name : {"[method]output-stream.flush", "[method]output-stream.blocking-flush"})
    sync(kStreams, name, "func(self: borrow<output-stream>) -> result<_, stream-error>",
         [](Context::State& st, std::span<const Val> a) {
           // Writes go straight to the sink and nothing is held back in the stream, so a flush has
           // only to report whether the sink has closed. The blocking form therefore has no reason
           // to wait.
           const Output& o = st.outputs[a[0].rep()];
           return one(o.sink && o.sink->closed() ? closed() : Val::ok());
         });
  // splice moves what the source has now, at most one write budget; the
  // blocking form waits until the source has something.
  for (bool blocking : {false, true}) {
    std::string name = fmt::format("[method]output-stream.{}splice", blocking ? "blocking-" : "");
    async(
        kStreams, name,
        "func(self: borrow<output-stream>, src: borrow<input-stream>, len: u64) -> result<u64, stream-error>",
        [blocking](Context::State& st, std::span<const Val> a) {
          std::uint32_t dst = a[0].rep(), src = a[1].rep();
          // A splice is limited by one budget by itself; it does not consult or reduce the output
          // stream's permit.
          std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(a[2].as_u64(), kWriteBudget));
          auto attempt = [&st, dst, src, len, blocking]() -> std::optional<std::vector<Val>> {
            // The closure keeps representations, not references, and looks the stream up at each
            // attempt, as map entries may come and go while the call is suspended.
            Output& o = st.outputs[dst];
            // Tested before reading, because bytes taken from the source cannot be put back if the
            // sink turns out to be closed.
            if (o.sink && o.sink->closed()) return std::vector<Val>{closed()};
            auto answer = read_input(st, src, len, blocking);
            if (!answer) return std::nullopt;
            // A failed or ended source is reported as the result of the splice, and nothing is
            // written.
            if (answer->case_index() != 0) return std::vector<Val>{std::move(*answer)};
            // A reference into `answer`, which lives until the end of the attempt, so the bytes
            // are not copied again.
            const std::string& bytes = answer->payload()->str();
            auto written = write_output(st, o, bytes);
            if (!written) return std::nullopt;  // not reached: write_output never traps
            // The sink's error replaces the count, although the bytes have left the source by now.
            if ((*written)[0].case_index() != 0) return std::move(*written);
            return std::vector<Val>{Val::ok(Val::u64(bytes.size()))};
          };
          if (auto now = attempt()) return HostAnswer::ready(std::move(*now));
          return suspend(st, {}, std::move(attempt));
        });
  }

  // clocks.
  sync(kWall, "now", "func() -> datetime", [](Context::State& st, std::span<const Val>) {
    auto [sec, ns] = st.opt.wall_now();
    return one(Val::record({Val::u64(sec), Val::u32(ns)}));
  });
  sync(kWall, "resolution", "func() -> datetime",
       [](Context::State&, std::span<const Val>) { return one(Val::record({Val::u64(0), Val::u32(1)})); });
  sync(kMono, "now", "func() -> u64", [](Context::State& st, std::span<const Val>) { return one(Val::u64(st.now())); });
  sync(kMono, "resolution", "func() -> u64",
       [](Context::State&, std::span<const Val>) { return one(Val::u64(1)); });
  // The instant is absolute on the clock that monotonic now() reads. One that is already past
  // gives a pollable that is ready at once.
  sync(kMono, "subscribe-instant", "func(when: u64) -> pollable", [](Context::State& st, std::span<const Val> a) {
    auto p = st.new_pollable(a[0].as_u64());
    return p ? one(std::move(*p)) : trap("too many WASI resources");
  });
  sync(kMono, "subscribe-duration", "func(when: u64) -> pollable", [](Context::State& st, std::span<const Val> a) {
    std::uint64_t now = st.now();
    // The sum stops at UINT64_MAX and does not wrap. With now 100 and a duration of UINT64_MAX -
    // 50, plain addition would give 49, a time in the past, and the pollable would be ready
    // immediately.
    std::uint64_t when = a[0].as_u64() > UINT64_MAX - now ? UINT64_MAX : now + a[0].as_u64();
    auto p = st.new_pollable(when);
    return p ? one(std::move(*p)) : trap("too many WASI resources");
  });

  // random.
  auto too_many = [](const char* f, std::uint64_t n) {
    return trap(fmt::format("{} of {} bytes, at most {}", f, n, kMaxRandomBytes));
  };
  sync(kRandom, "get-random-bytes", "func(len: u64) -> list<u8>",
       [too_many](Context::State&, std::span<const Val> a) {
         // The limit is tested before secure_bytes allocates, as the length comes straight from
         // the guest.
         if (a[0].as_u64() > kMaxRandomBytes) return too_many("get-random-bytes", a[0].as_u64());
         return one(Val::bytes(secure_bytes(a[0].as_u64())));
       });
  sync(kRandom, "get-random-u64", "func() -> u64",
       [](Context::State&, std::span<const Val>) { return one(Val::u64(secure_u64())); });
  sync(kInsecure, "get-insecure-random-bytes", "func(len: u64) -> list<u8>",
       [too_many](Context::State& st, std::span<const Val> a) {
         std::uint64_t n = a[0].as_u64();
         if (n > kMaxRandomBytes) return too_many("get-insecure-random-bytes", n);
         std::string out(n, '\0');
         // Each byte takes one 64-bit draw and keeps its low 8 bits.
         for (auto& c : out) c = static_cast<char>(st.insecure());
         return one(Val::bytes(std::move(out)));
       });
  sync(kInsecure, "get-insecure-random-u64", "func() -> u64",
       [](Context::State& st, std::span<const Val>) { return one(Val::u64(st.insecure())); });
  sync(kSeed, "insecure-seed", "func() -> tuple<u64, u64>", [](Context::State& st, std::span<const Val>) {
    return one(Val::tuple({Val::u64(st.seed.first), Val::u64(st.seed.second)}));
  });

  // cli.
  sync(kEnv, "get-environment", "func() -> list<tuple<string, string>>",
       [](Context::State& st, std::span<const Val>) {
         std::vector<Val> pairs;
         for (const auto& [k, v] : st.opt.environment) pairs.push_back(Val::tuple({Val::string(k), Val::string(v)}));
         return one(Val::list(std::move(pairs)));
       });
  sync(kEnv, "get-arguments", "func() -> list<string>",
       [](Context::State&, std::span<const Val>) { return one(Val::list({})); });
  sync(kEnv, "initial-cwd", "func() -> option<string>",
       [](Context::State&, std::span<const Val>) { return one(Val::none()); });
  sync(kExit, "exit", "func(status: result)", [](Context::State& st, std::span<const Val> a) {
    // Case 0 of the result is ok and becomes status 0; the error case becomes 1.
    int status = a[0].case_index() == 0 ? 0 : 1;
    // Stored before the trap, which is what stops the guest: exit must not return to it. The host
    // reads the status afterwards with exit_status().
    st.exit = status;
    return trap(exit_trap_text(status));
  });
  // A null source or sink is what marks the empty stdin and the discarding outputs. Each call
  // makes a new handle that counts as a resource until dropped, so a guest that keeps asking
  // without dropping ends in a trap.
  auto stream_getter = [&](const char* iface, const char* name, const char* type, bool input) {
    sync(iface, name, type, [input](Context::State& st, std::span<const Val>) -> Result {
      auto v = input ? st.new_input(nullptr) : st.new_output(nullptr);
      if (!v) return trap("too many WASI resources");
      return one(std::move(*v));
    });
  };
  stream_getter(kStdin, "get-stdin", "func() -> input-stream", true);
  stream_getter(kStdout, "get-stdout", "func() -> output-stream", false);
  stream_getter(kStderr, "get-stderr", "func() -> output-stream", false);
  linker.define_resource(kTermIn, "terminal-input", t.term_in);
  linker.define_resource(kTermOut, "terminal-output", t.term_out);
  // None tells the guest that stdin is not a terminal; the output streams below answer likewise,
  // so no terminal handle is made.
  sync("wasi:cli/terminal-stdin@0.2.6", "get-terminal-stdin", "func() -> option<terminal-input>",
       [](Context::State&, std::span<const Val>) { return one(Val::none()); });
  for (const char* which : {"stdout", "stderr"}) {
    std::string iface = fmt::format("wasi:cli/terminal-{}@0.2.6", which);
    std::string name = fmt::format("get-terminal-{}", which);
    // Defined directly and not through `sync`, as the answer needs no state; it works in a store
    // without a binding too.
    linker.define_func(iface, name, fn("func() -> option<terminal-output>"),
                       [](std::span<const Val>) -> Result { return one(Val::none()); });
  }
  // Must come after `datetime` is defined above, since the filesystem records use it.
  add_filesystem(linker, wit, t.error, t.input, t.output);
  add_sockets(linker, wit, ctx, t.error, t.pollable, t.input, t.output);
}

}  // namespace

void add_to_linker(Linker& linker, const std::shared_ptr<Context>& context) {
  // Host functions keep the context alive; the resource destructors reach
  // its state through the same lifetime (the instance holds both).
  const Context::State& s = *context->internal_state();
  // The context's current types are fixed in the linker here. Calling bind_to_store() on the same
  // context later would replace them in the state, and handles made after that would carry types
  // this linker does not know.
  define_wasi(linker, context, IoTypes{s.error_rt, s.pollable_rt, s.input_rt, s.output_rt, s.term_in_rt, s.term_out_rt});
}

// With no context, the functions that need a state trap until bind_to_store() has been called for
// the store they run in.
void add_to_linker(Linker& linker) { define_wasi(linker, nullptr, shared_io_types()); }

void bind_to_store(wasm::Store& store, const std::shared_ptr<Context>& context) {
  Context::State& s = *context->internal_state();
  const IoTypes& t = shared_io_types();
  // Handles the state makes from now on must carry the types of the shared linker, so the
  // context's own types give way to the process-wide ones. This has to happen before the guest
  // gets its first handle.
  s.error_rt = t.error;
  s.pollable_rt = t.pollable;
  s.input_rt = t.input;
  s.output_rt = t.output;
  s.term_in_rt = t.term_in;
  s.term_out_rt = t.term_out;
  // The key is the address of kBoundKey; its value plays no part.
  store.set_data(&kBoundKey, context->internal_state());
}

// The cast holds because bind_to_store() files a State under this key, and the key is local to
// this source file, so no other one can use it for something else.
Context::State* bound_state(wasm::Store& store) { return static_cast<Context::State*>(store.data(&kBoundKey)); }

const IoTypes& shared_io_types() {
  // Built once, on first use, and kept for the life of the process. Shared linkers and bound
  // contexts therefore refer to the very same type objects.
  static const IoTypes types = [] {
    auto release = [](wasm::Store& store, std::uint32_t rep) {
      // Representations are unique only within a context, so the same number may be in use in
      // several stores; the store that drops the handle decides whose entry is freed. Without a
      // bound state there is nothing to free.
      if (Context::State* st = bound_state(store)) st->release(rep);
    };
    return IoTypes{ResourceType::store_host("error", release),          ResourceType::store_host("pollable", release),
                   ResourceType::store_host("input-stream", release),   ResourceType::store_host("output-stream", release),
                   ResourceType::store_host("terminal-input", release), ResourceType::store_host("terminal-output", release)};
  }();
  return types;
}


}  // namespace zelm::wasm::wasi

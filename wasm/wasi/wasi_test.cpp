/*
 * Checks the WASI host functions in two ways: by looking them up in a linker and calling them with
 * component values, and by running a guest component that imports them. The fixture's context
 * reads its monotonic time from a plain variable, so a test moves time by assigning to it. A call
 * that has to wait answers pending; the test then plays the driver, reading wake_at, advancing the
 * clock, and taking the results from wake. The guest tests hand those results to resume, and a
 * later test does the same with two stores behind one linker.
 */
#include "wasm/wasi/wasi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zelm::wasm::wasi {
namespace {

using component::HostAnswer;
using component::Linker;
using component::Val;

// GoogleTest builds a new fixture for every test, so the clock starts at 1000, and the context
// starts without live resources or an exit status, whatever ran before.
struct Wasi : ::testing::Test {
  std::uint64_t clock = 1000;
  std::shared_ptr<Context> ctx;
  Linker linker;

  Wasi() {
    Options o;
    o.environment = {{"A", "1"}, {"ZELM_CACHE_INJECTION_TTL", "30"}};
    // Reads the member at the time of the call, so an assignment to clock takes effect at once.
    // The captured this ties the context's use to the fixture's lifetime.
    o.monotonic_now = [this] { return clock; };
    o.wall_now = [] { return std::pair<std::uint64_t, std::uint32_t>{1700000000, 5}; };
    ctx = std::make_shared<Context>(std::move(o));
    // The linker is tied to this one context, which is why the direct calls below work without a
    // store.
    add_to_linker(linker, ctx);
  }

  // Calls a host function as a guest would (asynchronous ones included).
  HostAnswer call(std::string_view iface, std::string_view name, std::vector<Val> args = {}) {
    // EXPECT_NE does not stop the function, so the null test after it is needed before the item is
    // dereferenced; an unknown name becomes a trap answer.
    const Linker::Item* it = linker.find(iface, name);
    EXPECT_NE(it, nullptr) << iface << " " << name;
    if (!it) return HostAnswer::trap("undefined");
    // An asynchronous function already answers with a HostAnswer, which may be pending. A plain
    // one gives an expected: its error becomes a trap and its values a ready answer, so the tests
    // can treat both kinds alike.
    if (it->async_fn) return (*it->async_fn)(args);
    auto r = (*it->fn)(args);
    if (!r) return HostAnswer::trap(r.error());
    return HostAnswer::ready(std::move(*r));
  }
  // For functions with exactly one result: a pending answer, a trap or another result count fails
  // the test. A function without a result, such as pollable.block, has to go through call instead.
  // The trap text is dereferenced only when the expectation fails, that is, when there is one.
  Val value(std::string_view iface, std::string_view name, std::vector<Val> args = {}) {
    auto a = call(iface, name, std::move(args));
    EXPECT_FALSE(a.is_pending());
    EXPECT_FALSE(a.trap_message().has_value()) << *a.trap_message();
    EXPECT_EQ(a.results().size(), 1u);
    return a.results().empty() ? Val::none() : a.results()[0];
  }
  // A call that does not trap gives the placeholder text, so the comparison in the test fails with
  // a readable message and no empty optional is dereferenced.
  std::string trap_of(std::string_view iface, std::string_view name, std::vector<Val> args = {}) {
    auto a = call(iface, name, std::move(args));
    return a.trap_message().value_or("(no trap)");
  }
};

TEST_F(Wasi, EveryFunctionOfTheCommandWorldIsDefined) {
  const std::pair<const char*, const char*> defs[] = {
      {"wasi:io/error@0.2.6", "[method]error.to-debug-string"},
      {"wasi:io/poll@0.2.6", "[method]pollable.ready"},
      {"wasi:io/poll@0.2.6", "[method]pollable.block"},
      {"wasi:io/poll@0.2.6", "poll"},
      {"wasi:io/streams@0.2.6", "[method]input-stream.read"},
      {"wasi:io/streams@0.2.6", "[method]input-stream.blocking-read"},
      {"wasi:io/streams@0.2.6", "[method]input-stream.skip"},
      {"wasi:io/streams@0.2.6", "[method]input-stream.blocking-skip"},
      {"wasi:io/streams@0.2.6", "[method]input-stream.subscribe"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.check-write"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.write"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.blocking-write-and-flush"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.flush"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.blocking-flush"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.subscribe"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.write-zeroes"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.blocking-write-zeroes-and-flush"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.splice"},
      {"wasi:io/streams@0.2.6", "[method]output-stream.blocking-splice"},
      {"wasi:clocks/wall-clock@0.2.6", "now"},
      {"wasi:clocks/wall-clock@0.2.6", "resolution"},
      {"wasi:clocks/monotonic-clock@0.2.6", "now"},
      {"wasi:clocks/monotonic-clock@0.2.6", "resolution"},
      {"wasi:clocks/monotonic-clock@0.2.6", "subscribe-instant"},
      {"wasi:clocks/monotonic-clock@0.2.6", "subscribe-duration"},
      {"wasi:random/random@0.2.6", "get-random-bytes"},
      {"wasi:random/random@0.2.6", "get-random-u64"},
      {"wasi:random/insecure@0.2.6", "get-insecure-random-bytes"},
      {"wasi:random/insecure@0.2.6", "get-insecure-random-u64"},
      {"wasi:random/insecure-seed@0.2.6", "insecure-seed"},
      {"wasi:cli/environment@0.2.6", "get-environment"},
      {"wasi:cli/environment@0.2.6", "get-arguments"},
      {"wasi:cli/environment@0.2.6", "initial-cwd"},
      {"wasi:cli/exit@0.2.6", "exit"},
      {"wasi:cli/stdin@0.2.6", "get-stdin"},
      {"wasi:cli/stdout@0.2.6", "get-stdout"},
      {"wasi:cli/stderr@0.2.6", "get-stderr"},
      {"wasi:cli/terminal-stdin@0.2.6", "get-terminal-stdin"},
      {"wasi:cli/terminal-stdout@0.2.6", "get-terminal-stdout"},
      {"wasi:cli/terminal-stderr@0.2.6", "get-terminal-stderr"},
  };
  // ASSERT_NE ends the test at the first missing name because the next line reads through the
  // pointer.
  for (const auto& [iface, name] : defs) {
    const Linker::Item* it = linker.find(iface, name);
    ASSERT_NE(it, nullptr) << iface << " " << name;
    EXPECT_NE(it->type, nullptr) << iface << " " << name;
  }
  // Resources are found by the same lookup as functions but carry a resource type in place of a
  // function type. The list's type is spelled out because a range-for cannot deduce it from nested
  // braces.
  for (const auto& [iface, res] : std::initializer_list<std::pair<const char*, const char*>>{
           {"wasi:io/error@0.2.6", "error"},
           {"wasi:io/poll@0.2.6", "pollable"},
           {"wasi:io/streams@0.2.6", "input-stream"},
           {"wasi:io/streams@0.2.6", "output-stream"},
           {"wasi:cli/terminal-input@0.2.6", "terminal-input"},
           {"wasi:cli/terminal-output@0.2.6", "terminal-output"}}) {
    const Linker::Item* it = linker.find(iface, res);
    ASSERT_NE(it, nullptr) << res;
    EXPECT_NE(it->resource, nullptr) << res;
  }
  // A guest built against an earlier 0.2 release links to the same.
  EXPECT_NE(linker.find("wasi:io/streams@0.2.0", "[method]input-stream.read"), nullptr);
  // Both lookups name a version other than the 0.2.6 that was defined. The guest tests further
  // down depend on this matching, since their component imports 0.2.3.
  EXPECT_NE(linker.find("wasi:cli/environment@0.2.3", "get-environment"), nullptr);
}

TEST_F(Wasi, FilesystemHasNoPreopensAndEveryDescriptorCallFails) {
  EXPECT_EQ(value("wasi:filesystem/preopens@0.2.6", "get-directories").list_size(), 0u);
  const Linker::Item* d = linker.find("wasi:filesystem/types@0.2.6", "descriptor");
  ASSERT_NE(d, nullptr);
  // With no preopened directory there is no descriptor to obtain, so one is made up from the
  // resource type and an arbitrary representation, 7.
  Val fd = Val::borrow(d->resource, 7);
  const std::string bad = Val::err(Val::enum_(3)).to_string();  // bad-descriptor
  for (const char* m : {"read-via-stream", "write-via-stream", "append-via-stream", "advise", "sync-data",
                        "get-flags", "get-type", "set-size", "set-times", "read", "write", "read-directory", "sync",
                        "create-directory-at", "stat", "stat-at", "set-times-at", "link-at", "open-at",
                        "readlink-at", "remove-directory-at", "rename-at", "symlink-at", "unlink-file-at",
                        "metadata-hash", "metadata-hash-at"}) {
    // Method names have the form [method]resource.name, so the table holds just the last part.
    const Linker::Item* it = linker.find("wasi:filesystem/types@0.2.6", std::string("[method]descriptor.") + m);
    ASSERT_NE(it, nullptr) << m;
    // A position of 0 means that the type's text begins with this signature, so self is a borrow
    // and the call does not consume the descriptor.
    EXPECT_EQ(component::to_string(*it->type).find("func(self: borrow<descriptor>"), 0u) << m;
    // Passes self alone even to methods that take more parameters. This works as long as the
    // function answers its error without reading the others; one that starts to read them needs
    // full arguments here.
    auto r = (*it->fn)(std::vector<Val>{fd});
    ASSERT_TRUE(r.has_value()) << m;
    EXPECT_EQ((*r)[0].to_string(), bad) << m;
  }
  // The answer is false even though both arguments are the same borrowed value.
  EXPECT_FALSE(value("wasi:filesystem/types@0.2.6", "[method]descriptor.is-same-object", {fd, fd}).as_bool());
  EXPECT_NE(linker.find("wasi:filesystem/types@0.2.6", "filesystem-error-code"), nullptr);
  EXPECT_NE(linker.find("wasi:filesystem/types@0.2.6", "[method]directory-entry-stream.read-directory-entry"),
            nullptr);
}

// Sockets fail with error results and not with traps, so a guest that merely links to them can
// carry on. Creating, binding and connecting give error case 1, and a name lookup gives case 20.
TEST_F(Wasi, SocketsAreLinkableButNoneCanBeMadeAndNamesDoNotResolve) {
  const std::string denied = Val::err(Val::enum_(1)).to_string();
  const std::string failed = Val::err(Val::enum_(20)).to_string();  // permanent-resolver-failure
  EXPECT_EQ(value("wasi:sockets/tcp-create-socket@0.2.6", "create-tcp-socket", {Val::enum_(0)}).to_string(), denied);
  EXPECT_EQ(value("wasi:sockets/udp-create-socket@0.2.6", "create-udp-socket", {Val::enum_(1)}).to_string(), denied);
  Val net = value("wasi:sockets/instance-network@0.2.6", "instance-network");
  // The network comes back as an owned value while the functions take a borrow. The borrow is
  // built from the same resource type and representation, so one network can serve all the calls
  // below.
  Val net_b = Val::borrow(net.resource_type(), net.rep());
  EXPECT_EQ(value("wasi:sockets/ip-name-lookup@0.2.6", "resolve-addresses", {net_b, Val::string("example.org")})
                .to_string(),
            failed);
  for (const char* iface : {"wasi:sockets/tcp@0.2.6", "wasi:sockets/udp@0.2.6"}) {
    bool tcp = std::string_view(iface).find("tcp") != std::string_view::npos;
    const Linker::Item* rt = linker.find(iface, tcp ? "tcp-socket" : "udp-socket");
    ASSERT_NE(rt, nullptr);
    // Creation was refused above, so the socket too is a made-up borrow of the right resource
    // type.
    Val sock = Val::borrow(rt->resource, 1);
    Val addr = Val::variant(0, Val::record({Val::u16(80), Val::tuple({Val::u8(127), Val::u8(0), Val::u8(0), Val::u8(1)})}));
    std::string prefix = tcp ? "[method]tcp-socket." : "[method]udp-socket.";
    EXPECT_EQ(value(iface, prefix + "start-bind", {sock, net_b, addr}).to_string(), denied) << iface;
    // In WASI 0.2 start-connect belongs to TCP sockets; a UDP socket has no such method to look
    // up.
    if (tcp) {
      EXPECT_EQ(value(iface, prefix + "start-connect", {sock, net_b, addr}).to_string(), denied);
    }
    // The refused start-bind leaves nothing to finish, and the answer is error case 9, not the
    // case 1 of the refusal.
    EXPECT_EQ(value(iface, prefix + "finish-bind", {sock}).to_string(), Val::err(Val::enum_(9)).to_string());
  }
  EXPECT_NE(linker.find("wasi:sockets/udp@0.2.6", "[method]outgoing-datagram-stream.send"), nullptr);
  EXPECT_NE(linker.find("wasi:sockets/network@0.2.6", "network-error-code"), nullptr);
}

TEST_F(Wasi, EnvironmentIsTheContextsPairsWithoutArgumentsOrDirectory) {
  // Comparing the whole list as text also pins the order of the pairs, which has to be that of
  // Options::environment.
  EXPECT_EQ(value("wasi:cli/environment@0.2.6", "get-environment").to_string(),
            Val::list({Val::tuple({Val::string("A"), Val::string("1")}),
                       Val::tuple({Val::string("ZELM_CACHE_INJECTION_TTL"), Val::string("30")})})
                .to_string());
  EXPECT_EQ(value("wasi:cli/environment@0.2.6", "get-arguments").list_size(), 0u);
  EXPECT_EQ(value("wasi:cli/environment@0.2.6", "initial-cwd").to_string(), Val::none().to_string());
  for (const char* t : {"stdin", "stdout", "stderr"})
    EXPECT_EQ(value(std::string("wasi:cli/terminal-") + t + "@0.2.6", std::string("get-terminal-") + t).to_string(),
              Val::none().to_string());
}

TEST_F(Wasi, StdinIsEmptyAndClosedStdoutDiscardsWithinItsBudget) {
  Val in = value("wasi:cli/stdin@0.2.6", "get-stdin");
  // The stream methods take a borrow of the stream, so the owned handle stays with the test and
  // can be used again.
  Val in_b = Val::borrow(in.resource_type(), in.rep());
  const std::string closed = Val::err(Val::variant(1)).to_string();
  EXPECT_EQ(value("wasi:io/streams@0.2.6", "[method]input-stream.read", {in_b, Val::u64(10)}).to_string(), closed);
  // On a closed stream the blocking read has nothing to wait for: value would fail the test if the
  // answer were pending.
  EXPECT_EQ(value("wasi:io/streams@0.2.6", "[method]input-stream.blocking-read", {in_b, Val::u64(10)}).to_string(),
            closed);
  EXPECT_EQ(value("wasi:io/streams@0.2.6", "[method]input-stream.skip", {in_b, Val::u64(1)}).to_string(), closed);

  Val out = value("wasi:cli/stdout@0.2.6", "get-stdout");
  Val out_b = Val::borrow(out.resource_type(), out.rep());
  // Writing before check-write granted anything traps.
  EXPECT_EQ(trap_of("wasi:io/streams@0.2.6", "[method]output-stream.write", {out_b, Val::bytes("x")}),
            "output-stream.write of 1 bytes, check-write permitted 0");
  // This grant starts the arithmetic of the next two writes: 65536 permitted, 65000 written, 536
  // left, so 600 more bytes trap and the message names the 536.
  EXPECT_EQ(value("wasi:io/streams@0.2.6", "[method]output-stream.check-write", {out_b}).to_string(),
            Val::ok(Val::u64(kWriteBudget)).to_string());
  EXPECT_EQ(value("wasi:io/streams@0.2.6", "[method]output-stream.write", {out_b, Val::bytes(std::string(65000, 'a'))})
                .to_string(),
            Val::ok().to_string());
  EXPECT_EQ(trap_of("wasi:io/streams@0.2.6", "[method]output-stream.write", {out_b, Val::bytes(std::string(600, 'a'))}),
            "output-stream.write of 600 bytes, check-write permitted 536");
  // This call has a limit of its own and needs no check-write first: 4096 bytes pass although the
  // last grant had just 536 left, and 4097 trap.
  EXPECT_EQ(value("wasi:io/streams@0.2.6", "[method]output-stream.blocking-write-and-flush",
                  {out_b, Val::bytes(std::string(4096, 'b'))})
                .to_string(),
            Val::ok().to_string());
  EXPECT_EQ(trap_of("wasi:io/streams@0.2.6", "[method]output-stream.blocking-write-and-flush",
                    {out_b, Val::bytes(std::string(4097, 'b'))}),
            "output-stream.blocking-write-and-flush of 4097 bytes, at most 4096");
  // Splicing reads from the empty stdin, so the closed state of the input becomes the result of
  // the output stream's method.
  EXPECT_EQ(value("wasi:io/streams@0.2.6", "[method]output-stream.splice", {out_b, in_b, Val::u64(5)}).to_string(),
            closed);
  // The two are the stdin and stdout handles; the borrows made from them add nothing to the count.
  EXPECT_EQ(ctx->live_resources(), 2u);
}

TEST_F(Wasi, PollSuspendsUntilTheClockReachesTheFirstDeadline) {
  // A duration counts from the current clock, so this one is due at 1000 + 500 = 1500, while the
  // instant on the next line is absolute and due at 5000.
  Val soon = value("wasi:clocks/monotonic-clock@0.2.6", "subscribe-duration", {Val::u64(500)});
  Val later = value("wasi:clocks/monotonic-clock@0.2.6", "subscribe-instant", {Val::u64(5000)});
  auto b = [](const Val& v) { return Val::borrow(v.resource_type(), v.rep()); };
  EXPECT_FALSE(value("wasi:io/poll@0.2.6", "[method]pollable.ready", {b(soon)}).as_bool());

  // The later deadline comes first in the list, so the index of the ready pollable (1) differs
  // from its rank by time.
  auto a = call("wasi:io/poll@0.2.6", "poll", {Val::list({b(later), b(soon)})});
  ASSERT_TRUE(a.is_pending());
  // The earlier of 5000 and 1500 decides when the driver has to look again.
  EXPECT_EQ(ctx->wake_at(), 1500u);
  // An early wake gives nothing but leaves the call suspended, so the same wait can still be
  // answered after the clock has moved.
  EXPECT_FALSE(ctx->wake().has_value());  // not due yet
  clock = 1500;
  auto r = ctx->wake();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  // The answer holds indexes into the polled list, not pollables: at 1500 the one at index 1 is
  // due and the one at index 0 is not.
  EXPECT_EQ((*r)[0].to_string(), Val::list({Val::u32(1)}).to_string());
  // Taking the results ended the suspension, so there is no instant left to wait for.
  EXPECT_FALSE(ctx->wake_at().has_value());

  // Ready pollables answer at once, in list order.
  clock = 6000;
  // Both deadlines have passed at 6000. The pollable that answered before is still ready, so a
  // clock pollable can be polled again.
  EXPECT_EQ(value("wasi:io/poll@0.2.6", "poll", {Val::list({b(soon), b(later)})}).to_string(),
            Val::list({Val::u32(0), Val::u32(1)}).to_string());
  auto blk = call("wasi:io/poll@0.2.6", "[method]pollable.block", {b(soon)});
  EXPECT_FALSE(blk.is_pending());

  EXPECT_EQ(trap_of("wasi:io/poll@0.2.6", "poll", {Val::list({})}), "poll: the list of pollables is empty");
  EXPECT_EQ(value("wasi:clocks/monotonic-clock@0.2.6", "now").as_u64(), 6000u);
  EXPECT_EQ(value("wasi:clocks/wall-clock@0.2.6", "now").to_string(),
            Val::record({Val::u64(1700000000), Val::u32(5)}).to_string());
}

TEST_F(Wasi, BlockOnAClockSuspendsAndResumesWithNothing) {
  Val p = value("wasi:clocks/monotonic-clock@0.2.6", "subscribe-duration", {Val::u64(10)});
  auto a = call("wasi:io/poll@0.2.6", "[method]pollable.block", {Val::borrow(p.resource_type(), p.rep())});
  ASSERT_TRUE(a.is_pending());
  // 1000 + 10, the single deadline of this wait.
  EXPECT_EQ(ctx->wake_at(), 1010u);
  clock = 2000;
  auto r = ctx->wake();
  ASSERT_TRUE(r.has_value());
  // block has no result, so its answer is an engaged optional holding an empty vector. A driver
  // must not mistake that for nullopt, which means not ready.
  EXPECT_TRUE(r->empty());
}

TEST_F(Wasi, ExitEndsTheCallLikeATrapAndKeepsTheStatus) {
  // The argument is a result value: err gives status 1 and ok gives 0. The second exit below
  // replaces the status kept from the first.
  EXPECT_EQ(trap_of("wasi:cli/exit@0.2.6", "exit", {Val::err()}), "component exited with status 1");
  EXPECT_EQ(ctx->exit_status(), 1);
  EXPECT_EQ(trap_of("wasi:cli/exit@0.2.6", "exit", {Val::ok()}), "component exited with status 0");
  EXPECT_EQ(ctx->exit_status(), 0);
}

TEST_F(Wasi, RandomAnswersTheLengthAskedUpToTheBound) {
  EXPECT_EQ(value("wasi:random/random@0.2.6", "get-random-bytes", {Val::u64(0)}).list_size(), 0u);
  EXPECT_EQ(value("wasi:random/random@0.2.6", "get-random-bytes", {Val::u64(33)}).list_size(), 33u);
  EXPECT_EQ(value("wasi:random/insecure@0.2.6", "get-insecure-random-bytes", {Val::u64(7)}).list_size(), 7u);
  // One byte above the bound of 1048576. The length traps and is not cut down to the bound.
  EXPECT_EQ(trap_of("wasi:random/random@0.2.6", "get-random-bytes", {Val::u64(kMaxRandomBytes + 1)}),
            "get-random-bytes of 1048577 bytes, at most 1048576");
  // The largest 64-bit length shows that the check sees the full value and not a narrowed one.
  EXPECT_EQ(trap_of("wasi:random/insecure@0.2.6", "get-insecure-random-bytes", {Val::u64(UINT64_MAX)}),
            "get-insecure-random-bytes of 18446744073709551615 bytes, at most 1048576");
  // The seed stays the same for one context.
  EXPECT_EQ(value("wasi:random/insecure-seed@0.2.6", "insecure-seed").to_string(),
            value("wasi:random/insecure-seed@0.2.6", "insecure-seed").to_string());
  // Two independent 64-bit draws are equal with a chance of about one in 2^64, so a failure here
  // points to a repeating generator.
  EXPECT_NE(value("wasi:random/random@0.2.6", "get-random-u64").as_u64(),
            value("wasi:random/random@0.2.6", "get-random-u64").as_u64());
}

}  // namespace
}  // namespace zelm::wasm::wasi

// ---- a guest component of the restricted world ------------------------------
// tests/fixtures/component/guests/wasi.c, built by the component fixtures
// step; it imports wasi:io and wasi:clocks at 0.2.3.

namespace zelm::wasm::wasi {
namespace {

using component::ComponentCall;
using component::Component;

// Loads the component on the first call and shares it among the tests of the process. A failed
// load is kept as null as well, so callers assert on the pointer before they use it.
std::shared_ptr<const Component> wasi_guest() {
  static std::shared_ptr<const Component> c = []() -> std::shared_ptr<const Component> {
    const char* dir = std::getenv("ZELM_COMPONENT_FIXTURES");
    EXPECT_NE(dir, nullptr) << "ZELM_COMPONENT_FIXTURES is not set";
    if (!dir) return nullptr;
    // A file that cannot be opened raises no error here: the stream yields no bytes and the loader
    // is given an empty vector.
    std::ifstream in(std::string(dir) + "/wasi.wasm", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto r = component::load_component(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : nullptr;
  }();
  return c;
}

// Adds a store and a guest instance to the host-side fixture. Members are destroyed in reverse
// order, so the instance goes before its store, and both go before the linker and context of the
// base.
struct WasiGuest : Wasi {
  Store store;
  std::unique_ptr<component::Instance> inst;
  // A fatal assertion needs a function returning void, which a constructor is not. When one fails
  // here, GoogleTest skips the test body, so the tests can rely on inst being set.
  void SetUp() override {
    ASSERT_NE(wasi_guest(), nullptr);
    auto i = component::instantiate(store, *wasi_guest(), linker);
    ASSERT_TRUE(i.has_value()) << i.error().one_line();
    inst = std::move(*i);
  }
  // Gives the guest's results or the trap text of one complete call. A test that expects a
  // suspension uses start and keeps the ComponentCall, because it needs something to resume.
  std::expected<std::vector<Val>, std::string> run(std::string_view name, std::vector<Val> args = {}) {
    auto f = inst->func("zelm:wasi-test/probe@0.1.0", name);
    EXPECT_TRUE(f.has_value());
    if (!f) return std::unexpected(std::string("no export"));
    return f->call(args);
  }
};

TEST_F(WasiGuest, SeesTheEnvironmentAnEmptyStdinAndADiscardingStdout) {
  auto env = run("env");
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ((*env)[0].str(), "A=1;ZELM_CACHE_INJECTION_TTL=30;");
  auto in = run("read-in");
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ((*in)[0].as_u32(), 2u);  // closed
  auto out = run("write-out", {Val::u32(1000)});
  ASSERT_TRUE(out.has_value()) << out.error();
  // The guest answers what check-write granted, not how much it wrote: 1000 bytes written, 65536
  // answered.
  EXPECT_EQ((*out)[0].as_u32(), kWriteBudget);
  // One byte beyond the grant. The host function's trap ends the guest call, and its text is
  // searched for within the error because the error may hold more around it.
  auto past = run("write-out", {Val::u32(kWriteBudget + 1)});
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().find("output-stream.write of 65537 bytes, check-write permitted 65536"), std::string::npos)
      << past.error();
}

TEST_F(WasiGuest, PollOnAClockSuspendsTheCallUntilTheDriverResumesIt) {
  auto f = inst->func("zelm:wasi-test/probe@0.1.0", "wait");
  ASSERT_TRUE(f.has_value());
  ComponentCall call = f->start({Val::u64(250)});
  // run returns as soon as the guest's poll answers pending; the thread is not blocked, and the
  // test decides when time moves.
  ASSERT_EQ(call.run(), ComponentCall::State::Suspended);
  // The guest asked for 250 nanoseconds at clock 1000.
  ASSERT_EQ(ctx->wake_at(), 1250u);
  clock = 1250;
  auto values = ctx->wake();
  ASSERT_TRUE(values.has_value());
  // The values from wake become the results of the suspended host call, and the guest goes on from
  // there to its end.
  ASSERT_EQ(call.resume(std::move(*values)), ComponentCall::State::Done) << call.trap_message();
  EXPECT_EQ(call.results()[0].as_u32(), 100u);
  // Due at once: no suspension.
  auto now = run("wait", {Val::u64(0)});
  // A duration of 0 is due at the current instant, so call completes with the same answer as the
  // suspended run.
  ASSERT_TRUE(now.has_value()) << now.error();
  EXPECT_EQ((*now)[0].as_u32(), 100u);
  EXPECT_EQ(ctx->live_resources(), 0u);  // the guest dropped its pollables
}

TEST_F(WasiGuest, ExitEndsTheCallWithTheStatus) {
  auto ok = run("quit", {Val::bool_(false)});
  ASSERT_FALSE(ok.has_value());
  // An exit with status 0 is still an error of the call. exit_status is what tells it apart from a
  // real trap.
  EXPECT_NE(ok.error().find("component exited with status 0"), std::string::npos) << ok.error();
  EXPECT_EQ(ctx->exit_status(), 0);
}

// One linker for many stores: each call sees the context bound to its own
// store.
TEST(WasiShared, EachStoreSeesTheEnvironmentOfItsOwnContextThroughOneLinker) {
  ASSERT_NE(wasi_guest(), nullptr);
  Linker shared;
  // Fills the linker before any context exists; a function finds its context through the store
  // when it is called.
  add_to_linker(shared);
  const std::vector<std::pair<std::string, std::string>> envs[2] = {{{"KIND", "first"}}, {{"KIND", "second"}, {"N", "2"}}};
  std::shared_ptr<Context> ctx[2];
  Store stores[2];
  std::unique_ptr<component::Instance> insts[2];
  std::uint64_t clock = 1000;
  for (int i = 0; i < 2; ++i) {
    Options o;
    o.environment = envs[i];
    // Both contexts read the same variable by reference, so one assignment moves time for both
    // stores.
    o.monotonic_now = [&clock] { return clock; };
    ctx[i] = std::make_shared<Context>(std::move(o));
    // Follows the order the shared linker asks for: context, binding, then instantiation.
    bind_to_store(stores[i], ctx[i]);
    auto inst = component::instantiate(stores[i], *wasi_guest(), shared);
    ASSERT_TRUE(inst) << inst.error().one_line();
    insts[i] = std::move(*inst);
  }
  // Both calls wait on a clock at once, each in its own context.
  std::optional<ComponentCall> waits[2];
  for (int i = 0; i < 2; ++i) {
    auto f = insts[i]->func("zelm:wasi-test/probe@0.1.0", "wait");
    ASSERT_TRUE(f);
    // Waits of 100 and 200 from clock 1000 give different deadlines, 1100 and 1200, so a mix-up of
    // the two contexts would show in wake_at.
    waits[i].emplace(f->start({Val::u64(100 * (i + 1))}));
    ASSERT_EQ(waits[i]->run(), ComponentCall::State::Suspended);
  }
  EXPECT_EQ(ctx[0]->wake_at(), 1100u);
  EXPECT_EQ(ctx[1]->wake_at(), 1200u);
  const char* want[2] = {"KIND=first;", "KIND=second;N=2;"};
  // Both waits are due at 1200, so either call could be resumed first.
  clock = 1200;
  // Resumes in the reverse of the starting order: neither call may depend on the other one having
  // finished.
  for (int i : {1, 0}) {
    auto values = ctx[i]->wake();
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(waits[i]->resume(std::move(*values)), ComponentCall::State::Done) << waits[i]->trap_message();
    // Calls the same instance again after its suspended call is done, to see that the store still
    // leads to its own environment.
    auto env = insts[i]->func("zelm:wasi-test/probe@0.1.0", "env");
    ASSERT_TRUE(env);
    auto got = env->call({});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)[0].str(), want[i]);
    EXPECT_EQ(ctx[i]->live_resources(), 0u);
  }
  // A store without a context: its calls trap.
  Store bare;
  auto inst = component::instantiate(bare, *wasi_guest(), shared);
  // Instantiation succeeds without a context; the missing binding comes to light when the guest
  // calls a WASI function.
  ASSERT_TRUE(inst) << inst.error().one_line();
  auto env = (*inst)->func("zelm:wasi-test/probe@0.1.0", "env");
  ASSERT_TRUE(env);
  auto got = env->call({});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("no WASI context is bound to this store"), std::string::npos) << got.error();
}

TEST(WasiLink, AGuestFailsToInstantiateWithoutTheWasiInterfaces) {
  ASSERT_NE(wasi_guest(), nullptr);
  Store store;
  component::Linker empty;
  auto i = component::instantiate(store, *wasi_guest(), empty);
  ASSERT_FALSE(i.has_value());
  // Compares the first 16 characters, up to and including the backtick, so the test does not
  // depend on which import is reported first.
  EXPECT_EQ(i.error().message().substr(0, 16), "missing import `");
}

}  // namespace
}  // namespace zelm::wasm::wasi

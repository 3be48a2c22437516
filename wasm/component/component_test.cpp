// Tests of the component layer against guests compiled and wrapped at test
// time (tests/fixtures/component), and against hand-made bad binaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "base/json/json.h"
#include "wasm/component/component.h"
#include "wasm/component/instance.h"
#include "wasm/component/wit.h"

namespace zelm::wasm::component {
namespace {

// Reads a whole fixture file as bytes. The checks are the non-fatal EXPECT kind, since ASSERT
// macros only work in functions returning void, so a missing variable or file yields an empty
// vector and the caller carries on. Tests that would misread an empty file assert on its size
// themselves.
std::vector<std::uint8_t> read_fixture(const std::string& name) {
  const char* dir = std::getenv("ZELM_COMPONENT_FIXTURES");
  EXPECT_NE(dir, nullptr) << "ZELM_COMPONENT_FIXTURES is not set";
  if (!dir) return {};
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Loads the main guest once per process and shares it among the tests, which works because a
// Component is immutable. A failed load is kept as well: later calls get the same null pointer
// without a second attempt, so callers assert on it before dereferencing.
std::shared_ptr<const Component> guest() {
  static std::shared_ptr<const Component> c = [] {
    auto bytes = read_fixture("guest.wasm");
    auto r = load_component(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : nullptr;
  }();
  return c;
}

// The WIT types of the test world (tests/fixtures/component/wit/test.wit),
// read by the host's WIT layer.
WitScope test_types() {
  WitScope w;
  // Names, member order and types here have to agree with the guest's own WIT, because function
  // checks compare types structurally: swapping x and y of point would make typed_func refuse
  // echo-point.
  auto r = w.define(R"(
    record point { x: s32, y: s32, label: string }
    variant shape { none, circle(f32), rect(point), name(string), big(u64) }
    enum color { red, green, blue }
    flags perms { read, write, exec }
    record entry { name: string, value: list<u8> }
    record wide {
      a: u8, b: s8, c: u16, d: s16, e: u32, f: s32, g: u64, h: s64, i: f32, j: f64,
      k: char, l: bool, m: string, n: list<u8>, o: option<u16>, p: option<u64>, q: option<string>,
    }
    type pair = tuple<u8, string, f64>;
  )");
  EXPECT_TRUE(r.has_value()) << r.error();
  return w;
}

// The types of the test world looked up once by name. The wit member has to stay first: members
// are initialised in declaration order, and the others are all read out of it.
struct Types {
  WitScope wit = test_types();
  TypeRef point = wit.find("point");
  TypeRef shape = wit.find("shape");
  TypeRef color = wit.find("color");
  TypeRef perms = wit.find("perms");
  TypeRef entry = wit.find("entry");
  TypeRef tuple = wit.find("pair");
  TypeRef option = *wit.type("option<string>");
  TypeRef result = *wit.type("result<u32, string>");
  TypeRef wide = wit.find("wide");
};

// The version is part of the interface name. Host defines its functions under these strings and
// the tests look up exports by them, so a changed version in the fixture has to be changed here
// too.
constexpr const char* kHost = "zelm:test/host@0.1.0";
constexpr const char* kRoundtrip = "zelm:test/roundtrip@0.1.0";
constexpr const char* kRes = "zelm:test/res@0.1.0";
constexpr const char* kBlobs = "zelm:test/blobs@0.1.0";
constexpr const char* kBlobUser = "zelm:test/blob-user@0.1.0";
constexpr const char* kBad = "zelm:test/bad@0.1.0";
constexpr const char* kBench = "zelm:test/bench@0.1.0";

// Walks a type recursively through its fields and its element or payload types a and b. A list of
// entry, for example, is true through a, then the field name; list<u8> is false. Null types are
// skipped, as a variant case without payload has none.
bool uses_strings(const CType& t) {
  if (t.kind == Kind::String) return true;
  for (const auto& f : t.fields)
    if (f.type && uses_strings(*f.type)) return true;
  return (t.a && uses_strings(*t.a)) || (t.b && uses_strings(*t.b));
}

// One value to send through a guest function called echo- plus the name. Names may repeat, as
// string and shape do, to send several values of one type.
struct EchoCase {
  const char* name;
  TypeRef type;
  Val value;
};

std::vector<EchoCase> echo_cases() {
  Types ty;
  // Longer than one 64 KiB page of WebAssembly memory, so this string cannot fit in a single page.
  std::string big(70000, 'x');
  // Integers lie near the ends of their ranges, so a wrong width or sign shows, and shape appears
  // once for each of its five cases. Flags 0b101 are read and exec, enum 2 is blue. The 17 fields
  // of wide need more than the 16 flat parameters the canonical ABI allows, so that record travels
  // through memory.
  return {
      {"bool", t::bool_(), Val::bool_(true)},
      {"u8", t::u8(), Val::u8(250)},
      {"s8", t::s8(), Val::s8(-100)},
      {"u16", t::u16(), Val::u16(65000)},
      {"s16", t::s16(), Val::s16(-32000)},
      {"u32", t::u32(), Val::u32(4000000000u)},
      {"s32", t::s32(), Val::s32(-2000000000)},
      {"u64", t::u64(), Val::u64(18000000000000000000ull)},
      {"s64", t::s64(), Val::s64(-9000000000000000000ll)},
      {"f32", t::f32(), Val::f32(3.25f)},
      {"f64", t::f64(), Val::f64(-1e300)},
      {"char", t::char_(), Val::char_(U'\U0001F600')},
      {"string", t::string(), Val::string("grüße, мир")},
      {"string", t::string(), Val::string("")},
      {"string", t::string(), Val::string(big)},
      {"bytes", t::list(t::u8()), Val::bytes(std::string("\x00\x01\xff", 3))},
      {"strings", t::list(t::string()), Val::list({Val::string("a"), Val::string(""), Val::string("ccc")})},
      {"point", ty.point, Val::record({Val::s32(-1), Val::s32(2), Val::string("p")})},
      {"tuple", ty.tuple, Val::tuple({Val::u8(7), Val::string("seven"), Val::f64(7.5)})},
      {"shape", ty.shape, Val::variant(0)},
      {"shape", ty.shape, Val::variant(1, Val::f32(1.5f))},
      {"shape", ty.shape, Val::variant(2, Val::record({Val::s32(3), Val::s32(4), Val::string("r")}))},
      {"shape", ty.shape, Val::variant(3, Val::string("name"))},
      {"shape", ty.shape, Val::variant(4, Val::u64(1ull << 40))},
      {"color", ty.color, Val::enum_(2)},
      {"perms", ty.perms, Val::flags(0b101)},
      {"option", ty.option, Val::none()},
      {"option", ty.option, Val::some(Val::string("some"))},
      {"result", ty.result, Val::ok(Val::u32(42))},
      {"result", ty.result, Val::err(Val::string("bad"))},
      {"entries", t::list(ty.entry),
       Val::list({Val::record({Val::string("k1"), Val::bytes("v1")}), Val::record({Val::string("k2"), Val::bytes("")})})},
      {"wide", ty.wide,
       Val::record({Val::u8(1), Val::s8(-2), Val::u16(3), Val::s16(-4), Val::u32(5), Val::s32(-6), Val::u64(7),
                    Val::s64(-8), Val::f32(9.5f), Val::f64(10.25), Val::char_(U'é'), Val::bool_(true),
                    Val::string("m"), Val::bytes("nn"), Val::some(Val::u16(15)), Val::none(),
                    Val::some(Val::string("q"))})},
  };
}

// The host side of the test world, recording what guests hand it.
struct Host {
  Types ty;
  // Arguments of the echo imports in call order. Nothing resets it between calls, so a test clears
  // it before each call whose host side it checks.
  std::vector<Val> seen;
  // The index in this vector is the representation number of a blob. Entries are never removed,
  // not even when a blob is dropped, so numbers already handed out keep their meaning.
  std::vector<std::string> blobs;
  std::vector<std::uint32_t> blob_drops;
  // The callback records which representation was dropped. It captures this, as the handlers below
  // do, so a Host has to stay at the address where it was constructed.
  std::shared_ptr<ResourceType> blob = ResourceType::host("blob", [this](std::uint32_t rep) { blob_drops.push_back(rep); });
  Linker linker;

  Host() {
    // Names that recur in the list, such as string, are defined again with the same type and an
    // equivalent handler, so it makes no difference which definition is used.
    for (const auto& c : echo_cases()) {
      linker.define_func(kHost, std::string("echo-") + c.name, t::func({{"v", c.type}}, c.type),
                         [this](std::span<const Val> args) -> std::expected<std::vector<Val>, std::string> {
                           // The value is recorded before it is returned, so a test can compare
                           // what the guest sent with what it finally answered.
                           seen.push_back(args[0]);
                           return std::vector<Val>{args[0]};
                         });
    }
    WitScope wit;
    // Binds the name blob to the same ResourceType object that the linker gets below. The
    // signatures parsed with this scope therefore mean that resource, and not another one of the
    // same name.
    wit.define_resource("blob", blob);
    linker.define_resource(kBlobs, "blob", blob);
    linker.define_func(kBlobs, "[constructor]blob", *wit.func("func(data: string) -> blob"),
                       [this](std::span<const Val> args) -> std::expected<std::vector<Val>, std::string> {
                         blobs.push_back(args[0].str());
                         // The new blob's number is its position in blobs: the first one
                         // constructed gets 0. The push has to come first, since the number is
                         // taken from the size after it.
                         return std::vector<Val>{Val::own(blob, static_cast<std::uint32_t>(blobs.size() - 1))};
                       });
    // The signature matters here more than the body: it takes one blob by borrow and another by
    // ownership in a single call, which lets a guest try to pass the same handle for both.
    linker.define_func(kBlobs, "[method]blob.absorb", *wit.func("func(self: borrow<blob>, other: blob)"),
                       [](std::span<const Val>) -> std::expected<std::vector<Val>, std::string> {
                         return std::vector<Val>{};
                       });
    linker.define_func(kBlobs, "[method]blob.read", *wit.func("func(self: borrow<blob>) -> string"),
                       [this](std::span<const Val> args) -> std::expected<std::vector<Val>, std::string> {
                         // Several tests hand the guest a blob numbered 0 without constructing
                         // one, so the number may have no entry. Such a read becomes an error
                         // result instead of an index past the end.
                         if (args[0].rep() >= blobs.size()) return std::unexpected(std::string("no such blob"));
                         return std::vector<Val>{Val::string(blobs[args[0].rep()])};
                       });
  }
};

// GoogleTest builds a new object for each test, so store, host state and instance are fresh while
// the loaded guest is shared. The instance is declared last and is therefore destroyed before the
// host and store it was created with.
struct Fixture : ::testing::Test {
  Store store;
  Host host;
  std::unique_ptr<Instance> inst;

  // A fatal failure here keeps the test body from running, so the tests use inst without checking
  // it.
  void SetUp() override {
    ASSERT_NE(guest(), nullptr);
    auto r = instantiate(store, *guest(), host.linker);
    ASSERT_TRUE(r.has_value()) << r.error().one_line();
    inst = std::move(*r);
  }

  // The same as call under a second name. Tests that hold a local ComponentCall named call hide
  // the member function and need this one to reach the instance.
  std::expected<std::vector<Val>, std::string> call_fn(const char* iface, const std::string& fn, std::vector<Val> args) {
    return call(iface, fn, std::move(args));
  }
  // Turns a failed lookup into the same string error as a refused or trapped call, so a test
  // compares one text in either case. The function is fetched without a type check; wrong values
  // are left for the call itself to refuse.
  std::expected<std::vector<Val>, std::string> call(const char* iface, const std::string& fn, std::vector<Val> args) {
    auto f = inst->func(iface, fn);
    if (!f) return std::unexpected(f.error().one_line());
    return f->call(args);
  }
};

TEST_F(Fixture, ExportsAreListedByInterfaceName) {
  // The order is part of the expectation here and in the import list below, because whole vectors
  // are compared.
  std::vector<std::string> want = {kRoundtrip, kRes, kBlobUser, kBad, kBench};
  EXPECT_EQ(inst->export_names(), want);
  std::vector<std::string> imports;
  for (const auto& i : guest()->imports()) imports.push_back(i.name);
  // The types interface is listed as an import although Host defines nothing under that name;
  // SetUp still instantiates the guest with that linker.
  EXPECT_EQ(imports, (std::vector<std::string>{"zelm:test/types@0.1.0", kHost, kBlobs}));
}

TEST_F(Fixture, EveryValueTypeRoundTripsThroughGuestAndHost) {
  // The cases are built afresh, so their types come from another WitScope than those Host
  // registered. The match rests on structure and not on shared type objects.
  for (const auto& c : echo_cases()) {
    // The text is cut at 80 characters because one of the cases is a string of 70000.
    SCOPED_TRACE(std::string(c.name) + " " + c.value.to_string().substr(0, 80));
    host.seen.clear();
    // Each echo function returns the type it takes, so one type serves as parameter and result,
    // and typed_func checks both before the call.
    auto f = inst->typed_func(kRoundtrip, std::string("echo-") + c.name, *t::func({{"v", c.type}}, c.type));
    ASSERT_TRUE(f.has_value()) << f.error().one_line();
    auto r = f->call(std::vector<Val>{c.value});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], c.value) << (*r)[0].to_string().substr(0, 80);
    // Exactly one entry means that the guest passed the value through the host import once.
    // Comparing it as well as the result matters: two conversion errors that cancel out would
    // still give the right answer at the end.
    ASSERT_EQ(host.seen.size(), 1u);
    EXPECT_EQ(host.seen[0], c.value);
  }
}

TEST_F(Fixture, PostReturnRunsAfterEachCallThroughAReturnArea) {
  auto before = call(kRoundtrip, "post-returns", {});
  ASSERT_TRUE(before.has_value()) << before.error();
  ASSERT_TRUE(call(kRoundtrip, "echo-string", {Val::string("x")}).has_value());
  ASSERT_TRUE(call(kRoundtrip, "echo-point", {Val::record({Val::s32(1), Val::s32(2), Val::string("")})}).has_value());
  ASSERT_TRUE(call(kRoundtrip, "echo-u32", {Val::u32(1)}).has_value());  // one flat result: no post-return
  auto after = call(kRoundtrip, "post-returns", {});
  ASSERT_TRUE(after.has_value());
  // The count is compared with the earlier reading, not with a fixed number. Only echo-string and
  // echo-point add to it, as both return through memory: a first reading of 0 leads to 2. The
  // reading itself returns a single u32 and so does not count.
  EXPECT_EQ((*after)[0].as_u32(), (*before)[0].as_u32() + 2);
}

TEST_F(Fixture, NanIsCanonicalised) {
  // The bits are given directly, which avoids any change on the way through a float. In 0x7fa00001
  // the exponent is all ones, the quiet bit 22 is clear and the payload is not zero: a signalling
  // NaN.
  auto r = call(kRoundtrip, "echo-f32", {Val::num(Kind::F32, 0x7fa00001u)});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The canonical NaN has only the quiet bit set in its fraction. Bits are compared because a NaN
  // is not equal to itself as a float.
  EXPECT_EQ((*r)[0].as_u64(), 0x7fc00000u);
}

// Texts are compared in full. They name the innermost part that fails: the u32 inside an option is
// reported against string, while a record with too few members is reported against the whole
// record type.
TEST_F(Fixture, HostValuesThatDoNotFitTheTypeAreRefused) {
  struct Row {
    const char* fn;
    Val v;
    const char* want;
  } rows[] = {
      {"echo-u32", Val::string("x"), "value `\"x\"` does not match type `u32`"},
      {"echo-char", Val::char_(0xd800), "invalid char code point 0xd800"},
      {"echo-string", Val::string("\xff"), "string is not valid UTF-8"},
      {"echo-option", Val::some(Val::u32(1)), "value `1` does not match type `string`"},
      {"echo-shape", Val::variant(9), "value `case9` does not match type `variant { none, circle(f32), rect(record { x: s32, y: s32, label: string }), name(string), big(u64) }`"},
      {"echo-point", Val::record({Val::s32(1)}), "value `{1}` does not match type `record { x: s32, y: s32, label: string }`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fn);
    auto r = call(kRoundtrip, row.fn, {row.v});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.want);
  }
}

// The same guest built with UTF-16 and with latin1+UTF-16 strings.
TEST(ComponentStringEncodings, StringsRoundTripInEveryEncoding) {
  for (const char* file : {"guest-utf16.wasm", "guest-latin1.wasm"}) {
    SCOPED_TRACE(file);
    auto bytes = read_fixture(file);
    auto c = load_component(bytes);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    Store store;
    Host host;
    auto inst = instantiate(store, **c, host.linker);
    ASSERT_TRUE(inst.has_value()) << inst.error().one_line();
    for (const auto& e : echo_cases()) {
      // Only cases that contain text are affected by the string encoding, so the others are left
      // to the round-trip test of the main guest.
      if (!uses_strings(*e.type)) continue;
      SCOPED_TRACE(std::string(e.name) + " " + e.value.to_string().substr(0, 60));
      host.seen.clear();
      auto f = (*inst)->func(kRoundtrip, std::string("echo-") + e.name);
      ASSERT_TRUE(f.has_value());
      auto r = f->call(std::vector<Val>{e.value});
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ((*r)[0], e.value);
      ASSERT_EQ(host.seen.size(), 1u);
      EXPECT_EQ(host.seen[0], e.value);
    }
    // One string for each way of storing text. The first fits latin1 entirely, since é is U+00E9.
    // The second starts with latin1 characters but holds U+20AC, which needs UTF-16. The third is
    // U+1F600, which takes a surrogate pair in UTF-16.
    for (const char* s : {"latin1 only: caf\xc3\xa9", "mixed: \xe2\x82\xac 1", "\xf0\x9f\x98\x80"}) {
      auto r = (*inst)->func(kRoundtrip, "echo-string")->call(std::vector<Val>{Val::string(s)});
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ((*r)[0].str(), s);
    }
  }
}

// ---- resumable calls -----------------------------------------------------------

// The host's echo-string answers later: the guest's call suspends inside the
// import and resumes with the host's value.
struct AsyncFixture : Fixture {
  std::vector<Val> pending_args;
  void SetUp() override {
    // Has to come before Fixture::SetUp, which instantiates the guest with this linker. It takes
    // the place of the immediate echo-string that the Host constructor defined.
    host.linker.define_async_func(kHost, "echo-string", t::func({{"v", t::string()}}, t::string()),
                                  [this](std::span<const Val> args) {
                                    // The span only refers to the caller's values, so they are
                                    // copied out to be examined after the handler has returned.
                                    pending_args.assign(args.begin(), args.end());
                                    return HostAnswer::pending();
                                  });
    Fixture::SetUp();
  }
};

TEST_F(AsyncFixture, CallSuspendsInAHostFunctionAndResumes) {
  auto f = inst->func(kRoundtrip, "echo-string");
  ASSERT_TRUE(f.has_value());
  // The call goes through start, which takes the arguments, then run, which executes until the
  // guest finishes or an import is pending, then resume with the import's results. Here one import
  // is pending, so a single resume completes it.
  ComponentCall call = f->start({Val::string("now")});
  ASSERT_EQ(call.run(), ComponentCall::State::Suspended);
  ASSERT_EQ(pending_args.size(), 1u);
  EXPECT_EQ(pending_args[0].str(), "now");
  // The instance is busy while its call is suspended.
  auto busy = call_fn(kRoundtrip, "echo-u8", {Val::u8(1)});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "cannot enter a component instance that is already running");
  // The answer differs from the argument in content and length, so the final result can only have
  // come from the value given to resume.
  ASSERT_EQ(call.resume({Val::string("later, with more bytes than before")}), ComponentCall::State::Done);
  ASSERT_EQ(call.results().size(), 1u);
  EXPECT_EQ(call.results()[0].str(), "later, with more bytes than before");
  // The same call that was refused as busy now succeeds: finishing the suspended call has released
  // the instance.
  EXPECT_TRUE(call_fn(kRoundtrip, "echo-u8", {Val::u8(1)}).has_value());
}

TEST_F(AsyncFixture, ResumeWithATrapEndsTheCall) {
  auto f = inst->func(kRoundtrip, "echo-string");
  ComponentCall call = f->start({Val::string("x")});
  ASSERT_EQ(call.run(), ComponentCall::State::Suspended);
  // Takes the place of resume when the host cannot deliver an answer. The given text becomes the
  // trap message unchanged, and the call is over: the resume that follows cannot revive it.
  EXPECT_EQ(call.resume_trap("upstream failed"), ComponentCall::State::Trapped);
  EXPECT_EQ(call.trap_message(), "upstream failed");
  EXPECT_EQ(call.resume({}), ComponentCall::State::Trapped);  // misuse: state unchanged
}

TEST_F(AsyncFixture, DroppingASuspendedCallCancelsIt) {
  auto f = inst->func(kRoundtrip, "echo-string");
  {
    // The inner block matters: the call is destroyed at its end while still suspended. Without the
    // cancellation done there, the next call would fail as the busy one does in the test above.
    ComponentCall call = f->start({Val::string("x")});
    ASSERT_EQ(call.run(), ComponentCall::State::Suspended);
  }
  EXPECT_TRUE(call_fn(kRoundtrip, "echo-u8", {Val::u8(1)}).has_value());
  // A plain call cannot wait for the host.
  auto r = f->call(std::vector<Val>{Val::string("x")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapSuspendNotResumable);
}

// ---- a connector-shaped component --------------------------------------------

// The connector's types as the host expects them.
TypeRef infer_type() {
  WitScope w;
  auto r = w.define(R"(
    record header { name: string, value: string }
    record request { method: string, path: string, query: string, headers: list<header>, body: list<u8> }
    record response { status: u16, headers: list<header>, body: list<u8> }
    variant error { invalid-input(string), internal(string) }
  )");
  EXPECT_TRUE(r.has_value()) << r.error();
  // The returned type is used after w has gone out of scope, so a caller needs no WitScope of its
  // own.
  return *w.func("func(req: request) -> result<response, error>");
}


// The component is loaded once and instantiated three times, each with a new store, to show that
// nothing from one run is needed by or disturbs the next. The linker stays empty, as this guest
// needs nothing defined for it.
TEST(ComponentConnector, InstantiatePerCallAndInfer) {
  auto bytes = read_fixture("connector.wasm");
  auto c = load_component(bytes);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  auto infer = infer_type();
  Val headers = Val::list({Val::record({Val::string("accept"), Val::string("*/*")})});
  for (int i = 0; i < 3; ++i) {
    Store store;
    Linker linker;
    auto inst = instantiate(store, **c, linker);
    ASSERT_TRUE(inst.has_value()) << inst.error().one_line();
    auto f = (*inst)->typed_func("zelm:test/inference@0.1.0", "infer", *infer);
    ASSERT_TRUE(f.has_value()) << f.error().one_line();
    auto r = f->call(std::vector<Val>{Val::record(
        {Val::string("POST"), Val::string("/v1/x"), Val::string("a=1"), headers, Val::bytes("body")})});
    ASSERT_TRUE(r.has_value()) << r.error();
    // The guest is expected to answer status 200 with the request's own headers and body, so the
    // value checks both directions of the nested list of records.
    EXPECT_EQ((*r)[0], Val::ok(Val::record({Val::u16(200), headers, Val::bytes("body")})));
  }
}

// A component is validated on its own terms, so this one loads and instantiates. The difference
// only shows when the host asks for its export with the type it expects.
TEST(ComponentConnector, AGuestWhoseExportTypesDoNotMatchLoadsAndFailsTheCheck) {
  auto bytes = read_fixture("mismatch.wasm");
  auto c = load_component(bytes);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  Store store;
  Linker linker;
  auto inst = instantiate(store, **c, linker);
  ASSERT_TRUE(inst.has_value()) << inst.error().one_line();
  auto f = (*inst)->typed_func("zelm:test/inference@0.1.0", "infer", *infer_type());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "failed to convert function to given type");
  // Causes run from the outer to the inner. The parameters are checked before the results, so the
  // guest's wrong status type goes unreported here.
  EXPECT_EQ(f.error().causes(),
            (std::vector<std::string>{"type mismatch with parameters",
                                      "parameter 0: expected record field `method`, found `path`"}));
  // Only the results differing: the status member's type is named.
  auto g = (*inst)->func("zelm:test/inference@0.1.0", "infer");
  ASSERT_TRUE(g.has_value());
  WitScope w;
  // This request puts path before method, as the guest does, so the parameters agree and the check
  // gets as far as the results.
  ASSERT_TRUE(w.define(R"(
    record header { name: string, value: string }
    record request { path: string, method: string, query: string, headers: list<header>, body: list<u8> }
    record response { status: u16, headers: list<header>, body: list<u8> }
    variant error { invalid-input(string), internal(string) }
  )").has_value());
  auto check = g->check(**w.func("func(req: request) -> result<response, error>"));
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().causes(),
            (std::vector<std::string>{"type mismatch with results",
                                      "in record field `status`: expected `u16`, found `u32`"}));
}

TEST(ComponentAsync, AnAsyncLiftedExportLoadsAndTrapsWhenCalled) {
  auto bytes = read_fixture("async.wasm");
  auto c = load_component(bytes);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  Store store;
  Linker linker;
  auto inst = instantiate(store, **c, linker);
  ASSERT_TRUE(inst.has_value()) << inst.error().one_line();
  // The last argument marks the function type as asynchronous, as the export is. Loading,
  // instantiation and the type check all pass; the refusal comes only from the call.
  auto f = (*inst)->typed_func("zelm:test/later@0.1.0", "f", *t::func({{"x", t::u32()}}, t::u32(), true));
  ASSERT_TRUE(f.has_value()) << f.error().one_line();
  auto r = f->call(std::vector<Val>{Val::u32(1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot call a function lifted asynchronously: the asynchronous ABI is not supported");
}

// ---- differential test against a second host ----------------------------------

// Reads a value in the cases' JSON notation (tests/fixtures/component/
// differential): 64-bit integers as decimal strings, NaN as "nan", variants
// as {"tag", "val"}, options as null or {"some"}, results as {"ok"} or
// {"err"}, flags as the list of names set.
Val from_json(const json::Value& v, const CType& t) {
  auto num = [&]() { return v.as_f64().value_or(0); };
  // Every string counts as NaN here, whatever its text; only numbers are converted.
  auto flt = [&]() { return v.is_string() ? std::nan("") : num(); };
  // Gives the position of a name in the type's label list: for color, blue is 2. A name that is
  // not in the list gives the length of the list.
  auto names = [](const std::vector<std::string>& ls, const std::string& n) {
    return static_cast<std::uint32_t>(std::find(ls.begin(), ls.end(), n) - ls.begin());
  };
  switch (t.kind) {
    case Kind::Bool: return Val::bool_(v.as_bool());
    case Kind::U8: case Kind::U16: case Kind::U32: return Val::num(t.kind, *v.as_u64());
    // The cast keeps the two's complement bits, so -100 is passed as 0xffffffffffffff9c.
    case Kind::S8: case Kind::S16: case Kind::S32: return Val::num(t.kind, static_cast<std::uint64_t>(*v.as_i64()));
    // 64-bit integers are strings because a JSON number read as a double is exact only up to 2 to
    // the power 53.
    case Kind::U64: return Val::u64(std::stoull(v.as_string()));
    case Kind::S64: return Val::s64(std::stoll(v.as_string()));
    case Kind::F32: return Val::f32(static_cast<float>(flt()));
    case Kind::F64: return Val::f64(flt());
    case Kind::Char: {
      const std::string& s = v.as_string();
      auto c = static_cast<unsigned char>(s[0]);
      // Decodes the first UTF-8 character of the string. The lead byte gives the length, and the
      // mask 0x7f >> n keeps its payload bits. For é, bytes c3 a9, n is 2: c3 & 1f is 3, and 3 <<
      // 6 joined with 29 gives e9.
      int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      char32_t cp = n == 1 ? c : c & (0x7f >> n);
      for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
      return Val::char_(cp);
    }
    case Kind::String: return Val::string(v.as_string());
    case Kind::List: {
      // A list of u8 is built as bytes, the same form the echo cases use for that type, instead of
      // as a list of separate values.
      if (t.a->kind == Kind::U8) {
        std::string b;
        for (const auto& e : v.as_array()) b += static_cast<char>(*e.as_u64());
        return Val::bytes(b);
      }
      std::vector<Val> items;
      for (const auto& e : v.as_array()) items.push_back(from_json(e, *t.a));
      return Val::list(std::move(items));
    }
    case Kind::Record: {
      std::vector<Val> fs;
      // Members are looked up by the names in the type and stored in the type's order, so the
      // order of the JSON members does not matter. Tuples below have no names and go by position.
      for (const auto& f : t.fields) fs.push_back(from_json(v[f.name], *f.type));
      return Val::record(std::move(fs));
    }
    case Kind::Tuple: {
      std::vector<Val> ms;
      for (std::size_t i = 0; i < t.fields.size(); ++i) ms.push_back(from_json(v.at(i), *t.fields[i].type));
      return Val::tuple(std::move(ms));
    }
    case Kind::Variant: {
      std::uint32_t i = 0;
      while (t.fields[i].name != v["tag"].as_string()) ++i;
      if (!t.fields[i].type) return Val::variant(i);
      return Val::variant(i, from_json(v["val"], *t.fields[i].type));
    }
    case Kind::Enum: return Val::enum_(names(t.labels, v.as_string()));
    case Kind::Flags: {
      std::uint32_t bits = 0;
      // Each name sets the bit at its position in the label list: read and exec of perms give bits
      // 0 and 2, or 0b101.
      for (const auto& n : v.as_array()) bits |= 1u << names(t.labels, n.as_string());
      return Val::flags(bits);
    }
    // The wrapping object keeps nested options apart: null is none, while an object whose some
    // member is null is some(none).
    case Kind::Option: return v.is_null() ? Val::none() : Val::some(from_json(v["some"], *t.a));
    case Kind::Result:
      // The presence of the ok member decides the case, not its value, since a side without a
      // payload type has nothing to convert.
      if (const json::Value* ok = v.find("ok")) return t.a ? Val::ok(from_json(*ok, *t.a)) : Val::ok();
      return t.b ? Val::err(from_json(v["err"], *t.b)) : Val::err();
    default: return {};
  }
}

TEST_F(Fixture, SameAnswersAsTheJcoTranspiledGuestOnNode) {
  auto text = read_fixture("differential.json");
  auto cases_text = read_fixture("differential-cases.json");
  auto results = json::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  auto cases = json::parse(std::string_view(reinterpret_cast<const char*>(cases_text.data()), cases_text.size()));
  ASSERT_TRUE(results.has_value() && cases.has_value());
  // Cases and recorded answers are paired by position, so both files have to be of the same length
  // and order.
  ASSERT_EQ(results->size(), cases->size());
  // Keeps the test from passing on an empty or badly shortened case file, where the loop below
  // would check little or nothing.
  ASSERT_GE(cases->size(), 40u);
  for (std::size_t i = 0; i < cases->size(); ++i) {
    const json::Value& c = cases->at(i);
    const json::Value& node = results->at(i);
    SCOPED_TRACE(c["fn"].as_string() + " " + json::to_string(c["in"]));
    auto f = inst->func(kRoundtrip, c["fn"].as_string());
    ASSERT_TRUE(f.has_value());
    // The echo functions take and return the same type, so this one reads the input, the recorded
    // answer and the value the other host saw. It is a reference into f and is valid only as long
    // as f is.
    const CType& type = *f->type().fields[0].type;
    host.seen.clear();
    auto r = f->call(std::vector<Val>{from_json(c["in"], type)});
    // Where the other host trapped, this one only has to fail too. The texts are not compared, as
    // each host words its traps in its own way.
    if (node["out"].is_object() && node["out"].find("trap")) {
      EXPECT_FALSE(r.has_value()) << "node trapped: " << json::to_string(node["out"]);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)[0], from_json(node["out"], type)) << (*r)[0].to_string() << " vs " << json::to_string(node["out"]);
    ASSERT_EQ(host.seen.size(), 1u);
    EXPECT_EQ(host.seen[0], from_json(node["host"], type));
  }
}

// ---- export lookup and type checks ------------------------------------------

TEST_F(Fixture, MissingInstanceAndFunctionTexts) {
  // Lookup has two steps with a text for each: first the interface, then the function within it.
  // The second lookup uses an existing interface to reach the later step.
  auto a = inst->func("zelm:plugin/handler@0.1.0", "handle");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "no exported instance named `zelm:plugin/handler@0.1.0`");
  auto b = inst->func(kRoundtrip, "handle");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "instance export `zelm:test/roundtrip@0.1.0` does not have export `handle`");
}

TEST_F(Fixture, StructuralTypeCheckTexts) {
  Types ty;
  // Each row alters one part of a correct signature. In the texts, expected is the type the host
  // asks for and found is the guest's own: asking echo-u16 for a u32 parameter gives expected u32,
  // found u16. A null type stands for no result.
  struct Row {
    const char* fn;
    TypeRef expected;
    std::vector<std::string> causes;
  } rows[] = {
      {"echo-point",
       t::func({{"v", t::record({{"y", t::s32()}, {"x", t::s32()}, {"label", t::string()}})}}, ty.point),
       {"type mismatch with parameters", "parameter 0: expected record field `y`, found `x`"}},
      {"echo-point",
       t::func({{"v", t::record({{"x", t::s32()}, {"y", t::s32()}, {"label", t::string()}, {"z", t::u8()}})}}, ty.point),
       {"type mismatch with parameters", "parameter 0: expected 4 record fields, found 3"}},
      {"echo-u16", t::func({{"v", t::u32()}}, t::u16()),
       {"type mismatch with parameters", "parameter 0: expected `u32`, found `u16`"}},
      {"echo-u16", t::func({{"v", t::u16()}}, t::u32()), {"type mismatch with results", "expected `u32`, found `u16`"}},
      {"echo-u16", t::func({{"v", t::u16()}}, nullptr),
       {"type mismatch with results", "expected no result, found one"}},
      {"echo-u16", t::func({}, t::u16()), {"type mismatch with parameters", "expected 0 parameters, found 1"}},
      {"echo-result", t::func({{"v", ty.result}}, t::result(t::u32(), nullptr)),
       {"type mismatch with results", "expected `result<u32>`, found `result<u32, string>`"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fn);
    auto f = inst->typed_func(kRoundtrip, row.fn, *row.expected);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "failed to convert function to given type");
    EXPECT_EQ(f.error().causes(), row.causes);
  }
  // Parameter names do not count; member names and order do.
  EXPECT_TRUE(inst->typed_func(kRoundtrip, "echo-u16", *t::func({{"other", t::u16()}}, t::u16())).has_value());
}

TEST(ComponentLinker, InterfaceVersionsMatchWithinTheirSemverTrack) {
  Linker l;
  auto f = t::func({}, nullptr);
  // Returns an empty result list. It is never run here, since only lookups are tested.
  auto none = [](std::span<const Val>) -> std::expected<std::vector<Val>, std::string> { return {}; };
  l.define_func("wasi:io/streams@0.2.6", "a", f, none);
  // Patch numbers have to be compared as numbers: as text, 0.2.10 would sort before 0.2.6 and the
  // wrong one would count as the newest.
  l.define_func("wasi:io/streams@0.2.10", "b", f, none);
  l.define_func("zelm:x/y@1.4.0", "c", f, none);
  l.define_func("zelm:x/z@0.0.3", "d", f, none);
  l.define_func("zelm:x/pre@0.2.0-rc1", "e", f, none);
  struct Row {
    const char* import;
    const char* func;
    bool found;
  };
  const Row rows[] = {
      {"wasi:io/streams@0.2.6", "a", true},      // exact
      {"wasi:io/streams@0.2.3", "b", true},      // the newest on the 0.2 track
      {"wasi:io/streams@0.2.3", "a", false},     // only the newest is used
      {"wasi:io/streams@0.2.99", "b", true},     // a newer patch level links too
      {"wasi:io/streams@0.3.0", "b", false},     // another minor of 0.x
      {"wasi:io/streams@0.2", "b", false},       // not a version
      {"wasi:io/streams@0.02.3", "b", false},    // leading zero
      {"wasi:io/streams", "b", false},           // no version
      {"wasi:io/poll@0.2.6", "b", false},        // another interface
      {"zelm:x/y@1.0.1", "c", true},             // same major
      {"zelm:x/y@2.4.0", "c", false},            // another major
      {"zelm:x/z@0.0.4", "d", false},            // 0.0.x matches exactly
      {"zelm:x/pre@0.2.0", "e", false},          // pre-release matches exactly
      {"zelm:x/pre@0.2.0-rc1", "e", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(l.find(row.import, row.func) != nullptr, row.found) << row.import << " " << row.func;
    // An interface may resolve although the function is missing. A request for 0.2.3 resolves to
    // 0.2.10, which defines only b, so looking up a fails while the instance is found. The rows
    // asking for a are the ones where the two answers may differ.
    EXPECT_EQ(l.has_instance(row.import), row.found || std::string_view(row.func) == "a") << row.import;
  }
}

TEST(ComponentInstantiate, MissingOrMistypedImportsFailInstantiation) {
  ASSERT_NE(guest(), nullptr);
  Store store;
  Linker empty;
  auto a = instantiate(store, *guest(), empty);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "missing import `zelm:test/host@0.1.0`");

  Host host;
  // Redefines one function that the Host constructor has already set up, now with a u16 parameter.
  // Here expected names the type the component imports and found the one the host defined.
  host.linker.define_func(kHost, "echo-u8", t::func({{"v", t::u16()}}, t::u8()),
                          [](std::span<const Val>) -> std::expected<std::vector<Val>, std::string> { return {}; });
  // Uses the same store as the failed attempt above, so a refused instantiation must leave the
  // store usable.
  auto b = instantiate(store, *guest(), host.linker);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().one_line(),
            "import `zelm:test/host@0.1.0` function `echo-u8` has the wrong type: in parameter `v`: expected `u8`, found "
            "`u16`");
}

// ---- resources -------------------------------------------------------------

TEST_F(Fixture, GuestResourceOwnBorrowAndDestructor) {
  auto c = call(kRes, "[constructor]counter", {Val::u32(5)});
  ASSERT_TRUE(c.has_value()) << c.error();
  Val counter = (*c)[0];
  ASSERT_EQ(counter.kind(), Kind::Own);
  EXPECT_TRUE(counter.resource_type()->is_guest());
  // An owned counter is accepted where the method only borrows its self argument. The host still
  // owns it afterwards: the same value is borrowed for get and then given away to consume. The sum
  // checked below is 5 + 3.
  ASSERT_TRUE(call(kRes, "[method]counter.add", {counter, Val::u32(3)}).has_value());
  auto g = call(kRes, "[method]counter.get", {Val::borrow(counter.resource_type(), counter.rep())});
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ((*g)[0].as_u32(), 8u);
  // Ownership goes back into the guest, which drops it: the destructor runs.
  auto v = call(kRes, "consume", {counter});
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[0].as_u32(), 8u);
  EXPECT_EQ((*call(kRes, "dropped", {}))[0].as_u32(), 1u);
  // The host drops the one it holds.
  auto c2 = call(kRes, "[constructor]counter", {Val::u32(1)});
  ASSERT_TRUE(c2.has_value());
  // The guest's own count of destructor runs goes from 1 to 2, which shows that a drop by the host
  // runs the destructor inside the guest.
  ASSERT_TRUE(inst->drop((*c2)[0]).has_value());
  EXPECT_EQ((*call(kRes, "dropped", {}))[0].as_u32(), 2u);
  // Another instance does not run this one's destructors.
  Store other_store;
  auto other = instantiate(other_store, *guest(), host.linker);
  ASSERT_TRUE(other.has_value());
  // Both instances come from the same component, yet the resource type belongs to the instance
  // that created the value. The second one refuses it by type, and its own count of drops stays 0.
  auto dropped = (*other)->drop((*c2)[0]);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "resource is not defined by this instance");
  EXPECT_EQ((*(*other)->func(kRes, "dropped")->call({}))[0].as_u32(), 0u);
}

TEST_F(Fixture, HostResourceOwnBorrowAndDrop) {
  auto b = call(kBlobUser, "make", {Val::string("payload")});
  ASSERT_TRUE(b.has_value()) << b.error();
  Val blob = (*b)[0];
  ASSERT_EQ(blob.kind(), Kind::Own);
  // Compares pointers: the value returned by the guest carries the host's own ResourceType object.
  EXPECT_EQ(blob.resource_type(), host.blob);
  auto r = call(kBlobUser, "read", {Val::borrow(host.blob, blob.rep())});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)[0].str(), "payload");
  // Neither creating the blob in the guest nor lending it to the guest may run the drop callback.
  // It runs only after consume below has been given the ownership.
  EXPECT_TRUE(host.blob_drops.empty());
  // A borrow ends with the call: the host still owns the blob.
  auto r2 = call(kBlobUser, "consume", {blob});
  ASSERT_TRUE(r2.has_value()) << r2.error();
  EXPECT_EQ((*r2)[0].str(), "payload");
  EXPECT_EQ(host.blob_drops, std::vector<std::uint32_t>{blob.rep()});
}

TEST_F(Fixture, HandleDroppedTwiceTraps) {
  // No blob is constructed here; 0 is merely the number expected back in the drop callback. Index
  // 1 in the error is the guest's handle for it. The first drop goes through, so the callback runs
  // once, and the second finds no handle.
  auto r = call(kBlobUser, "drop-twice", {Val::own(host.blob, 0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unknown handle index 1");
  EXPECT_EQ(host.blob_drops, std::vector<std::uint32_t>{0});
}

TEST_F(Fixture, HandleLentAndMovedInOneCallTraps) {
  // Moving a handle while it is lent to the same call would leave the borrow without an owner, so
  // the call is refused.
  auto r = call(kBlobUser, "absorb-self", {Val::own(host.blob, 0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "handle index 1 is borrowed and cannot be moved");
}

TEST_F(Fixture, BorrowKeptPastTheEndOfTheCallTraps) {
  auto r = call(kBlobUser, "keep-borrow", {Val::borrow(host.blob, 0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "borrow handles still remain at the end of the call");
  // The handle left behind is gone with the call: index 1 is free again.
  auto again = call(kBlobUser, "drop-twice", {Val::own(host.blob, 0)});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "unknown handle index 1");
}

TEST_F(Fixture, HandleOfAnotherResourceTypeIsRefused) {
  // Has the same number as a blob could have, but is another type object, so it is refused by type
  // alone.
  auto other = ResourceType::host("other");
  auto r = call(kBlobUser, "consume", {Val::own(other, 0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "value `own(other, 0)` does not match type `own<blob>`");
}

// ---- guests that break the ABI ---------------------------------------------

TEST_F(Fixture, BadGuestAnswersTrapWithClearTexts) {
  struct Row {
    const char* fn;
    const char* want;
  } rows[] = {
      {"bad-utf8", "string is not valid UTF-8"},
      {"bad-length", "string of 100 bytes at 0x"},
      {"huge-list", "list byte length overflows 32 bits"},
      {"bad-char", "invalid char code point 0xd800"},
      {"bad-discriminant", "variant discriminant 7 out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fn);
    auto r = call(kBad, row.fn, {});
    ASSERT_FALSE(r.has_value());
    // Only the start of the text is compared, because the message for bad-length goes on with an
    // address that depends on the guest's memory layout.
    EXPECT_EQ(r.error().substr(0, std::string(row.want).size()), row.want) << r.error();
  }
}

TEST_F(Fixture, BadReallocAnswersTrap) {
  // The mode is state inside the guest and lasts over calls, so it is set before each step and put
  // back to 0 at the end. The last call shows that the instance works again after both traps.
  ASSERT_TRUE(call(kBad, "set-realloc-mode", {Val::u32(1)}).has_value());
  auto a = call(kBad, "take-string", {Val::string("abc")});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "realloc returned an out-of-bounds pointer 0xfffffff0 for 3 bytes");
  ASSERT_TRUE(call(kBad, "set-realloc-mode", {Val::u32(2)}).has_value());
  // A list of strings is used because its elements hold pointers and lengths and need an aligned
  // block. The bytes of a plain UTF-8 string may start at any address, so they could not show a
  // misaligned answer.
  auto b = call(kRoundtrip, "echo-strings", {Val::list({Val::string("a")})});
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().find("realloc returned a misaligned pointer"), std::string::npos) << b.error();
  ASSERT_TRUE(call(kBad, "set-realloc-mode", {Val::u32(0)}).has_value());
  EXPECT_TRUE(call(kBad, "take-string", {Val::string("abc")}).has_value());
}

TEST_F(Fixture, FuelStopsASpinningGuest) {
  // Set only after SetUp has instantiated the guest, so the limit covers the call alone.
  store.set_fuel(10000);
  auto r = call(kBad, "spin", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapOutOfFuel);
}

// ---- bad binaries ------------------------------------------------------------

std::vector<std::uint8_t> preamble() { return {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00}; }

TEST(ComponentLoad, BadBinariesAreRefused) {
  // Puts section bytes behind a valid preamble. Rows built with it get past the preamble and fail
  // in what they append; the rows without it fail in the preamble itself.
  auto with = [](std::vector<std::uint8_t> tail) {
    auto b = preamble();
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Row {
    const char* why;
    std::vector<std::uint8_t> bytes;
    const char* want;
  } rows[] = {
      {"garbage", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "magic header not detected"},
      {"empty", {}, "magic header not detected"},
      {"a core module", {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}, "expected a component, found a core module"},
      {"another version", {0x00, 0x61, 0x73, 0x6d, 0x0c, 0x00, 0x01, 0x00}, "unsupported component binary version 0x0c"},
      {"truncated preamble", {0x00, 0x61, 0x73, 0x6d, 0x0d}, "unexpected end"},
      {"section larger than the file", with({0x07, 0x10, 0x01}), "section size out of bounds"},
      {"section size past its contents", with({0x07, 0x03, 0x01, 0x7f, 0x7f}), "section size mismatch"},
      {"vector count past the end", with({0x07, 0x02, 0xff, 0x01}), "unexpected end"},
      {"type index out of range", with({0x07, 0x03, 0x01, 0x70, 0x05}), "type index 5 out of range"},
      {"own of a non-resource", with({0x07, 0x04, 0x02, 0x73, 0x69, 0x00}),
       "type index 0 is not a resource type"},
      {"unknown section", with({0x0f, 0x00}), "unknown section id 15"},
      {"lift of a missing core function", with({0x08, 0x06, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}),
       "core func index 0 out of range"},
      {"empty record", with({0x07, 0x03, 0x01, 0x72, 0x00}), "record type must have at least one field"},
      {"bad LEB128", with({0x07, 0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f}), "integer too large"},
      {"start section", with({0x09, 0x00}), "start functions are not supported"},
  };
  // A type nested deeper than the bound: list<list<...<u8>...>>.
  std::vector<std::uint8_t> deep = {0x07};
  std::vector<std::uint8_t> body = {0x80, 0x01};  // 128 types
  body.push_back(0x70);
  body.push_back(0x7d);
  for (std::uint32_t i = 1; i < 128; ++i) {
    body.push_back(0x70);
    // Type i is a list of type i - 1. The index is a signed LEB128, in which bit 6 of the last
    // byte is the sign, so one byte holds only up to 63. Index 64 becomes c0 00; a single byte 40
    // would be read as -64.
    if (i - 1 < 64) {
      body.push_back(static_cast<std::uint8_t>(i - 1));
    } else {
      body.push_back(static_cast<std::uint8_t>(0x80 | ((i - 1) & 0x7f)));
      body.push_back(static_cast<std::uint8_t>((i - 1) >> 7));
    }
  }
  // The section size is an unsigned LEB128 in two bytes. The body has 321 bytes: 321 & 7f is 41
  // hex, written as c1, and 321 >> 7 is 2. Two bytes reach up to 16383, so a much larger body
  // would need a longer encoding.
  deep.push_back(static_cast<std::uint8_t>(0x80 | (body.size() & 0x7f)));
  deep.push_back(static_cast<std::uint8_t>(body.size() >> 7));
  deep.insert(deep.end(), body.begin(), body.end());
  auto deep_error = load_component(with(deep));
  ASSERT_FALSE(deep_error.has_value());
  EXPECT_EQ(deep_error.error().message, "type nesting too deep");

  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto r = load_component(row.bytes);
    ASSERT_FALSE(r.has_value());
    // Only the message is compared; the byte offset in LoadError is not checked.
    EXPECT_EQ(r.error().message, row.want);
  }
}

// Components written as text (tests/fixtures/component/bad/*.wat) that
// break a validation rule.
TEST(ComponentLoad, InvalidComponentsAreRefusedWithTheRule) {
  struct Row {
    const char* file;
    const char* want;
  } rows[] = {
      {"lift-core-type", "canonical lift: core function type `(i32) -> (i32)` does not match `(i32 i32) -> (i32)`"},
      {"lift-needs-memory", "canonical lift: function type `func(s: string)` requires a memory option"},
      {"lift-needs-realloc", "canonical lift: function type `func(s: string)` requires a realloc option"},
      {"realloc-type", "canonical lift: realloc has type `(i32) -> (i32)`, expected `(i32 i32 i32 i32) -> (i32)`"},
      {"post-return-type", "canonical lift: post-return has type `(i64) -> ()`, expected `(i32) -> ()`"},
      {"lower-needs-realloc", "canonical lower: function type `func() -> string` requires a realloc option"},
      {"missing-core-import", "core instantiation is missing argument `env`"},
      {"type-index", "func index 5 out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto bytes = read_fixture(std::string("bad-") + row.file + ".wasm");
    // An unreadable fixture gives no bytes, which the loader would refuse as well. Stopping here
    // keeps that from looking like a wrong validation message.
    ASSERT_FALSE(bytes.empty());
    auto r = load_component(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.want);
  }
}

TEST(ComponentLoad, EveryTruncationOfARealComponentIsRefused) {
  auto bytes = read_fixture("guest.wasm");
  ASSERT_FALSE(bytes.empty());
  // The walk below trusts the section sizes in the file, so the complete component has to be valid
  // first.
  ASSERT_TRUE(load_component(bytes).has_value());
  // The ends of the top-level sections: a cut there leaves a shorter but
  // well-formed component; every other cut must be refused.
  std::set<std::size_t> ends = {8};
  for (std::size_t p = 8; p < bytes.size();) {
    // Steps over the one-byte section id. The loop then reads the size as LEB128, seven bits at a
    // time from the lowest: c1 02 gives 41 hex plus 2 << 7, or 321. The next section starts that
    // many bytes after the size field.
    std::size_t q = p + 1, size = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = bytes[q++];
      size |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    p = q + size;
    ends.insert(p);
  }
  // Each length below 1024 is tried, and after that each 61st, which keeps the number of loads
  // down for a large guest.
  for (std::size_t n = 0; n < bytes.size(); n += (n < 1024 ? 1 : 61)) {
    auto r = load_component(std::span(bytes.data(), n));
    // A cut at a section end may load or may be refused, for instance when a later section is
    // needed, so its result is not judged. The load itself has still been run.
    if (ends.count(n)) continue;
    EXPECT_FALSE(r.has_value()) << n;
  }
}

TEST(ComponentLoad, FlippedBytesNeverCrash) {
  auto bytes = read_fixture("guest.wasm");
  ASSERT_FALSE(bytes.empty());
  Host host;
  // Starts after the preamble, since a damaged one would be refused before any section is read.
  // The XOR value is not zero, so the chosen byte really changes in each copy.
  for (std::size_t i = 8; i < bytes.size(); i += 29) {
    auto copy = bytes;
    copy[i] ^= 0x5a;
    // Either outcome is accepted: the test fails only if loading or instantiating crashes. Copies
    // that still load are instantiated too, each in a new store, so that the altered code and data
    // are also linked and set up.
    auto r = load_component(copy);
    if (!r) continue;
    Store store;
    auto inst = instantiate(store, **r, host.linker);
    (void)inst;
  }
}

}  // namespace
}  // namespace zelm::wasm::component

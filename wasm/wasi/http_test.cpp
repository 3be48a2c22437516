/*
 * Checks the wasi:http host functions in three ways: by calling the linker's functions directly,
 * by running a guest component against a loopback server, and by linking a component that imports
 * the whole command world. In the direct tests the fixture looks a function up by interface and
 * name, passes WIT values as a guest would, and reads what reached a recording sender. The test
 * then plays the network itself by feeding the Exchange that the sender kept. The guest tests go
 * through a real sender and sockets, and compare a one-line report that the guest returns.
 * Resources are released explicitly, so several tests end by checking that the context holds none.
 */
#include "wasm/wasi/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "wasm/wasi/http_testing.h"
#include "wasm/wasi/state.h"

namespace zelm::wasm::wasi::http {
namespace {

using component::ComponentCall;
using component::HostAnswer;
using component::Linker;
using component::Val;

constexpr const char* kT = "wasi:http/types@0.2.6";
constexpr const char* kS = "wasi:io/streams@0.2.6";

// Records what handle() hands over; the test answers through the exchange.
struct FakeSender final : Sender {
  // When set, admit() answers with it and send() must not follow; while empty, requests go on.
  std::optional<ErrorCode> refuse;
  // Filled even when the request is refused, so a test can tell "asked and refused" from "not
  // asked at all".
  std::vector<Request> admitted;
  std::vector<std::pair<Request, SendSettings>> sent;
  // Pushed together with `sent`, one per request. Holding the pointer keeps the Exchange alive
  // after the guest side has let go of it, which is what lets tests ask cancelled() afterwards.
  // Tests that clear `sent` leave this list alone, so the indexes of the two then differ.
  std::vector<std::shared_ptr<Exchange>> exchanges;
  std::optional<ErrorCode> admit(const Request& r, const SendSettings&) override {
    admitted.push_back(r);
    return refuse;
  }
  void send(Request r, SendSettings s, std::shared_ptr<Exchange> ex) override {
    sent.emplace_back(std::move(r), s);
    exchanges.push_back(std::move(ex));
  }
};

ErrorCode code(ErrorCode::Case c) { return ErrorCode{c, std::nullopt, std::nullopt}; }

struct Http : ::testing::Test {
  // The context's monotonic clock, read through the lambda in make(). No test moves it, so time
  // stands still here. It is declared before `ctx` so that it is destroyed after it.
  std::uint64_t clock = 1000;
  std::shared_ptr<Context> ctx;
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  Linker linker;
  // Read only by make(): a test that changes a limit has to call make() again before the change
  // takes effect.
  HttpOptions hopt;

  Http() { make(); }
  // Builds a new context and a new linker but keeps the sender, so records from before a second
  // make() stay. The linker is replaced by an empty one first, so that no definition over the
  // previous context remains in it.
  void make() {
    Options o;
    o.monotonic_now = [this] { return clock; };
    ctx = std::make_shared<Context>(std::move(o));
    linker = Linker();
    add_to_linker(linker, ctx);
    add_http_to_linker(linker, ctx, sender, hopt);
  }

  // Brings both kinds of host function to one form: an async function already answers a
  // HostAnswer, while a plain one answers a result or an error, and the error becomes a trap. An
  // undefined name fails the test and also answers a trap, so the null item is not dereferenced.
  HostAnswer call(std::string_view iface, std::string_view name, std::vector<Val> args = {}) {
    const Linker::Item* it = linker.find(iface, name);
    EXPECT_NE(it, nullptr) << iface << " " << name;
    if (!it) return HostAnswer::trap("undefined");
    if (it->async_fn) return (*it->async_fn)(args);
    auto r = (*it->fn)(args);
    if (!r) return HostAnswer::trap(r.error());
    return HostAnswer::ready(std::move(*r));
  }
  // For calls that must complete at once without a trap. It answers the first result, or none()
  // for a function that returns nothing. Calls that are expected to suspend or trap go through
  // call() or trap_of() instead.
  Val value(std::string_view iface, std::string_view name, std::vector<Val> args = {}) {
    auto a = call(iface, name, std::move(args));
    EXPECT_FALSE(a.is_pending()) << name;
    // The message operand is evaluated only when the expectation fails, that is when there is a
    // trap message, so dereferencing it here is sound.
    EXPECT_FALSE(a.trap_message().has_value()) << name << ": " << *a.trap_message();
    if (a.results().empty()) return Val::none();
    return a.results()[0];
  }
  Val t(std::string_view name, std::vector<Val> args = {}) { return value(kT, name, std::move(args)); }
  std::string trap_of(std::string_view iface, std::string_view name, std::vector<Val> args) {
    return call(iface, name, std::move(args)).trap_message().value_or("(no trap)");
  }
  // A borrow with the same type and rep as the owned handle. Methods take `self` this way, so the
  // owned value stays usable for later calls and has to be released with drop().
  static Val b(const Val& own) { return Val::borrow(own.resource_type(), own.rep()); }
  // Releases the resource in the context's table directly, in place of a guest dropping its
  // handle. Letting the C++ Val go out of scope is not what the tests rely on; each drop that
  // matters is spelled out.
  void drop(const Val& own) { ctx->internal_state()->release(own.rep()); }

  // Goes through from-list, so the entries get the same syntax checks and limits as a guest's.
  // Case 0 of the result is ok and its payload is the owned fields resource, which a later
  // constructor or finish() takes over.
  Val fields(std::vector<std::pair<std::string, std::string>> entries) {
    std::vector<Val> list;
    for (auto& [n, v] : entries) list.push_back(Val::tuple({Val::string(n), Val::bytes(v)}));
    Val r = t("[static]fields.from-list", {Val::list(std::move(list))});
    EXPECT_EQ(r.case_index(), 0u) << r.to_string();
    return *r.payload();
  }
  // A request to http://authority/path with `headers`.
  Val request(std::string authority = "example.test:8080", std::string path = "/v1/x?q=1",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The constructor takes over the fields. Scheme variant 0 is `http`, which is why requests
    // from this helper arrive with tls off, where a request without a scheme would arrive as
    // https.
    Val req = t("[constructor]outgoing-request", {fields(std::move(headers))});
    EXPECT_EQ(t("[method]outgoing-request.set-scheme", {b(req), Val::some(Val::variant(0))}).case_index(), 0u);
    EXPECT_EQ(t("[method]outgoing-request.set-authority", {b(req), Val::some(Val::string(authority))}).case_index(), 0u);
    EXPECT_EQ(t("[method]outgoing-request.set-path-with-query", {b(req), Val::some(Val::string(path))}).case_index(),
              0u);
    return req;
  }
  // handle(): the future, or the error-code.
  std::expected<Val, ErrorCode> handle(Val req, std::optional<Val> options = std::nullopt) {
    // `handle` takes the owned request, not a borrow, so the request is used up whether the answer
    // is a future or an error.
    Val r = value("wasi:http/outgoing-handler@0.2.6", "handle",
                  {std::move(req), options ? Val::some(std::move(*options)) : Val::none()});
    // Case 1 is the err side and must hold a valid error-code: from_val's answer is dereferenced
    // without a check.
    if (r.case_index() == 1) return std::unexpected(*from_val(*r.payload()));
    return *r.payload();
  }
  Val take_body(const Val& req) {
    Val r = t("[method]outgoing-request.body", {b(req)});
    EXPECT_EQ(r.case_index(), 0u);
    return *r.payload();
  }
  Val write_stream(const Val& body) {
    Val r = t("[method]outgoing-body.write", {b(body)});
    EXPECT_EQ(r.case_index(), 0u);
    return *r.payload();
  }
  Val write(const Val& stream, std::string bytes) {
    // A stream accepts a write only up to what the last check-write granted, so every write asks
    // again first. The granted count is not looked at; only a stream that is already failed or
    // closed shows up here.
    EXPECT_EQ(value(kS, "[method]output-stream.check-write", {b(stream)}).case_index(), 0u);
    return value(kS, "[method]output-stream.write", {b(stream), Val::bytes(std::move(bytes))});
  }
  Val finish(const Val& body, std::optional<Val> trailers = std::nullopt) {
    // A static function that takes the owned body, not a borrow. A finish that goes through uses
    // the body up, so tests do not drop it afterwards.
    return t("[static]outgoing-body.finish", {body, trailers ? Val::some(*trailers) : Val::none()});
  }
  // The error-code behind a stream's last-operation-failed.
  ErrorCode stream_code(const Val& result) {
    // Unwraps in three steps: the result must be err (1), its stream-error must be
    // last-operation-failed (0) rather than closed (1), and the io error inside must map to some
    // error-code. A plain closed stream therefore fails the helper instead of yielding a code.
    EXPECT_EQ(result.case_index(), 1u) << result.to_string();
    const Val& se = *result.payload();
    EXPECT_EQ(se.case_index(), 0u) << se.to_string();
    Val c = t("http-error-code", {b(*se.payload())});
    EXPECT_EQ(c.case_index(), 1u);
    return *from_val(*c.payload());
  }
};

// ---- the interfaces are complete ---------------------------------------------

// Every function of every stable interface in the published 0.2.6 WIT is
// defined (incoming-handler and cli's run are exports of components, never
// imports).
TEST_F(Http, EveryFunctionOfThePublishedWasiWitIsDefined) {
  // Reads the WIT text line by line with a small scanner instead of a parser. It tracks brace
  // depth: interfaces open at depth 0, their resources and free functions stand at depth 1, and a
  // resource's methods at depth 2. Each function name found is turned into the linker's spelling
  // and looked up.
  const char* dir = std::getenv("ZELM_WASI_WIT");
  ASSERT_NE(dir, nullptr) << "ZELM_WASI_WIT is not set";
  std::size_t checked = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir)) {
    if (file.path().extension() != ".wit") continue;
    std::ifstream in(file.path());
    // One package per directory, named after it.
    std::string pkg = "wasi:" + file.path().parent_path().filename().string();
    std::string iface, resource, line;
    // `skip_depth` is the depth outside an unstable block that is being skipped, or -1 when
    // nothing is skipped. Braces are still counted inside such a block, as that is how its end is
    // found.
    int depth = 0, skip_depth = -1;
    bool unstable = false;
    while (std::getline(in, line)) {
      // For a blank line find_first_not_of answers npos; the min turns that into the line's
      // length, so substr gives an empty string instead of throwing.
      std::string s = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
      if (s.starts_with("///") || s.starts_with("//")) continue;
      // The mark applies to the item that follows, so the flag is kept by leaving the loop body
      // early. Other `@` lines, skipped below, leave the flag as it is, so an annotation between
      // the mark and its item does no harm.
      if (s.starts_with("@unstable")) {
        unstable = true;
        continue;
      }
      if (s.starts_with("@")) continue;
      bool opens = s.find('{') != std::string::npos, closes = s.find('}') != std::string::npos;
      // An unstable function on its own line is simply passed over. An unstable block sets
      // skip_depth to the depth before its brace: an interface at depth 0 gives skip_depth 0 and
      // depth 1, and skipping ends once depth is back at 0.
      if (skip_depth < 0 && unstable && (opens || s.find("func(") != std::string::npos)) {
        unstable = false;
        if (opens && !closes) skip_depth = depth;
        if (opens) ++depth;
        if (closes) --depth;
        continue;
      }
      if (skip_depth < 0 && depth == 0 && s.starts_with("interface ")) iface = s.substr(10, s.find(' ', 10) - 10);
      // A world also contains functions and imports at depth 1; with no interface name set, its
      // lines are not collected.
      if (skip_depth < 0 && depth == 0 && s.starts_with("world ")) iface.clear();
      // The name ends at a space, a semicolon or a brace, so both `resource x {` and a bodiless
      // `resource x;` give `x`.
      if (skip_depth < 0 && depth == 1 && s.starts_with("resource ")) resource = s.substr(9, s.find_first_of(" ;{", 9) - 9);
      if (skip_depth < 0 && !iface.empty() && iface != "incoming-handler" && iface != "run") {
        std::string name;
        // A function line has its type two characters after the colon. For `read: func(` the colon
        // is at 4 and `func(` at 6, which at depth 2 in input-stream gives
        // `[method]input-stream.read`, and at depth 1 would give plain `read`. Requiring the exact
        // position keeps record fields and parameters from matching. Only the first line of a
        // function is needed, so parameters may run over several lines.
        auto colon = s.find(':');
        if (depth == 2 && s.starts_with("constructor(")) name = "[constructor]" + resource;
        else if (colon != std::string::npos && s.find("static func") == colon + 2)
          name = "[static]" + resource + "." + s.substr(0, colon);
        else if (colon != std::string::npos && s.find("func(", colon) == colon + 2)
          name = depth == 2 ? "[method]" + resource + "." + s.substr(0, colon) : s.substr(0, colon);
        if (!name.empty() && name.starts_with("%")) name.erase(0, 1);
        // WIT escapes a name that is also a keyword with `%`, which is not part of the name. For
        // methods the sign stands after the resource: in `[method]incoming-body.%stream` it is at
        // 8 + 13 + 1 = 22, and erasing that one character leaves the name the linker knows.
        for (std::string pfx : {"[method]", "[static]"})
          if (auto at = name.find(pfx + resource + ".%"); at != std::string::npos) name.erase(at + pfx.size() + resource.size() + 1, 1);
        if (!name.empty()) {
          std::string where = pkg + "/" + iface + "@0.2.6";
          EXPECT_NE(linker.find(where, name), nullptr) << where << " " << name;
          ++checked;
        }
      }
      // Reached by lines that were not passed over as unstable, so a mark lasts for one item only
      // and cannot leak to a later one.
      unstable = false;
      if (opens) ++depth;
      if (closes) --depth;
      // This runs after the line's braces are counted. A resource's own opening line has already
      // moved depth to 2 here, so the name below is kept for its methods, while a bodiless
      // resource is forgotten at once.
      if (skip_depth >= 0 && depth <= skip_depth) skip_depth = -1;
      if (depth <= 1) resource.clear();
      if (depth == 0 && closes) iface.clear();
    }
  }
  // A floor under the number of lookups: if the directory were empty or the scanner stopped
  // recognising functions, the loop would otherwise pass without checking anything.
  EXPECT_GT(checked, 170u);
}

// ---- error codes ---------------------------------------------------------------

TEST(HttpErrorCode, EveryCaseRoundTripsThroughItsWitValue) {
  // InternalError is the last case, so this covers the whole enum, from 0 to 38. Each case is
  // tried without a payload and with both payload members set.
  for (int c = 0; c <= ErrorCode::InternalError; ++c) {
    auto e = static_cast<ErrorCode::Case>(c);
    for (ErrorCode sample : {ErrorCode{e, std::nullopt, std::nullopt}, ErrorCode{e, "x", 7}}) {
      auto back = from_val(to_val(sample));
      ASSERT_TRUE(back.has_value()) << c;
      EXPECT_EQ(back->code, e);
      // A case may carry text, a number, both or neither, and members it does not have are lost in
      // the WIT value. What comes back is therefore compared only when present; the code itself
      // must survive in every case.
      if (sample.text && back->text) {
        EXPECT_EQ(*back->text, "x") << case_name(e);
      }
      if (sample.number && back->number) {
        EXPECT_EQ(*back->number, 7u) << case_name(e);
      }
    }
  }
  EXPECT_EQ(case_name(ErrorCode::ConnectionReadTimeout), "connection-read-timeout");
  EXPECT_EQ(case_name(ErrorCode::HttpRequestUriInvalid), "HTTP-request-URI-invalid");
  // Pins the exact layout, which a round trip alone would not catch if both directions were wrong
  // alike: dns-error is case 1 with a record of two options, the info-code being a u16. An
  // info-code of 0 must come out as some(0), not none.
  EXPECT_EQ(to_val(ErrorCode{ErrorCode::DnsError, "address not available", 0}).to_string(),
            Val::variant(1, Val::record({Val::some(Val::string("address not available")), Val::some(Val::u16(0))}))
                .to_string());
  // Case 17 has an optional number, so a missing number is an explicit none payload and not a
  // variant without payload.
  EXPECT_EQ(to_val(code(ErrorCode::HttpRequestBodySize)).to_string(), Val::variant(17, Val::none()).to_string());
}

// ---- fields --------------------------------------------------------------------

TEST_F(Http, FieldsRefuseBadSyntaxAndKeepOrderAndCase) {
  // The name must be a token, so spaces, colons and the empty name are refused, while case and
  // characters such as `_` and `!` are kept. In values a space or tab is fine inside but not at
  // either end, line breaks are refused because they would start another header line, and an empty
  // value is allowed.
  struct Row {
    const char* name;
    const char* value;
    bool ok;
  } rows[] = {
      {"x-a", "1", true},          {"X-Mixed_Case!", "v v", true}, {"bad name", "v", false},
      {"", "v", false},            {"x", "a\r\nx-injected: 1", false}, {"x", "tab\tinside", true},
      {"x", " leading", false},    {"x", "trailing\t", false},        {"x", "", true},
      {"x:y", "v", false},
  };
  for (const auto& r : rows) {
    Val f = t("[constructor]fields");
    Val got = t("[method]fields.append", {b(f), Val::string(r.name), Val::bytes(r.value)});
    EXPECT_EQ(got.case_index() == 0, r.ok) << r.name << " = " << r.value;
    if (!r.ok) {
      EXPECT_EQ(got.payload()->case_index(), 0u);  // invalid-syntax
    }
  }
  // Outside the table because its rows are C strings, which would end at the NUL; the explicit
  // length of 3 carries it through.
  Val nul = t("[constructor]fields");
  EXPECT_EQ(t("[method]fields.append", {b(nul), Val::string("x"), Val::bytes(std::string("a\0b", 3))}).case_index(), 1u);
  Val f = fields({{"Accept", "a"}, {"x-b", "1"}, {"accept", "b"}});
  EXPECT_EQ(t("[method]fields.get", {b(f), Val::string("ACCEPT")}).list_size(), 2u);
  EXPECT_TRUE(t("[method]fields.has", {b(f), Val::string("X-B")}).as_bool());
  // `set` ignores case and replaces both `Accept` and `accept`. The three entries become two, and
  // the new one goes to the end, which is why x-b comes first below.
  EXPECT_EQ(t("[method]fields.set", {b(f), Val::string("accept"), Val::list({Val::bytes("c")})}).case_index(), 0u);
  Val entries = t("[method]fields.entries", {b(f)});
  ASSERT_EQ(entries.items().size(), 2u);
  EXPECT_EQ(entries.items()[0].items()[0].str(), "x-b");
  EXPECT_EQ(entries.items()[1].items()[1].str(), "c");
  EXPECT_EQ(t("[method]fields.delete", {b(f), Val::string("x-b")}).case_index(), 0u);
  // After the delete `f` has one entry. Appending to the clone must leave it at one, so the clone
  // is a copy and not a second handle to the same list.
  Val clone = t("[method]fields.clone", {b(f)});
  EXPECT_EQ(t("[method]fields.append", {b(clone), Val::string("y"), Val::bytes("1")}).case_index(), 0u);
  EXPECT_EQ(t("[method]fields.entries", {b(f)}).items().size(), 1u);
  // A request's headers are immutable.
  Val req = request("h", "/", {{"x-a", "1"}});
  // What this handle refers to belongs to the request, so changes are refused with case 2, where
  // bad syntax is case 0. Both append and delete are tried, as each has to make the check.
  Val hs = t("[method]outgoing-request.headers", {b(req)});
  Val refused = t("[method]fields.append", {b(hs), Val::string("y"), Val::bytes("1")});
  ASSERT_EQ(refused.case_index(), 1u);
  EXPECT_EQ(refused.payload()->case_index(), 2u);  // immutable
  EXPECT_EQ(t("[method]fields.delete", {b(hs), Val::string("x-a")}).payload()->case_index(), 2u);
}

// Going over a limit is a trap, unlike bad syntax, which is an error the guest can handle. The
// numbers are the defaults of HttpOptions.
TEST_F(Http, FieldsAreBoundedInEntriesAndBytes) {
  std::vector<Val> many;
  for (int i = 0; i < 1025; ++i) many.push_back(Val::tuple({Val::string("x"), Val::bytes("1")}));
  EXPECT_EQ(trap_of(kT, "[static]fields.from-list", {Val::list(many)}), "fields: 1025 entries, at most 1024");
  Val f = t("[constructor]fields");
  // The value alone is exactly 1048576 bytes, which is the limit. The one-byte name `x` counts too
  // and makes it 1048577.
  std::string big(1024 * 1024, 'v');
  EXPECT_EQ(trap_of(kT, "[method]fields.append", {b(f), Val::string("x"), Val::bytes(big)}),
            "fields: more than 1048576 bytes");
}

// ---- handle --------------------------------------------------------------------

TEST_F(Http, HandleBuildsTheRequestTheSenderGets) {
  // The guest's `Host` differs in case from the field that replaces it. The expected list below
  // has a single lowercase `host` in last place, so the guest's own entry must be removed and not
  // merely overridden.
  Val req = request("example.test:8080", "/v1/x?q=1", {{"x-a", "1"}, {"Host", "spoofed"}});
  EXPECT_EQ(t("[method]outgoing-request.set-method", {b(req), Val::variant(2)}).case_index(), 0u);  // post
  auto fut = handle(req);
  ASSERT_TRUE(fut.has_value());
  ASSERT_EQ(sender->sent.size(), 1u);  // no body taken: sent at once
  const auto& [r, s] = sender->sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.scheme, "http");
  EXPECT_FALSE(s.tls);
  EXPECT_EQ(r.authority, "example.test:8080");
  EXPECT_EQ(r.path_with_query, "/v1/x?q=1");
  EXPECT_EQ(r.fields, (Fields{{"x-a", "1"}, {"host", "example.test:8080"}}));
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(600));
  EXPECT_EQ(s.first_byte_timeout, std::chrono::seconds(600));
  EXPECT_EQ(s.between_bytes_timeout, std::chrono::seconds(600));
}

TEST_F(Http, HandleConvertsSchemeAuthorityPathAndOptions) {
  // Unset scheme, authority or path means the guest left it out. `error` is the code handle() must
  // answer; when it is empty, the wanted scheme and path are compared with what the sender got.
  struct Row {
    std::optional<Val> scheme;
    std::optional<std::string> authority;
    std::optional<std::string> path;
    std::optional<ErrorCode::Case> error;
    std::string want_scheme, want_path;
  } rows[] = {
      {std::nullopt, "h", "/p", std::nullopt, "https", "/p"},
      {Val::variant(1), "h", "/p", std::nullopt, "https", "/p"},
      {Val::variant(0), "h", std::nullopt, std::nullopt, "http", "/"},
      {Val::variant(2, Val::string("ftp")), "h", "/", ErrorCode::HttpProtocolError, "", ""},
      {Val::variant(0), std::nullopt, "/", ErrorCode::HttpRequestUriInvalid, "", ""},
      {Val::variant(0), "", "/", ErrorCode::HttpRequestUriInvalid, "", ""},
  };
  for (const auto& row : rows) {
    // Rows share one sender, so the record is emptied to let "exactly one was sent" or "nothing
    // was sent" hold for this row alone.
    sender->sent.clear();
    Val req = t("[constructor]outgoing-request", {t("[constructor]fields")});
    t("[method]outgoing-request.set-scheme", {b(req), row.scheme ? Val::some(*row.scheme) : Val::none()});
    // The setters' results are deliberately not looked at: a row judges only handle()'s answer.
    // The row with an empty authority thus holds whether the setter refuses the empty string or
    // stores it.
    if (row.authority) t("[method]outgoing-request.set-authority", {b(req), Val::some(Val::string(*row.authority))});
    if (row.path) t("[method]outgoing-request.set-path-with-query", {b(req), Val::some(Val::string(*row.path))});
    auto fut = handle(req);
    if (row.error) {
      ASSERT_FALSE(fut.has_value());
      EXPECT_EQ(fut.error().code, *row.error) << case_name(fut.error().code);
      EXPECT_TRUE(sender->sent.empty());
      continue;
    }
    ASSERT_TRUE(fut.has_value());
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].first.scheme, row.want_scheme);
    EXPECT_EQ(sender->sent[0].second.tls, row.want_scheme == "https");
    EXPECT_EQ(sender->sent[0].first.path_with_query, row.want_path);
  }
  // Options: each set one is passed on, the others are 600 s.
  Val opts = t("[constructor]request-options");
  // Durations are in nanoseconds: 250'000'000 is the 250 ms expected below.
  EXPECT_EQ(t("[method]request-options.set-first-byte-timeout", {b(opts), Val::some(Val::u64(250'000'000))}).case_index(),
            0u);
  EXPECT_EQ(t("[method]request-options.first-byte-timeout", {b(opts)}).to_string(), Val::some(Val::u64(250'000'000)).to_string());
  sender->sent.clear();
  ASSERT_TRUE(handle(request(), opts).has_value());
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].second.first_byte_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(sender->sent[0].second.connect_timeout, std::chrono::seconds(600));
}

TEST_F(Http, SettersRefuseInvalidMethodsSchemesAuthoritiesAndPaths) {
  Val req = request();
  // Answers the case of the setter's result: 0 when the value was taken, 1 when it was refused.
  // Variant 9 is the `other` method and variant 2 the `other` scheme, the two that carry free text
  // and so need checking.
  auto set = [&](const char* m, Val v) { return t(std::string("[method]outgoing-request.") + m, {b(req), std::move(v)}).case_index(); };
  EXPECT_EQ(set("set-method", Val::variant(9, Val::string("PURGE"))), 0u);
  EXPECT_EQ(t("[method]outgoing-request.method", {b(req)}).to_string(), Val::variant(9, Val::string("PURGE")).to_string());
  EXPECT_EQ(set("set-method", Val::variant(9, Val::string("GE T"))), 1u);
  EXPECT_EQ(set("set-method", Val::variant(9, Val::string(""))), 1u);
  EXPECT_EQ(set("set-scheme", Val::some(Val::variant(2, Val::string("1http")))), 1u);
  EXPECT_EQ(set("set-authority", Val::some(Val::string("h/p"))), 1u);
  EXPECT_EQ(set("set-authority", Val::some(Val::string("h p"))), 1u);
  EXPECT_EQ(set("set-path-with-query", Val::some(Val::string("/a b"))), 1u);
  EXPECT_EQ(set("set-path-with-query", Val::some(Val::string("/a\r\nx: y"))), 1u);
  // The refused values left the earlier ones in place.
  ASSERT_TRUE(handle(req).has_value());
  // PURGE was the last method accepted; the two refused ones after it must not have cleared or
  // changed it.
  EXPECT_EQ(sender->sent[0].first.method, "PURGE");
  EXPECT_EQ(sender->sent[0].first.authority, "example.test:8080");
}

TEST_F(Http, ARefusalOfTheSenderIsHandlesAnswerAndNothingIsSent) {
  sender->refuse = code(ErrorCode::DestinationNotFound);
  auto fut = handle(request());
  ASSERT_FALSE(fut.has_value());
  EXPECT_EQ(fut.error().code, ErrorCode::DestinationNotFound);
  EXPECT_EQ(sender->admitted.size(), 1u);
  EXPECT_TRUE(sender->sent.empty());
  // handle() took over the request, so it has to release it on the refusal path too. The guest has
  // no handle left through which it could do so.
  EXPECT_EQ(ctx->live_resources(), 0u);  // the request and its fields are gone
}

// ---- request bodies --------------------------------------------------------

TEST_F(Http, TheBodyWrittenAfterHandleIsSentWhenFinishedWithItsTrailers) {
  Val req = request();
  Val body = take_body(req);
  EXPECT_EQ(t("[method]outgoing-request.body", {b(req)}).case_index(), 1u);  // once
  auto fut = handle(req);
  ASSERT_TRUE(fut.has_value());
  EXPECT_TRUE(sender->sent.empty());  // waits for the body
  Val out = write_stream(body);
  EXPECT_EQ(t("[method]outgoing-body.write", {b(body)}).case_index(), 1u);  // once
  EXPECT_EQ(write(out, "hello ").case_index(), 0u);
  EXPECT_EQ(write(out, "world").case_index(), 0u);
  // The trap must leave the body as it was: the same body is finished successfully right after the
  // stream is dropped, with all 11 bytes still in it.
  EXPECT_EQ(trap_of(kT, "[static]outgoing-body.finish", {body, Val::none()}),
            "outgoing-body.finish while its output-stream is alive");
  drop(out);
  EXPECT_EQ(finish(body, fields({{"x-sum", "7"}})).case_index(), 0u);
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].first.body, "hello world");
  EXPECT_EQ(sender->sent[0].first.trailers, (std::optional<Fields>(Fields{{"x-sum", "7"}})));
}

// The opposite order of the test above. A finished body has nowhere to go until handle() supplies
// the request's settings and admission, so sending happens inside handle() and `sent` is filled
// when it returns.
TEST_F(Http, ABodyFinishedBeforeHandleIsSentAtHandle) {
  Val req = request();
  Val body = take_body(req);
  Val out = write_stream(body);
  write(out, "abc");
  drop(out);
  EXPECT_EQ(finish(body).case_index(), 0u);
  ASSERT_TRUE(handle(req).has_value());
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].first.body, "abc");
  EXPECT_FALSE(sender->sent[0].first.trailers.has_value());
}

TEST_F(Http, ContentLengthMustMatchWhatIsWritten) {
  // Shorter: finish fails, and so does the response, with the same code.
  {
    Val req = request("h", "/", {{"content-length", "10"}});
    Val body = take_body(req);
    auto fut = handle(req);
    Val out = write_stream(body);
    write(out, "12345");
    drop(out);
    Val r = finish(body);
    ASSERT_EQ(r.case_index(), 1u);
    EXPECT_EQ(from_val(*r.payload())->code, ErrorCode::HttpRequestBodySize);
    // The number is the count actually written, 5, and not the 10 that were announced.
    EXPECT_EQ(from_val(*r.payload())->number, 5u);
    // The answer of `get` is nested: an option (has it resolved), a result (was it already taken),
    // then the result of the exchange. Three payload steps therefore reach the error-code, and on
    // success the same three reach the response.
    Val got = t("[method]future-incoming-response.get", {b(*fut)});
    EXPECT_EQ(from_val(*got.payload()->payload()->payload())->code, ErrorCode::HttpRequestBodySize);
    EXPECT_TRUE(sender->sent.empty());
  }
  // Longer: the write fails and the stream is closed.
  {
    Val req = request("h", "/", {{"Content-Length", "4"}});
    Val body = take_body(req);
    Val out = write_stream(body);
    EXPECT_EQ(write(out, "1234").case_index(), 0u);
    // The four announced bytes are in; this one would make five, and 5 is the number reported. The
    // stream fails with the code once and is plainly closed from then on, as the next check-write
    // shows.
    ErrorCode e = stream_code(write(out, "5"));
    EXPECT_EQ(e.code, ErrorCode::HttpRequestBodySize);
    EXPECT_EQ(e.number, 5u);
    EXPECT_EQ(value(kS, "[method]output-stream.check-write", {b(out)}).to_string(), Val::err(Val::variant(1)).to_string());
    drop(out);
    EXPECT_EQ(from_val(*finish(body).payload())->code, ErrorCode::HttpRequestBodySize);
    // handle() still answers a future for a body that has already failed. The failure is reported
    // through that future, so a guest finds it in the same place whether it wrote the body before
    // or after handle().
    auto fut = handle(req);
    ASSERT_TRUE(fut.has_value());
    EXPECT_TRUE(sender->sent.empty());
    Val got = t("[method]future-incoming-response.get", {b(*fut)});
    EXPECT_EQ(from_val(*got.payload()->payload()->payload())->code, ErrorCode::HttpRequestBodySize);
  }
}

TEST_F(Http, ABodyPastTheLimitFailsTheWriteAndTheRequest) {
  // The limits were given to the linker when the fixture was built, so a new context and linker
  // are needed for this one. Exactly 100 bytes are accepted and the 101st fails.
  hopt.max_request_body = 100;
  make();
  Val req = request();
  Val body = take_body(req);
  auto fut = handle(req);
  Val out = write_stream(body);
  EXPECT_EQ(write(out, std::string(100, 'x')).case_index(), 0u);
  EXPECT_EQ(stream_code(write(out, "y")).code, ErrorCode::HttpRequestBodySize);
  drop(out);
  EXPECT_EQ(finish(body).case_index(), 1u);
  EXPECT_TRUE(sender->sent.empty());
  EXPECT_TRUE(t("[method]future-incoming-response.get", {b(*fut)}).payload()->payload()->case_index() == 1u);
}

// The sender has admitted the request but has not been given it, so no Exchange will answer the
// future. Dropping the body has to resolve it, or the guest would wait without end.
TEST_F(Http, ABodyDroppedUnfinishedFailsTheRequest) {
  Val req = request();
  Val body = take_body(req);
  auto fut = handle(req);
  drop(body);
  EXPECT_TRUE(sender->sent.empty());
  Val got = t("[method]future-incoming-response.get", {b(*fut)});
  auto e = from_val(*got.payload()->payload()->payload());
  EXPECT_EQ(e->code, ErrorCode::InternalError);
  EXPECT_EQ(e->text, "the request body was dropped before it was finished");
}

// ---- responses -------------------------------------------------------------

struct HttpResponse : Http {
  Val future;
  std::shared_ptr<Exchange> ex;
  // The request takes no body, so it is sent within handle() and its Exchange exists as soon as
  // that returns. ASSERT stops the set-up if no future came back.
  void SetUp() override {
    auto f = handle(request());
    ASSERT_TRUE(f.has_value());
    future = *f;
    ex = sender->exchanges.at(0);
  }
  // future.get → the incoming-response.
  Val response() {
    Val got = t("[method]future-incoming-response.get", {b(future)});
    EXPECT_EQ(got.case_index(), 1u);
    EXPECT_EQ(got.payload()->payload()->case_index(), 0u) << got.to_string();
    return *got.payload()->payload()->payload();
  }
  // Hands back both the stream and, through `body_out`, the body it came from. The caller owns the
  // two separately and must drop the stream before finishing the body.
  Val body_stream(const Val& resp, Val* body_out) {
    Val body = *t("[method]incoming-response.consume", {b(resp)}).payload();
    *body_out = body;
    return *t("[method]incoming-body.stream", {b(body)}).payload();
  }
};

// Follows one exchange from start to end in a guest's order, checking at each stage what is seen
// before the event, after it, and on asking a second time.
TEST_F(HttpResponse, TheHeadThenTheBodyStreamThenTheTrailers) {
  Val pollable = t("[method]future-incoming-response.subscribe", {b(future)});
  EXPECT_FALSE(value("wasi:io/poll@0.2.6", "[method]pollable.ready", {b(pollable)}).as_bool());
  EXPECT_EQ(t("[method]future-incoming-response.get", {b(future)}).to_string(), Val::none().to_string());
  ex->respond(201, {{"x-a", "1"}});
  EXPECT_TRUE(value("wasi:io/poll@0.2.6", "[method]pollable.ready", {b(pollable)}).as_bool());
  Val resp = response();
  // The head can be taken once. A second `get` answers some(err), which differs from the none of a
  // future that has not resolved yet.
  EXPECT_EQ(t("[method]future-incoming-response.get", {b(future)}).to_string(), Val::some(Val::err()).to_string());
  EXPECT_EQ(t("[method]incoming-response.status", {b(resp)}).as_u32(), 201u);
  Val hs = t("[method]incoming-response.headers", {b(resp)});
  EXPECT_EQ(t("[method]fields.get", {b(hs), Val::string("x-a")}).items()[0].str(), "1");
  Val body;
  Val in = body_stream(resp, &body);
  EXPECT_EQ(t("[method]incoming-response.consume", {b(resp)}).case_index(), 1u);  // once
  // Nothing yet: read answers an empty list, blocking-read suspends.
  EXPECT_EQ(value(kS, "[method]input-stream.read", {b(in), Val::u64(10)}).to_string(), Val::ok(Val::bytes("")).to_string());
  Val in_poll = value(kS, "[method]input-stream.subscribe", {b(in)});
  EXPECT_FALSE(value("wasi:io/poll@0.2.6", "[method]pollable.ready", {b(in_poll)}).as_bool());
  EXPECT_TRUE(call(kS, "[method]input-stream.blocking-read", {b(in), Val::u64(4)}).is_pending());
  EXPECT_TRUE(ctx->suspended());
  // With no wake-up time a driver cannot sleep until a deadline; it has to wait for a
  // notification. A wake() before anything has come completes nothing and leaves the call
  // suspended.
  EXPECT_FALSE(ctx->wake_at().has_value());  // an event, not a clock
  EXPECT_FALSE(ctx->wake().has_value());
  // Six bytes against a suspended read of four: the read takes `abcd`, the skip drops `e`, and the
  // last read gets `f` although it asks for ten. Reads answer what is there and do not wait to
  // fill their size.
  ex->push("abcdef");
  auto woke = ctx->wake();
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ((*woke)[0].to_string(), Val::ok(Val::bytes("abcd")).to_string());
  EXPECT_EQ(value(kS, "[method]input-stream.skip", {b(in), Val::u64(1)}).to_string(), Val::ok(Val::u64(1)).to_string());
  EXPECT_EQ(value(kS, "[method]input-stream.read", {b(in), Val::u64(10)}).to_string(), Val::ok(Val::bytes("f")).to_string());
  ex->end(Fields{{"x-t", "done"}});
  EXPECT_EQ(value(kS, "[method]input-stream.read", {b(in), Val::u64(10)}).to_string(), Val::err(Val::variant(1)).to_string());
  EXPECT_EQ(trap_of(kT, "[static]incoming-body.finish", {body}), "incoming-body.finish while its input-stream is alive");
  drop(in);
  Val ft = t("[static]incoming-body.finish", {body});
  Val got = t("[method]future-trailers.get", {b(ft)});
  ASSERT_EQ(got.case_index(), 1u);
  // One payload step more than for a response, since the trailers themselves are optional: option,
  // result, result, option, then the fields.
  Val trailers = *got.payload()->payload()->payload()->payload();
  EXPECT_EQ(t("[method]fields.get", {b(trailers), Val::string("x-t")}).items()[0].str(), "done");
  EXPECT_EQ(t("[method]future-trailers.get", {b(ft)}).to_string(), Val::some(Val::err()).to_string());
  // The stream was dropped above and the body was used up by finish, so these are all the handles
  // left. As the exchange had already ended, releasing them must not cancel it.
  for (const Val& v : {pollable, in_poll, hs, trailers, ft, resp, future}) drop(v);
  EXPECT_EQ(ctx->live_resources(), 0u);
  EXPECT_FALSE(ex->cancelled());
}

TEST_F(HttpResponse, BodyBytesThatCameWithTheHeadAreReadWithoutWaiting) {
  struct Case {
    std::string with_head;
    bool ended;
  };
  // Covers a whole answer, an empty whole answer, and a head with only part of the body. The last
  // one needs `lo` to complete `hel` to `hello`.
  for (const Case& c : {Case{"hello", true}, Case{"", true}, Case{"hel", false}}) {
    auto f = handle(request());
    auto x = sender->exchanges.back();
    x->respond(200, {}, c.with_head, c.ended);
    Val got = t("[method]future-incoming-response.get", {b(*f)});
    Val resp = *got.payload()->payload()->payload();
    Val body;
    Val in = body_stream(resp, &body);
    std::string read;
    for (;;) {
      HostAnswer a = call(kS, "[method]input-stream.blocking-read", {b(in), Val::u64(64)});
      Val r = a.is_pending() ? Val::none() : a.results().at(0);
      if (a.is_pending()) {
        // Only a body the head did not end waits, and only for what is still to come.
        ASSERT_FALSE(c.ended) << c.with_head;
        EXPECT_EQ(read, c.with_head);
        // Both events come before wake(), so the woken read gets `lo` and the following round
        // finds the end without suspending again.
        x->push("lo");
        x->end();
        auto woke = ctx->wake();
        ASSERT_TRUE(woke.has_value());
        r = (*woke)[0];
      }
      // The end of the body comes as an err result. For the empty, ended answer that is already
      // the first read, so nothing is collected.
      if (r.case_index() != 0) break;
      read += r.payload()->str();
    }
    EXPECT_EQ(read, c.ended ? c.with_head : "hello") << c.with_head;
    for (const Val& v : {in, body, resp, *f}) drop(v);
  }
}

TEST_F(HttpResponse, ABodyThatFailsEndsTheStreamWithTheErrorCode) {
  ex->respond(200, {});
  Val body;
  Val in = body_stream(response(), &body);
  // The failure arrives while two bytes are unread. They must still be delivered first; only then
  // does the stream report the code, once, and after that it is closed. The trailers answer with
  // the same code.
  ex->push("ab");
  ex->end_with(code(ErrorCode::ConnectionReadTimeout));
  EXPECT_EQ(value(kS, "[method]input-stream.blocking-read", {b(in), Val::u64(10)}).to_string(),
            Val::ok(Val::bytes("ab")).to_string());
  EXPECT_EQ(stream_code(value(kS, "[method]input-stream.read", {b(in), Val::u64(10)})).code,
            ErrorCode::ConnectionReadTimeout);
  EXPECT_EQ(value(kS, "[method]input-stream.read", {b(in), Val::u64(10)}).to_string(), Val::err(Val::variant(1)).to_string());
  drop(in);
  Val ft = t("[static]incoming-body.finish", {body});
  Val got = t("[method]future-trailers.get", {b(ft)});
  EXPECT_EQ(from_val(*got.payload()->payload()->payload())->code, ErrorCode::ConnectionReadTimeout);
}

TEST_F(HttpResponse, AFailedSendResolvesTheFutureWithItsCode) {
  // Fails before any head arrived. The payload must pass through unchanged, including a number of
  // 0, which is different from no number.
  ex->fail(ErrorCode{ErrorCode::DnsError, "address not available", 0});
  Val got = t("[method]future-incoming-response.get", {b(future)});
  auto e = from_val(*got.payload()->payload()->payload());
  EXPECT_EQ(e->code, ErrorCode::DnsError);
  EXPECT_EQ(e->text, "address not available");
  EXPECT_EQ(e->number, 0u);
}

TEST_F(HttpResponse, ReadsHoldAtMostTheWindowAndFreeRoomAsTheGuestReads) {
  ex->respond(200, {});
  Val body;
  Val in = body_stream(response(), &body);
  // Room means fewer than the window's 262144 unread bytes, so holding exactly that many counts as
  // full. A zero wait makes wait_for_room a plain test that does not block.
  ex->push(std::string(kExchangeWindow, 'x'));
  EXPECT_FALSE(ex->wait_for_room(std::chrono::nanoseconds(0)));
  bool called = false;
  ex->on_room([&] { called = true; });
  EXPECT_FALSE(called);
  // Asks for more than is buffered and empties the window in one read. The waiting callback runs
  // on the thread that frees the room, here inside this call, so `called` is already true when it
  // returns.
  Val r = value(kS, "[method]input-stream.read", {b(in), Val::u64(kMaxReadBytes * 4)});
  EXPECT_EQ(r.payload()->list_size(), kExchangeWindow);
  EXPECT_TRUE(called);
  EXPECT_TRUE(ex->wait_for_room(std::chrono::nanoseconds(0)));
}

// The right to the exchange moves along with the guest's progress: from the future to the
// response, then to the body and its stream, or to future-trailers. Dropping an earlier handle is
// harmless once a later one exists; dropping the last one before the end cancels.
TEST_F(HttpResponse, DroppingTheFutureOrTheBodyCancelsTheExchange) {
  drop(future);
  EXPECT_TRUE(ex->cancelled());
  EXPECT_FALSE(ex->push("x"));

  auto f2 = handle(request());
  auto ex2 = sender->exchanges.at(1);
  ex2->respond(200, {});
  Val got = t("[method]future-incoming-response.get", {b(*f2)});
  Val resp = *got.payload()->payload()->payload();
  drop(*f2);
  EXPECT_FALSE(ex2->cancelled());  // the response holds it
  Val body;
  Val in = body_stream(resp, &body);
  drop(resp);
  drop(body);
  EXPECT_FALSE(ex2->cancelled());  // the stream still reads
  drop(in);
  EXPECT_TRUE(ex2->cancelled());

  // Finishing hands the exchange to future-trailers: the rest is discarded.
  auto f3 = handle(request());
  auto ex3 = sender->exchanges.at(2);
  ex3->respond(200, {});
  Val resp3 = *t("[method]future-incoming-response.get", {b(*f3)}).payload()->payload()->payload();
  Val body3 = *t("[method]incoming-response.consume", {b(resp3)}).payload();
  Val ft = t("[static]incoming-body.finish", {body3});
  // Twice the window is pushed and there is still room, because bytes that come after finish are
  // discarded instead of kept. The sender can thus run on to the trailers although nobody reads.
  ex3->push(std::string(kExchangeWindow * 2, 'x'));
  EXPECT_TRUE(ex3->wait_for_room(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(ex3->cancelled());
  drop(ft);
  EXPECT_TRUE(ex3->cancelled());
}

TEST_F(HttpResponse, TheContextsEndCancelsItsExchanges) {
  // The fixture's pointer and the functions defined over the context are both let go, so neither
  // can keep it alive. `ex` survives through the test's own pointer, which makes the check
  // possible.
  ctx.reset();
  linker = Linker();
  EXPECT_TRUE(ex->cancelled());
}

// ---- a guest component against a loopback server ------------------------------
// tests/fixtures/component/guests/http.c, built by the component fixtures
// step against the published 0.2.6 WIT.

std::shared_ptr<const component::Component> http_guest() {
  // Loaded once per process and shared by the tests below. The function returns a value, so it
  // cannot use ASSERT; it answers null after a failure, and each test checks for null before it
  // uses the component.
  static std::shared_ptr<const component::Component> c = []() -> std::shared_ptr<const component::Component> {
    const char* dir = std::getenv("ZELM_COMPONENT_FIXTURES");
    EXPECT_NE(dir, nullptr) << "ZELM_COMPONENT_FIXTURES is not set";
    if (!dir) return nullptr;
    std::ifstream in(std::string(dir) + "/http.wasm", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto r = component::load_component(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : nullptr;
  }();
  return c;
}

// The checksum the guest computes over a body.
std::uint32_t sum_of(std::string_view s) {
  // Unsigned arithmetic wraps at 32 bits, and bytes are taken as unsigned so that values above 127
  // are not sign-extended. For `ab` the sum is 97 * 31 + 98 = 3105. The order of bytes matters, so
  // swapped pieces are noticed.
  std::uint32_t sum = 0;
  for (unsigned char c : s) sum = sum * 31 + c;
  return sum;
}
std::string pattern(std::size_t n) {
  // The letters a to z over and over, starting from `a`: the byte at 26 is `a` again.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Bits of the guest's `mode` argument, combined with `|`. They are passed as a plain number, so
// the guest has to use the same values.
enum : std::uint32_t {
  kWithLength = 1,
  kWithTrailers = 2,
  kBodyFirst = 4,
  kNoFinish = 8,
  kFirstByte = 16,
  kBetweenBytes = 32
};
// Method numbers are the case indexes of the WIT method variant, as in the direct tests where
// variant 2 becomes POST.
enum : std::uint32_t { kGet = 0, kPost = 2 };

struct HttpGuest : ::testing::Test {
  std::shared_ptr<testing::LoopbackSender> sender = std::make_shared<testing::LoopbackSender>();
  // fetch() reads it on each call, so a change here applies from the next fetch without rebuilding
  // anything.
  HttpOptions hopt;

  // One call of fetch in a fresh store and context, driven to its end.
  std::string fetch(std::uint32_t method, const std::string& authority, const std::string& path,
                    std::uint32_t chunks = 0, std::uint32_t chunk_size = 0, std::uint32_t mode = 0,
                    std::uint64_t ms = 0) {
    auto ctx = std::make_shared<Context>(Options{});
    Linker linker;
    add_to_linker(linker, ctx);
    add_http_to_linker(linker, ctx, sender, hopt);
    Store store;
    auto inst = component::instantiate(store, *http_guest(), linker);
    if (!inst) return "instantiate: " + inst.error().one_line();
    auto f = (*inst)->func("zelm:wasi-test/fetch@0.1.0", "fetch");
    if (!f) return "no export";
    ComponentCall call = f->start({Val::u32(method), Val::string(authority), Val::string(path), Val::u32(chunks),
                                   Val::u32(chunk_size), Val::u32(mode), Val::u64(ms)});
    // Runs the call and waits on the context each time it suspends, until the call is done or has
    // trapped. A failure is returned as text, so the caller's comparison shows it.
    auto st = run_blocking(call, *ctx);
    if (st != ComponentCall::State::Done) return "trap: " + call.trap_message();
    std::string out = call.results()[0].str();
    // A leak is added to the report itself, so every test that compares the whole string also
    // checks that the guest's run left no resources behind.
    if (ctx->live_resources() != 0) out += "leaked=" + std::to_string(ctx->live_resources()) + ";";
    return out;
  }
};

TEST_F(HttpGuest, GetsAMegabyteStreamedWithItsHeaders) {
  ASSERT_NE(http_guest(), nullptr);
  // 1048576 bytes, four times kExchangeWindow, so the body cannot be in the Exchange all at once.
  // The server writes it as ten pieces of 100000 and one of 48576. The string is declared before
  // the server, whose handler refers to it.
  const std::string body = pattern(1 << 20);
  testing::LoopbackServer server([&](const testing::LoopbackServer::Received&) {
    testing::LoopbackServer::Reply r;
    r.fields = {{"x-served", "yes"}};
    for (std::size_t at = 0; at < body.size(); at += 100000) r.chunks.push_back(body.substr(at, 100000));
    return r;
  });
  EXPECT_EQ(fetch(kGet, server.authority(), "/big?x=1"),
            "status=200;header=x-served:yes;bytes=1048576;sum=" + std::to_string(sum_of(body)) + ";");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/big?x=1");
  EXPECT_EQ(testing::field(got[0].fields, "host"), server.authority());
  EXPECT_EQ(testing::field(got[0].fields, "x-guest"), "http.c");
  EXPECT_EQ(got[0].body, "");
}

// One linker serves many stores: each call sends through the sender and
// holds its resources in the context bound to its own store, while the
// other call is in flight through the same host functions.
TEST_F(HttpGuest, TwoCallsInFlightThroughOneSharedLinkerEachUseTheirOwnStoreSenderAndContext) {
  ASSERT_NE(http_guest(), nullptr);
  Linker shared;
  add_to_linker(shared);
  add_http_to_linker(shared, hopt);
  // Neither server answers until both calls wait on their answers.
  std::promise<void> both_waiting;
  // Shared because two handlers, on servers of their own, wait for the same signal; each lambda
  // holds its own copy.
  std::shared_future<void> go = both_waiting.get_future().share();
  auto replying = [go](std::string body) {
    return [go, body](const testing::LoopbackServer::Received&) {
      go.wait();
      testing::LoopbackServer::Reply r;
      r.chunks = {body};
      return r;
    };
  };
  testing::LoopbackServer first_server(replying("first answer"));
  testing::LoopbackServer second_server(replying("the second"));
  // One store with what belongs to it. Members are destroyed in reverse order, so the call and the
  // instance go before the store they run in.
  struct Call {
    std::shared_ptr<testing::LoopbackSender> sender = std::make_shared<testing::LoopbackSender>();
    std::shared_ptr<Context> ctx = std::make_shared<Context>(Options{});
    Store store;
    std::unique_ptr<component::Instance> inst;
    std::optional<ComponentCall> call;
  };
  Call calls[2];
  const std::string authority[2] = {first_server.authority(), second_server.authority()};
  for (int i = 0; i < 2; ++i) {
    Call& c = calls[i];
    // With two arguments this is the wasi form, found through the Context argument; the
    // three-argument one below is http's. The context is bound first, and both get the same one.
    bind_to_store(c.store, c.ctx);
    http::bind_to_store(c.store, c.ctx, c.sender);
    auto inst = component::instantiate(c.store, *http_guest(), shared);
    ASSERT_TRUE(inst) << inst.error().one_line();
    c.inst = std::move(*inst);
    auto f = c.inst->func("zelm:wasi-test/fetch@0.1.0", "fetch");
    ASSERT_TRUE(f);
    c.call.emplace(f->start({Val::u32(kGet), Val::string(authority[i]), Val::string(i == 0 ? "/one" : "/two"),
                             Val::u32(0), Val::u32(0), Val::u32(0), Val::u64(0)}));
    // The servers hold back their answers, so the call has to come to a stop here. When the loop
    // ends, both calls are known to be in flight at the same time.
    ASSERT_EQ(c.call->run(), ComponentCall::State::Suspended);
  }
  both_waiting.set_value();
  // The second finishes first.
  for (int i : {1, 0}) {
    ASSERT_EQ(run_blocking(*calls[i].call, *calls[i].ctx), ComponentCall::State::Done) << calls[i].call->trap_message();
  }
  // The two answers differ in length (12 and 10 bytes) and in checksum, so an answer delivered to
  // the wrong store would show in either report.
  EXPECT_EQ(calls[0].call->results()[0].str(),
            "status=200;bytes=12;sum=" + std::to_string(sum_of("first answer")) + ";");
  EXPECT_EQ(calls[1].call->results()[0].str(), "status=200;bytes=10;sum=" + std::to_string(sum_of("the second")) + ";");
  for (Call& c : calls) {
    EXPECT_EQ(c.sender->sent.load(), 1);
    EXPECT_EQ(c.ctx->live_resources(), 0u);
  }
  ASSERT_EQ(first_server.received().size(), 1u);
  EXPECT_EQ(first_server.received()[0].target, "/one");
  ASSERT_EQ(second_server.received().size(), 1u);
  EXPECT_EQ(second_server.received()[0].target, "/two");

  // A store nothing was bound to: the call traps, the other stores go on.
  Store bare;
  // Instantiating succeeds because the shared linker does define every import. The sender is
  // looked up only when a call needs it, so the lack of one appears as a trap at the call.
  auto inst = component::instantiate(bare, *http_guest(), shared);
  ASSERT_TRUE(inst) << inst.error().one_line();
  auto f = (*inst)->func("zelm:wasi-test/fetch@0.1.0", "fetch");
  ASSERT_TRUE(f);
  const std::vector<Val> args = {Val::u32(kGet), Val::string(authority[0]), Val::string("/"), Val::u32(0),
                                 Val::u32(0),     Val::u32(0),               Val::u64(0)};
  auto r = f->call(args);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no wasi:http sender is bound to this store"), std::string::npos) << r.error();
}

TEST_F(HttpGuest, PostsABodyStreamedAfterHandleChunkedWithTrailersAndReadsTrailers) {
  ASSERT_NE(http_guest(), nullptr);
  testing::LoopbackServer server([](const testing::LoopbackServer::Received& in) {
    testing::LoopbackServer::Reply r;
    r.status = 201;
    r.chunked = true;
    r.chunks = {"got ", std::to_string(in.body.size())};
    r.trailers = {{"x-done", "1"}};
    return r;
  });
  // The server answers `got ` (4 bytes) and the size it received, 3 * 10000 = 30000 (5 digits), so
  // the guest must count 9 bytes. The reply thus also proves that the whole upload had arrived.
  std::string want = "status=201;bytes=" + std::to_string(4 + 5) + ";sum=" + std::to_string(sum_of("got 30000")) +
                     ";trailer=x-done:1;";
  EXPECT_EQ(fetch(kPost, server.authority(), "/up", 3, 10000, kWithTrailers), want);
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_TRUE(got[0].chunked);
  // The guest starts its pattern afresh for each chunk. As 10000 leaves 16 when divided by 26,
  // this is not the same text as pattern(30000).
  EXPECT_EQ(got[0].body, pattern(10000) + pattern(10000) + pattern(10000));
  EXPECT_EQ(got[0].trailers, (Fields{{"x-sum", "ok"}}));
}

TEST_F(HttpGuest, PostsWithItsContentLengthWrittenBeforeOrAfterHandle) {
  ASSERT_NE(http_guest(), nullptr);
  testing::LoopbackServer server([](const testing::LoopbackServer::Received&) { return testing::LoopbackServer::Reply{}; });
  // Writing the body before or after handle() must make no difference on the wire: both requests
  // carry the announced 2 * 3000 = 6000 bytes and are not chunked.
  for (std::uint32_t mode : {std::uint32_t{kWithLength}, std::uint32_t{kWithLength | kBodyFirst}}) {
    EXPECT_EQ(fetch(kPost, server.authority(), "/up", 2, 3000, mode), "status=200;bytes=0;sum=0;") << mode;
  }
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(testing::field(r.fields, "content-length"), "6000");
    EXPECT_EQ(r.body, pattern(3000) + pattern(3000));
  }
}

TEST_F(HttpGuest, BadRequestsEndWithTheirErrorCodesAndNothingLeaks) {
  ASSERT_NE(http_guest(), nullptr);
  testing::LoopbackServer server([](const testing::LoopbackServer::Received& in) {
    // The path selects how the server misbehaves. `/stall` is chunked because such a body ends
    // only with its last chunk, so silence after the head is an unfinished body and not an empty
    // one.
    testing::LoopbackServer::Reply r;
    r.hang_before_head = in.target == "/hang";
    r.hang_after_head = in.target == "/stall";
    r.chunked = in.target == "/stall";
    return r;
  });
  // A server that never answers, one that stops after the head: the
  // guest's first-byte and between-bytes time-outs (20 ms) end them with
  // connection-read-timeout (9).
  EXPECT_EQ(fetch(kGet, server.authority(), "/hang", 0, 0, kFirstByte, 20), "response-error=9;");
  EXPECT_EQ(fetch(kGet, server.authority(), "/stall", 0, 0, kBetweenBytes, 20),
            "status=200;body-error=9;bytes=0;sum=0;trailers-error=9;");
  // A body dropped unfinished (38: internal-error), a body past the limit
  // (17: HTTP-request-body-size): nothing reaches the server.
  int before = server.connections();
  // The guest announces and writes 200 bytes but drops the body without finishing. The right
  // length alone does not make the request complete.
  EXPECT_EQ(fetch(kPost, server.authority(), "/", 2, 100, kWithLength | kNoFinish), "response-error=38;");
  hopt.max_request_body = 150;
  // The first 100 bytes fit under 150 and the second 100 would make 200. The same code must appear
  // in all three places the guest looks: the write, the finish and the response.
  EXPECT_EQ(fetch(kPost, server.authority(), "/", 2, 100, 0), "write-error=17;finish-error=17;response-error=17;");
  EXPECT_EQ(server.connections(), before);
  // Refused before anything is sent (2: destination-not-found).
  sender->refuse = ErrorCode{ErrorCode::DestinationNotFound, std::nullopt, std::nullopt};
  EXPECT_EQ(fetch(kGet, server.authority(), "/"), "handle-error=2;");
  // The sender is shared by all fetches of this test, so the refusal has to be taken back before
  // the next one.
  sender->refuse.reset();
  // Nobody listens (6: connection-refused).
  std::string closed;
  {
    // A server is started only to obtain an address that was just in use; it is gone at the end of
    // the block, so nothing accepts connections there.
    testing::LoopbackServer gone([](const testing::LoopbackServer::Received&) { return testing::LoopbackServer::Reply{}; });
    closed = gone.authority();
  }
  EXPECT_EQ(fetch(kGet, closed, "/"), "response-error=6;");
}

}  // namespace
}  // namespace zelm::wasm::wasi::http

// ---- the whole world ---------------------------------------------------------
// tests/fixtures/component/wit-full: every import of a WASI 0.2.6 command
// and wasi:http, each a stand-in the test never calls.

namespace zelm::wasm::wasi {
namespace {

// Links the same component twice, without and with wasi:http. The first attempt has to fail on a
// wasi:http import, which proves that the component really asks for it and that the second success
// means something.
TEST(WasiWorld, AComponentImportingTheWholeCommandWorldAndHttpLinks) {
  const char* dir = std::getenv("ZELM_COMPONENT_FIXTURES");
  ASSERT_NE(dir, nullptr);
  std::ifstream in(std::string(dir) + "/full.wasm", std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto c = component::load_component(bytes);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  auto ctx = std::make_shared<Context>(Options{});
  component::Linker linker;
  add_to_linker(linker, ctx);
  {
    Store store;
    auto inst = component::instantiate(store, **c, linker);
    ASSERT_FALSE(inst.has_value());
    EXPECT_NE(inst.error().one_line().find("missing import `wasi:http/"), std::string::npos) << inst.error().one_line();
  }
  // Adds to the linker that has just failed to link. Definitions can be completed after a failed
  // attempt, and the second instance gets a fresh store.
  http::add_http_to_linker(linker, ctx, std::make_shared<http::testing::LoopbackSender>());
  Store store;
  auto inst = component::instantiate(store, **c, linker);
  ASSERT_TRUE(inst.has_value()) << inst.error().one_line();
}

}  // namespace
}  // namespace zelm::wasm::wasi

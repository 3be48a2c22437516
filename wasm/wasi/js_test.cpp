// A real-world component: a JavaScript module built by componentize-js at
// test time (tests/fixtures/componentize-js). It embeds a whole JavaScript
// engine and imports much of WASI 0.2 and wasi:http, at newer 0.2.x
// releases than the host's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "wasm/wasi/http.h"
#include "wasm/wasi/http_testing.h"
#include "wasm/wasi/wasi.h"

namespace zelm::wasm::wasi {
namespace {

using component::ComponentCall;
using component::Val;

std::shared_ptr<const component::Component> js_guest() {
  static std::shared_ptr<const component::Component> c = []() -> std::shared_ptr<const component::Component> {
    const char* dir = std::getenv("ZELM_JS_FIXTURES");
    EXPECT_NE(dir, nullptr) << "ZELM_JS_FIXTURES is not set";
    if (!dir) return nullptr;
    std::ifstream in(std::string(dir) + "/greet.wasm", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_GT(bytes.size(), 1000000u);
    auto r = component::load_component(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : nullptr;
  }();
  return c;
}

TEST(JsComponent, LoadsLinksTheWasiAndHttpInterfacesAndAnswersCalls) {
  ASSERT_NE(js_guest(), nullptr);
  auto sender = std::make_shared<http::testing::LoopbackSender>();
  for (const char* name : {"zelm", "wörld"}) {
    // A fresh store and context per call, as the hub calls components.
    auto ctx = std::make_shared<Context>(Options{});
    component::Linker linker;
    add_to_linker(linker, ctx);
    http::add_http_to_linker(linker, ctx, sender);
    Store store;
    auto inst = component::instantiate(store, *js_guest(), linker);
    ASSERT_TRUE(inst.has_value()) << inst.error().one_line();
    auto f = (*inst)->func("zelm:js-test/greet@0.1.0", "greet");
    ASSERT_TRUE(f.has_value()) << f.error().one_line();
    ComponentCall call = f->start({Val::string(name)});
    ASSERT_EQ(run_blocking(call, *ctx), ComponentCall::State::Done) << call.trap_message();
    std::string n = std::to_string(std::string_view(name) == "zelm" ? 4 : 5);  // UTF-16 code units
    EXPECT_EQ(call.results()[0].str(), std::string("hello, ") + name + "! 2,4,6 {\"n\":" + n + "}");
  }
  EXPECT_EQ(sender->sent, 0);
}

TEST(JsComponent, WithoutWasiHttpTheInstantiationFails) {
  ASSERT_NE(js_guest(), nullptr);
  auto ctx = std::make_shared<Context>(Options{});
  component::Linker linker;
  add_to_linker(linker, ctx);
  Store store;
  auto inst = component::instantiate(store, *js_guest(), linker);
  ASSERT_FALSE(inst.has_value());
  EXPECT_NE(inst.error().one_line().find("wasi:http/"), std::string::npos) << inst.error().one_line();
}

}  // namespace
}  // namespace zelm::wasm::wasi

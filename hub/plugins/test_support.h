// hub/plugins/test_support.h: for the component host's tests, the test
// components built from C (ZELM_PLUGIN_FIXTURES) and a host with an io
// thread, a blocking pool and the outbound client.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "hub/plugins/egress_client.h"
#include "net/runtime/blocking_pool.h"
#include "wasm/component/component.h"

namespace zelm::plugins::testing {

inline std::string fixture(std::string_view name) {
  const char* dir = std::getenv("ZELM_PLUGIN_FIXTURES");
  return std::string(dir ? dir : "") + "/" + std::string(name) + ".wasm";
}

inline std::shared_ptr<const wasm::component::Component> load_fixture(std::string_view name) {
  std::ifstream in(fixture(name), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = wasm::component::load_component(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(c) << name;
  return c ? *c : nullptr;
}

class ComponentHostTest : public ::testing::Test {
 protected:
  ComponentHostTest() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ComponentHostTest() override {
    // Every job of the pool ends before the io context goes.
    pool_.shutdown(std::chrono::seconds(30));
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // Skips the test when the components were not built.
  [[nodiscard]] bool fixtures_built(std::string_view name) const { return std::filesystem::exists(fixture(name)); }
  [[nodiscard]] std::shared_ptr<const EgressClient> client() {
    auto c = EgressClient::create(io_.get_executor());
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  runtime::BlockingPool pool_;
  std::thread thread_;
};

}  // namespace zelm::plugins::testing

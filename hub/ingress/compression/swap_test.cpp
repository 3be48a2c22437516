// A settings swap and the requests around it: a request keeps the snapshot
// it loaded when it entered the layer; the next one sees the new settings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/ingress/compression/layer.h"
#include "net/codec/codec.h"

namespace zelm::ingress::compression {
namespace {

namespace asio = boost::asio;

std::string gzip(const std::string& text) {
  auto coded = codec::encode_all(codec::Coding::Gzip, 6, text);
  EXPECT_TRUE(coded);
  return *coded;
}

net::Request coded_post(const std::string& body) {
  net::Request r;
  r.method = "POST";
  r.path = r.target = "/v1/infer/c1";
  r.headers.add("content-encoding", "gzip");
  r.headers.add("accept-encoding", "gzip");
  r.body = body;
  return r;
}

net::Response through_layer(const std::shared_ptr<CompressionStats>& stats, net::Request request,
                            const std::function<void()>& inside) {
  asio::io_context io;
  Next next = [&inside](net::Request) -> asio::awaitable<net::Response> {
    inside();
    co_return net::make_response(200, "text/plain", std::string(4096, 'x'));
  };
  auto f = asio::co_spawn(io, compression_layer(stats, 1 << 24, std::move(request), next), asio::use_future);
  io.run();
  return f.get();
}

TEST(SettingsSwap, ARunningRequestKeepsItsSnapshotTheNextSeesTheNewOne) {
  auto stats = std::make_shared<CompressionStats>(nullptr);
  CompressionCfg open;
  open.enabled = true;
  open.max_inflate_ratio = 100;
  open.algorithms = {CompressionAlgorithm::Gzip};
  stats->install_config(open);
  // 50 KiB of zeros from a few hundred wire bytes: inside ratio 100, far
  // outside ratio 2.
  std::string body = gzip(std::string(50 * 1024, '\0'));

  CompressionCfg strict = open;
  strict.max_inflate_ratio = 2;
  strict.algorithms = {};
  net::Response first = through_layer(stats, coded_post(body), [&] { ASSERT_TRUE(stats->swap_runtime_config(strict)); });
  EXPECT_EQ(first.status, 200U);
  EXPECT_EQ(first.headers.get("content-encoding"), "gzip") << "the answer is coded by the snapshot it started with";

  bool reached = false;
  net::Response second = through_layer(stats, coded_post(body), [&] { reached = true; });
  EXPECT_EQ(second.status, 413U);
  EXPECT_EQ(second.body, kBombBody);
  EXPECT_FALSE(reached);
  EXPECT_EQ(stats->bomb_rejects(), 1U);
}

}  // namespace
}  // namespace zelm::ingress::compression

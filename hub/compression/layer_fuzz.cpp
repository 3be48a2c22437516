// Feeds arbitrary bytes as a coded request body through the compression
// layer (first byte: the coding) with a small cap: decoding must stop at
// the guard, never crash, and answer.
#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/compression/layer.h"

namespace {

boost::asio::awaitable<zelm::net::Response> echo(zelm::net::Request r) {
  if (r.body.size() > (1 << 20)) __builtin_trap();  // the guard let too much through
  co_return zelm::net::make_response(200, "text/plain", r.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelm::ingress::compression;
  if (size == 0) return 0;
  static auto stats = [] {
    auto s = std::make_shared<CompressionStats>(nullptr);
    CompressionCfg cfg;
    cfg.enabled = true;
    cfg.max_inflate_ratio = 10;
    s->install_config(cfg);
    return s;
  }();
  static constexpr const char* kCodings[] = {"zstd", "br", "gzip", "deflate"};
  zelm::net::Request request;
  request.method = "POST";
  request.path = "/v1/infer/c";
  request.headers.add("content-encoding", kCodings[data[0] % 4]);
  request.headers.add("accept-encoding", "gzip, zstd");
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  Next next = echo;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, compression_layer(stats, 1 << 20, std::move(request), next), boost::asio::detached);
  io.run();
  return 0;
}

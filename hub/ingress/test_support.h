// hub/ingress/test_support.h: running one handler to its answer in a test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "hub/ingress/router.h"

namespace zelm::ingress::testing {

inline RouteRequest request(std::string method, std::string path,
                            std::map<std::string, std::string, std::less<>> captures = {}, std::string body = {}) {
  RouteRequest r;
  r.request.method = std::move(method);
  r.request.path = path;
  r.request.target = std::move(path);
  r.request.body = std::move(body);
  r.request.peer = net::PeerAddress{"127.0.0.1", 40000};
  r.captures = std::move(captures);
  return r;
}

inline net::Response run(const Handler& handler, RouteRequest routed) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, handler(std::move(routed)), boost::asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace zelm::ingress::testing

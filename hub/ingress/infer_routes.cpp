#include "hub/ingress/infer_routes.h"

#include "base/text/utf8.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

net::Response invalid_url() {
  return net::make_response(400, kTextPlain, std::string(kInvalidUrlPrefix) + std::string(kSegmentNotUtf8));
}

}  // namespace

std::optional<std::string> decode_path_segment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

Handler infer_handler(state::HubState state) {
  return [state = std::move(state)](RouteRequest routed) -> asio::awaitable<net::Response> {
    state::HubState own = state;
    pipeline::InferCall call;
    auto connector = decode_path_segment(routed.captures.at("connector"));
    if (!connector) co_return invalid_url();
    call.connector = std::move(*connector);
    if (auto it = routed.captures.find("model"); it != routed.captures.end()) {
      auto model = decode_path_segment(it->second);
      if (!model) co_return invalid_url();
      call.model = std::move(*model);
    }
    // The listener records the peer of every connection; an empty one means
    // the request did not come through it.
    if (routed.request.peer.ip.empty()) co_return net::make_response(500, kTextPlain, std::string(kInternalErrorBody));
    call.peer = std::move(routed.request.peer);
    call.headers = std::move(routed.request.headers);
    call.body = std::move(routed.request.body);
    if (!own.pipeline_entries || !own.pipeline_entries->infer) co_return not_implemented_response();
    co_return co_await own.pipeline_entries->infer(own, std::move(call));
  };
}

Handler passthrough_fallback(state::HubState state) {
  return [state = std::move(state)](RouteRequest routed) -> asio::awaitable<net::Response> {
    state::HubState own = state;
    if (!own.pipeline_entries || !own.pipeline_entries->passthrough) co_return not_implemented_response();
    co_return co_await own.pipeline_entries->passthrough(own, std::move(routed.request));
  };
}

}  // namespace zelm::ingress

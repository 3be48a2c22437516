#include "hub/ingress/infer_routes.h"

#include "base/text/utf8.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

}  // namespace

std::shared_ptr<const state::HubState> share(state::HubState state) {
  return std::make_shared<const state::HubState>(std::move(state));
}

net::Response invalid_url_response() {
  return net::make_response(400, kTextPlain, std::string(kInvalidUrlPrefix) + std::string(kSegmentNotUtf8));
}

std::optional<std::string> decode_path_segment(std::string_view raw) {
  std::string out = percent_decode(raw);
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

Handler infer_handler(state::HubState state) {
  return [shared = share(std::move(state))](RouteRequest routed) -> asio::awaitable<net::Response> {
    std::shared_ptr<const state::HubState> hold = shared;
    const state::HubState& own = *hold;
    pipeline::InferCall call;
    auto connector = decode_path_segment(routed.captures.at("connector"));
    if (!connector) co_return invalid_url_response();
    call.connector = std::move(*connector);
    if (auto it = routed.captures.find("model"); it != routed.captures.end()) {
      auto model = decode_path_segment(it->second);
      if (!model) co_return invalid_url_response();
      call.model = std::move(*model);
    }
    // The listener records the peer of every connection; an empty one means
    // the request did not come through it.
    if (routed.request.peer.ip.empty()) co_return net::make_response(500, kTextPlain, std::string(kInternalErrorBody));
    call.peer = std::move(routed.request.peer);
    // The body is read only now, after the path: a path refusal comes first.
    auto body = take_body(routed.request);
    if (!body) co_return std::move(body.error());
    call.install = routed.install;
    call.headers = std::move(routed.request.headers);
    call.body = std::move(*body);
    if (!own.pipeline_entries || !own.pipeline_entries->infer) co_return not_implemented_response();
    co_return co_await own.pipeline_entries->infer(own, std::move(call));
  };
}

Handler passthrough_fallback(state::HubState state) {
  return [shared = share(std::move(state))](RouteRequest routed) -> asio::awaitable<net::Response> {
    std::shared_ptr<const state::HubState> hold = shared;
    const state::HubState& own = *hold;
    auto body = take_body(routed.request);
    if (!body) co_return std::move(body.error());
    routed.request.body = std::move(*body);
    if (!own.pipeline_entries || !own.pipeline_entries->passthrough) co_return not_implemented_response();
    installs::InstallContext* install = routed.install;
    co_return co_await own.pipeline_entries->passthrough(own, std::move(routed.request), install);
  };
}

}  // namespace zelm::ingress

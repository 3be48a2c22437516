#include "hub/ingress/passthrough_route.h"

#include "hub/cache/cache_headers.h"
#include "hub/ingress/forwarding.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"
#include "hub/ingress/request_info.h"
#include "hub/pipeline/pipeline.h"
#include "hub/state/hub_state.h"
#include "hub/stream/chunk_stream.h"
#include "net/server/response_stream.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
namespace pt = pipeline::proxy_passthrough;

constexpr std::string_view kPassthroughConnector = "passthrough";
// A path whose dot segments climb out of its route.
constexpr std::string_view kBadPathBody = "bad request\n";

// The listener relays a net::ResponseStream; dispatch hands a ChunkStream of
// the same protocol. Dropping the relay drops the upstream stream, which
// cancels the upstream request.
class Relay final : public net::ResponseStream {
 public:
  explicit Relay(pipeline::ChunkStreamPtr in) : in_(std::move(in)) {}
  asio::awaitable<std::optional<std::expected<net::SharedChunk, std::string>>> next() override {
    co_return co_await in_->next();
  }
  bool ready() const override { return in_->ready(); }

 private:
  pipeline::ChunkStreamPtr in_;
};

std::shared_ptr<net::ResponseStream> relay_stream(pipeline::ChunkStreamPtr in) {
  return std::make_shared<Relay>(std::move(in));
}

net::Response read_body_refusal(std::string_view cause) {
  return net::make_response(400, kTextPlain, std::string(pt::kReadBodyPrefix) + std::string(cause));
}

net::Response shaped(pipeline::PipelineAnswer answer) {
  net::Response out;
  out.status = pt::answer_status(answer.status);
  bool ok = out.status >= 200 && out.status <= 299;
  std::optional<std::string> type = answer.content_type;
  if (type && !pt::valid_content_type(*type)) type.reset();
  if (answer.body.index() == 1) {
    // The upstream's own type is kept: a whole answer relayed through a
    // streaming route is still JSON to the client.
    if (!type && ok) type = std::string(pt::kEventStream);
    if (type) out.headers.set("content-type", std::move(*type));
    out.stream = relay_stream(std::move(std::get<1>(answer.body)));
    out.no_compress = true;
    return out;
  }
  out.body = std::move(std::get<0>(answer.body));
  if (!ok) {
    out.headers.set("content-type", std::string(pt::kOctetStream));
  } else {
    out.headers.set("content-type", type ? std::move(*type) : std::string(pt::sniff_content_type(out.body)));
  }
  return out;
}

}  // namespace

asio::awaitable<net::Response> passthrough(const state::HubState& state, net::Request request) {
  static const pipeline::PassthroughRegistry kNoRoutes;
  const pipeline::PassthroughRegistry& routes = state.passthrough ? *state.passthrough : kNoRoutes;
  auto routed = pt::route_of_path(routes, request.path);
  if (!routed) co_return net::make_response(400, kTextPlain, std::string(kBadPathBody));
  auto& match = *routed;
  if (!match) co_return not_implemented_response();
  const pipeline::PassthroughRoute& route = *match->route;

  std::optional<std::string> source_ip;
  if (!request.peer.ip.empty()) source_ip = client_ip(request.peer, request.headers, state.trust_proxy_hops);
  pt::Credential credential = pt::route_credential(request.headers, route.zelm_auth);

  if (!state.response_cache) co_return not_implemented_response();
  auto directives = pipeline::cache::request_directives(*state.response_cache, request.headers);
  if (!directives) co_return std::move(directives.error());
  directives->cache_connector = route.id;
  net::Headers forwarded = pt::forward_headers(request.headers, route, credential);

  if (request.body_error) co_return read_body_refusal(*request.body_error);
  if (request.body_too_large || request.body.size() > pt::kMaxBodyBytes) {
    co_return read_body_refusal("length limit exceeded");
  }
  pipeline::Bytes body = pipeline::make_bytes(std::move(request.body));

  std::optional<std::string> notice;
  pipeline::PipelineRequest call;
  call.passthrough = pipeline::PassthroughRequest{request.method, match->remainder, request.query,
                                                  std::move(forwarded), *body};
  call.connector = std::string(kPassthroughConnector);
  call.credential = std::move(credential.token);
  call.source_ip = std::move(source_ip);
  call.cache_directives = &*directives;
  call.context_notice = &notice;
  call.body = body;

  auto result = co_await pipeline::handle(state, std::move(call));
  net::Response out = result ? shaped(std::move(*result)) : pipeline_error_response(std::move(result.error()));
  pipeline::cache::set_status_header(directives->served_compressed, directives->status, out.headers);
  set_context_warning_header(out.headers, notice);
  co_return out;
}

}  // namespace zelm::ingress

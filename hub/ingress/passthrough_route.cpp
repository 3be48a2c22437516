#include "hub/ingress/passthrough_route.h"

#include "base/log/log.h"
#include "hub/auth/authenticate.h"
#include "hub/auth/blocklist.h"
#include "hub/backends/gate.h"
#include "hub/cache/cache_headers.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"
#include "hub/ingress/backend_answers.h"
#include "hub/ingress/forwarding.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"
#include "hub/ingress/request_info.h"
#include "hub/observability/install_texts.h"
#include "hub/pipeline/pipeline.h"
#include "hub/state/hub_state.h"
#include "hub/stream/chunk_stream.h"
#include "net/server/response_stream.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
namespace pt = pipeline::proxy_passthrough;

constexpr std::string_view kTarget = "zelm_hub::ingress";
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

// The speech engine's 2xx error body as its failure answer, after the
// self-heal decision; none when the body is no error body.
std::optional<net::Response> speech_failure(const std::string& backend,
                                            backend_supervisor::SupervisorRegistry* backends, std::string_view body) {
  auto error = pt::speech_error_text(body);
  if (!error) return std::nullopt;
  const pt::FailureClass failure = pt::classify_failure(*error);
  log::warn(kTarget, pt::kErrorBodyLog,
            {{"backend", backend}, {"upstream_error", *error}, {"class", pt::failure_class_name(failure)}});
  std::optional<backend_gate::HealOutcome> heal;
  if (backends != nullptr) {
    heal = backend_gate::maybe_self_heal(failure == pt::FailureClass::Engine, *backends, backend);
  } else if (failure == pt::FailureClass::Engine) {
    heal = backend_gate::HealOutcome::NotManaged;  // no local server runs here
  }
  if (heal) log::warn(kTarget, pt::kHealDecisionLog, {{"backend", backend}, {"heal", backend_gate::heal_name(*heal)}});
  return pt::json_error(backend, failure, *error, heal);
}

// What a route adds to the shaping of a whole 2xx answer.
struct ShapeContext {
  const pipeline::PassthroughRoute* route = nullptr;
  backend_supervisor::SupervisorRegistry* backends = nullptr;
  std::string_view request_body;
};

net::Response shaped(pipeline::PipelineAnswer answer, const ShapeContext& context) {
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
  if (ok) {
    const pipeline::PassthroughRoute& route = *context.route;
    if (route.backend && *route.backend == pt::kSpeechBackend) {
      if (auto failure = speech_failure(*route.backend, context.backends, out.body)) return std::move(*failure);
    }
    if (route.backend.value_or(route.id) == pt::kSpeechBackend) {
      if (auto rewritten = pt::with_short_audio_reason(context.request_body, out.body)) {
        out.body = std::move(*rewritten);
      }
    }
  }
  if (!ok) {
    out.headers.set("content-type", std::string(pt::kOctetStream));
  } else {
    out.headers.set("content-type", type ? std::move(*type) : std::string(pt::sniff_content_type(out.body)));
  }
  return out;
}

// A route with a backend admits its caller before anything may wake the
// backend: a banned principal, or one without the "passthrough" grant, is
// refused 403 here, and nothing is counted or audited for it. A credential
// that does not authenticate skips the gate too: the pipeline refuses it.
// An authenticated caller's principal goes into `install` either way.
enum class PreAdmission { Admitted, Unauthenticated, Refused };

asio::awaitable<PreAdmission> pre_admit(const state::HubState& state, std::optional<std::string> credential,
                                        installs::InstallContext* install) {
  if (!state.auth) co_return PreAdmission::Unauthenticated;
  auto principal = co_await auth::authenticate_request(*state.auth, std::move(credential));
  if (!principal) co_return PreAdmission::Unauthenticated;
  if (install != nullptr) install->principal = std::pair{principal->principal, principal->email};
  if (state.blocklist && state.blocklist->is_banned(principal->principal)) co_return PreAdmission::Refused;
  const bool granted = state.policy != nullptr && guards::acl_allows(*state.policy, principal->principal,
                                                                     principal->groups, kPassthroughConnector);
  co_return granted ? PreAdmission::Admitted : PreAdmission::Refused;
}

// The gate of `backend`; none: go on.
asio::awaitable<std::optional<net::Response>> gated(backend_supervisor::SupervisorRegistry* backends,
                                                    const std::string& backend) {
  if (backends == nullptr) co_return std::nullopt;
  co_return co_await backend_gate::gate_request(*backends, backend);
}

}  // namespace

asio::awaitable<net::Response> passthrough(const state::HubState& state, net::Request request) {
  co_return co_await passthrough(state, std::move(request), nullptr);
}

asio::awaitable<net::Response> passthrough(const state::HubState& state, net::Request request,
                                           std::shared_ptr<backend_supervisor::SupervisorRegistry> backends,
                                           installs::InstallContext* install) {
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
  if (route.backend) {
    const PreAdmission admitted = co_await pre_admit(state, credential.token, install);
    if (admitted == PreAdmission::Refused) {
      co_return pipeline_error_response(pipeline::PipelineError(pipeline::Forbidden{}));
    }
    if (admitted == PreAdmission::Admitted) {
      if (auto refused = co_await gated(backends.get(), *route.backend)) co_return std::move(*refused);
    }
  }

  if (!state.response_cache) co_return not_implemented_response();
  auto directives = pipeline::cache::request_directives(*state.response_cache, request.headers);
  if (!directives) co_return std::move(directives.error());
  directives->cache_connector = route.id;

  if (request.body_error) co_return read_body_refusal(*request.body_error);
  if (request.body_too_large || request.body.size() > pt::kMaxBodyBytes) {
    co_return read_body_refusal("length limit exceeded");
  }
  pipeline::Bytes body = pipeline::make_bytes(std::move(request.body));

  std::optional<std::string> notice;
  // A retry builds its request again from the same parts.
  auto make_call = [&] {
    pipeline::PipelineRequest call;
    call.passthrough = pipeline::PassthroughRequest{request.method, match->remainder, request.query,
                                                    pt::forward_headers(request.headers, route, credential), *body};
    call.connector = std::string(kPassthroughConnector);
    call.credential = credential.token;
    call.install = install;
    call.source_ip = source_ip;
    call.cache_directives = &*directives;
    call.context_notice = &notice;
    call.body = body;
    return call;
  };

  auto result = co_await pipeline::handle(state, make_call());
  if (route.backend && !result && pt::retries_after(result.error())) {
    // The server may have gone between the gate and the call (a restart,
    // an idle exit): it is gated again, once.
    log::info(kTarget, pt::kRetryLog, {{"backend", *route.backend}});
    if (auto key = guards::upstream_of_url(route.upstream); key && state.qos) state.qos->clear_upstream_cooldown(*key);
    if (auto refused = co_await gated(backends.get(), *route.backend)) co_return std::move(*refused);
    result = co_await pipeline::handle(state, make_call());
  }
  const ShapeContext context{.route = &route, .backends = backends.get(), .request_body = *body};
  net::Response out =
      result ? shaped(std::move(*result), context) : pipeline_error_response(std::move(result.error()));
  pipeline::cache::set_status_header(directives->served_compressed, directives->status, out.headers);
  set_context_warning_header(out.headers, notice);
  co_return out;
}

}  // namespace zelm::ingress

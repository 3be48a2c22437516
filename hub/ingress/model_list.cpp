/*
 * Forwards a model-list request to the passthrough and, when the answer can take them, adds the
 * hub's own local entries to it. model_list sets the order: call the passthrough, fetch the
 * entries, decide whether a merge applies, and only then let read_whole drain the body and
 * merge_model_list rewrite it. Deciding first matters, because a drained stream can no longer be
 * relayed to the client.
 */
#include "hub/ingress/model_list.h"

#include "hub/ingress/infer_routes.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"
#include "net/server/response_stream.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

net::Response unreadable() { return net::make_response(502, kTextPlain, std::string(kModelListUnreadable)); }

// The whole body of `answer` into answer.body, at most kModelListMaxBytes;
// false when it is longer or its stream failed.
asio::awaitable<bool> read_whole(net::Response& answer) {
  // Without a stream the body is already whole, so only its size is checked.
  if (!answer.stream) co_return answer.body.size() <= kModelListMaxBytes;
  std::shared_ptr<net::ResponseStream> stream = std::move(answer.stream);
  std::string body;
  for (;;) {
    auto next = co_await stream->next();
    if (!next) break;
    if (!next->has_value()) co_return false;
    const std::string& chunk = ***next;
    // body never exceeds the limit, so the subtraction cannot wrap. With 4,194,304 bytes held, 0
    // remain and a one-byte chunk is refused before it is copied.
    if (chunk.size() > kModelListMaxBytes - body.size()) co_return false;
    body += chunk;
  }
  answer.body = std::move(body);
  co_return true;
}

}  // namespace

net::Response merge_model_list(net::Response answer, std::vector<json::Value> entries) {
  auto doc = json::parse(answer.body);
  if (!doc) return answer;
  json::Array* list = doc->if_array();
  if (list == nullptr) {
    if (json::Object* object = doc->if_object(); object != nullptr) {
      if (json::Value* data = object->find("data"); data != nullptr) list = data->if_array();
    }
  }
  if (list == nullptr) return answer;
  for (auto& entry : entries) list->push_back(std::move(entry));
  answer.body = json::to_string(*doc, {.sort_keys = true});
  // Both described the upstream's bytes and framing, which the rewritten body no longer has.
  answer.headers.erase("content-length");
  answer.headers.erase("transfer-encoding");
  answer.headers.set("content-type", std::string(kApplicationJson));
  return answer;
}

asio::awaitable<net::Response> model_list(const state::HubState& state, net::Request request,
                                          installs::InstallContext* install) {
  if (!state.pipeline_entries || !state.pipeline_entries->passthrough) co_return not_implemented_response();
  net::Response answer = co_await state.pipeline_entries->passthrough(state, std::move(request), install);
  std::vector<json::Value> entries;
  if (state.views.local_model_entries) entries = state.views.local_model_entries();
  if (entries.empty() || answer.status < 200 || answer.status > 299) co_return answer;
  const bool whole = co_await read_whole(answer);
  if (!whole) co_return unreadable();
  co_return merge_model_list(std::move(answer), std::move(entries));
}

Handler model_list_handler(state::HubState state) {
  return [shared = share(std::move(state))](RouteRequest routed) -> asio::awaitable<net::Response> {
    // The coroutine holds its own reference, so the state that model_list borrows stays alive even
    // if the handler goes away during a wait.
    std::shared_ptr<const state::HubState> hold = shared;
    installs::InstallContext* install = routed.install;
    co_return co_await model_list(*hold, std::move(routed.request), install);
  };
}

}  // namespace zelm::ingress

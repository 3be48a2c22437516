/*
 * Serves upload, download and removal of an agent's bundle over HTTP, and gives bundle metadata
 * and listings to the rest of the hub. A handler settles the caller, the grant and the agent id
 * before it touches the blob store. An upload then waits for its id's lock, takes an ingest slot,
 * stores the archive and writes the agent to the catalog. The handlers share one set of locks and
 * one budget, so uploads and deletes of one id take turns; downloads take no lock.
 */
#include "hub/runs/bundle_routes.h"

#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "hub/agents/catalog.h"
#include "hub/runs/route_support.h"
#include "hub/blob/blob_store.h"
#include "hub/bundles/ingest.h"
#include "hub/bundles/records.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/infer_routes.h"
#include "hub/ingress/outcome.h"
#include "net/server/response_stream.h"

namespace zelm::agents {
namespace {

namespace asio = boost::asio;
using ingress::RouteRequest;
using net::Response;
using routing::error_body;
using routing::json_answer;
using routing::plain;
using SharedState = std::shared_ptr<const state::HubState>;

constexpr std::string_view kTarget = "zelm_hub::bundles";
constexpr std::string_view kAgentsWrite = "agents:write";
// The middle piece stands outside the raw literals because those do not process escapes, while the
// backslashes before the inner quotes must reach the client as JSON escapes.
const std::string kSealedBody =
    R"({"error":"sealed","message":"bundle published with distribution: \"sealed\" )"
    "\xe2\x80\x94"
    R"( invoke-only, download disabled for all principals"})";
constexpr std::string_view kNoBundleBody = R"({"error":"not_found","message":"no bundle for agent"})";
constexpr std::string_view kReadFailedBody = R"({"error":"internal","message":"bundle read failed"})";

// What a handler needs beyond its request. Handlers hold copies, but the copies point to the same
// locks and budget, which is what makes the per-id turns and the ingest limit hold across
// requests.
struct Shared {
  SharedState state;
  std::shared_ptr<blob::BlobStore> store;
  std::shared_ptr<bundles::IdLocks> locks;
  std::shared_ptr<bundles::IngestBudget> budget;  // every ingest of this hub
};

// The id the route names, checked with ingest's rule; or the refusal.
std::expected<std::string, Response> bundle_agent_id(const RouteRequest& routed) {
  auto id = routing::path_id(routed, "agent_id");
  if (!id) return std::unexpected(std::move(id.error()));
  // The rule is applied to the decoded id. A route without the capture gets the same 400 as an id
  // that fails the rule.
  if (!*id || !bundles::is_valid_agent_id(**id)) {
    return std::unexpected(plain(400, error_body("bad_request", bundles::kAgentIdRule)));
  }
  return std::move(**id);
}

// Maps an ingest failure to a status. Only Io is logged, which is why it leaves the switch instead
// of returning inside it; Busy also names a wait of one second for the client's retry.
Response ingest_refusal(const bundles::BundleError& error) {
  switch (error.kind) {
    case bundles::BundleErrorKind::BadRequest: return plain(400, error_body("bad_request", error.message));
    case bundles::BundleErrorKind::TooLarge: return plain(413, error_body("payload_too_large", error.message));
    case bundles::BundleErrorKind::Invalid: return plain(400, error_body("validation_failed", error.message));
    case bundles::BundleErrorKind::Busy: {
      Response busy = plain(503, error_body("busy", error.message));
      busy.headers.set("Retry-After", "1");
      return busy;
    }
    case bundles::BundleErrorKind::Io: break;
  }
  log::error(kTarget, "bundle ingest IO failure", {{"error", error.message}});
  return plain(500, error_body("internal", error.message));
}

std::string upload_answer(const bundles::BundleIngestResult& r) {
  std::string out = "{\"id\":";
  json::append_quoted(out, r.agent_id);
  out += ",\"name\":";
  json::append_quoted(out, r.bot_name);
  out += ",\"schema_version\":" + std::to_string(r.schema_version);
  out += ",\"size\":" + std::to_string(r.size);
  out += ",\"sha256\":";
  json::append_quoted(out, r.sha256);
  out += ",\"file_count\":" + std::to_string(r.file_count);
  out += std::string(",\"has_corpus\":") + (r.has_corpus ? "true" : "false");
  out += std::string(",\"sealed\":") + (r.sealed ? "true" : "false");
  out += ",\"manifest\":";
  append_manifest(out, r.manifest);
  out += ',';
  append_kb_status(out, r.knowledge_base);
  out += std::string(",\"idempotent_noop\":") + (r.idempotent_noop ? "true" : "false");
  out += '}';
  return out;
}

Response static_agent(const std::string& id) {
  return plain(409, error_body("conflict", "agent '" + id +
                                               "' is static (loaded from agents/*.toml) and cannot be modified via "
                                               "the API"));
}

// The upload's checks that need only the head (the caller, the grant, the
// agent id, the static rule). The listener runs them before it reads the
// body, so a refused upload never has its 100 MiB read; the handler runs
// them again on the request it gets.
asio::awaitable<std::optional<Response>> admit_upload(Shared shared, RouteRequest head) {
  const state::HubState& state = *shared.state;
  // No install context is passed here; the handler's own check passes it.
  auto who = co_await routing::writer(state, head.request.headers, kAgentsWrite);
  if (!who) co_return std::move(who.error());
  auto id = bundle_agent_id(head);
  if (!id) co_return std::move(id.error());
  if (state.agents && state.agents->is_static(*id)) co_return static_agent(*id);
  co_return std::nullopt;
}

// Adds the head checks to the listener's body plan and leaves the rest as given. The callback
// holds copies of shared and captures because it runs after the reference parameters may have
// gone.
ingress::PlanFor upload_plan(const Shared& shared) {
  return [shared](const net::Request&, const std::map<std::string, std::string, std::less<>>& captures,
                  net::BodyPlan plan) {
    plan.admit = [shared, captures](net::Request head) {
      // A named argument: g++ 12 destroys a braced temporary argument of a
      // coroutine call twice.
      RouteRequest routed{std::move(head), captures};
      return admit_upload(shared, std::move(routed));
    };
    return plan;
  };
}

// Stores the archive and then the agent it describes. The permit and the ticket are locals, so
// they last until the answer is built and go in reverse order: the slot is given back before the
// next upload of this id can start.
asio::awaitable<Response> put_bundle(Shared shared, RouteRequest routed) {
  const state::HubState& state = *shared.state;
  // A body over the limit is refused before anything else (a declared
  // length over it skips the listener's head checks).
  if (routed.request.body_too_large) co_return std::move(ingress::take_body(routed.request).error());
  auto who = co_await routing::writer(state, routed.request.headers, kAgentsWrite, routed.install);
  if (!who) co_return std::move(who.error());
  auto id = bundle_agent_id(routed);
  if (!id) co_return std::move(id.error());
  if (state.agents && state.agents->is_static(*id)) co_return static_agent(*id);
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  if (!shared.store || !state.agents) co_return plain(500, error_body("internal", "bundle store unavailable"));
  // Held through both the ingest and the catalog write, so a delete or another upload of this id
  // cannot come between them.
  runtime::AsyncSemaphore::Permit permit = co_await shared.locks->for_id(*id).acquire();
  // Taken only once this id's turn came, so a queue on one id holds no slot.
  std::unique_ptr<bundles::IngestBudget::Ticket> ticket = shared.budget->enter();
  if (!ticket) {
    co_return ingest_refusal(bundles::BundleError{bundles::BundleErrorKind::Busy, std::string(bundles::kIngestBusy)});
  }
  // The ticket goes in as a bare pointer: this frame owns it and stays suspended until the ingest
  // has finished.
  bundles::IngestInput input{.agent_id = *id,
                             .uploaded_by = who->principal,
                             .uploaded_at = time::format_rfc3339(time::system_clock().wall_now(), time::Precision::Micros),
                             .body = *body,
                             .ticket = ticket.get()};
  std::expected<bundles::BundleIngestResult, bundles::BundleError> ingested =
      co_await bundles::ingest_bundle(*shared.store, state.vault.get(), state.blocking, std::move(input));
  if (!ingested) co_return ingest_refusal(ingested.error());
  // Captures its own copy of the manifest, as the result is still needed for the answer. The lock
  // is taken inside the job, not across a co_await, so it is locked and released on one thread.
  auto store_agent = [catalog = state.agents, manifest = ingested->manifest]() -> Result<void> {
    std::lock_guard lock(catalog->write_lock(manifest.id));
    auto put = catalog->put(manifest);
    if (put) catalog->rebuild();
    return put;
  };
  // Runs for an unchanged archive too. If an earlier upload was ingested but its put failed,
  // sending the same archive again therefore writes the missing agent.
  Result<void> stored = co_await routing::blocking(state, std::move(store_agent));
  if (!stored) {
    log::error(kTarget, "agent_store.put after bundle ingest failed", {{"error", stored.error().one_line()}});
    co_return plain(500, "agent persistence failed\n");
  }
  co_return json_answer(ingested->idempotent_noop ? 200 : 202, upload_answer(*ingested));
}

// The archive's pieces as the listener's stream.
class BlobBody final : public net::ResponseStream {
 public:
  explicit BlobBody(std::unique_ptr<blob::BlobReader> reader) : reader_(std::move(reader)) {}
  asio::awaitable<std::optional<std::expected<net::SharedChunk, std::string>>> next() override {
    // Three results: a failed read gives an error, the end of the blob gives nothing, and a piece
    // is moved into a shared string.
    auto piece = co_await reader_->next();
    if (!piece) {
      std::string error = "stream blob: " + piece.error().one_line();
      log::error(kTarget, "bundle download stream failed", {{"error", error}});
      co_return std::expected<net::SharedChunk, std::string>(std::unexpected(std::move(error)));
    }
    if (!*piece) co_return std::nullopt;
    co_return std::expected<net::SharedChunk, std::string>(std::make_shared<const std::string>(std::move(**piece)));
  }

 private:
  std::unique_ptr<blob::BlobReader> reader_;
};

Response read_failed(const std::string& error, const std::string& id) {
  log::error(kTarget, "bundle read failed", {{"error", error}, {"agent_id", id}});
  return plain(500, std::string(kReadFailedBody));
}

// Answers in the order failed read, no archive, sealed, stream. The archive is looked up before
// the seal is judged so that an agent without a bundle gets 404; the other way round, its missing
// metadata would give 403.
asio::awaitable<Response> get_bundle(Shared shared, RouteRequest routed) {
  const state::HubState& state = *shared.state;
  auto who = co_await routing::writer(state, routed.request.headers, kAgentsWrite, routed.install);
  if (!who) co_return std::move(who.error());
  auto id = bundle_agent_id(routed);
  if (!id) co_return std::move(id.error());
  if (!shared.store) co_return read_failed("no bundle blob store", *id);
  bundles::MetaRead meta = co_await bundles::read_meta_object(*shared.store, *id);
  if (meta.state == bundles::MetaRead::State::Failed) co_return read_failed(meta.error, *id);
  const bundles::BundleMeta* served = meta.meta ? &*meta.meta : nullptr;
  auto archive = co_await shared.store->get(bundles::bundle_root(*id, served) + "/" + std::string(bundles::kArchiveObject));
  if (!archive) co_return read_failed(archive.error().one_line(), *id);
  if (!*archive) co_return plain(404, std::string(kNoBundleBody));
  // Without readable metadata the bundle may be a sealed one: refused.
  if (!meta.meta || meta.meta->sealed) co_return plain(403, kSealedBody);
  Response answer;
  answer.status = 200;
  answer.headers.set("Content-Type", "application/gzip");
  answer.headers.set("Content-Disposition", "attachment; filename=\"" + *id + ".bot.tar.gz\"");
  answer.stream = std::make_shared<BlobBody>(std::move((*archive)->body));
  // The stream must deliver exactly this many bytes, so compression is turned off: it would change
  // the length, and the archive is gzip already.
  answer.stream_length = (*archive)->size;
  answer.no_compress = true;
  co_return answer;
}

asio::awaitable<Response> delete_bundle(Shared shared, RouteRequest routed) {
  const state::HubState& state = *shared.state;
  auto who = co_await routing::writer(state, routed.request.headers, kAgentsWrite, routed.install);
  if (!who) co_return std::move(who.error());
  auto id = bundle_agent_id(routed);
  if (!id) co_return std::move(id.error());
  if (!shared.store) co_return plain(500, "bundle delete failed\n");
  // The same lock as in put_bundle, so objects are not removed while an ingest of this id is
  // writing them. The catalog is not touched, so no static check is made.
  runtime::AsyncSemaphore::Permit permit = co_await shared.locks->for_id(*id).acquire();
  Result<bool> removed = co_await shared.store->delete_prefix(bundles::bundle_prefix(*id));
  if (!removed) {
    Error error = std::move(removed.error()).context("remove bundle objects");
    log::error(kTarget, "bundle delete failed", {{"error", error.one_line()}});
    co_return plain(500, "bundle delete failed\n");
  }
  // False means that nothing was removed, so a second delete of the same bundle gets 404.
  if (!*removed) co_return plain(404, "not found\n");
  co_return net::make_response(204, ingress::kTextPlain, std::string());
}

// Binds a handler to the shared state. The lambda is no coroutine itself: it passes everything by
// value into the handler's frame, so a running request does not depend on the lambda's captures.
template <class F>
ingress::Handler handler_of(const Shared& shared, F handler) {
  return [shared, handler](RouteRequest routed) { return handler(shared, std::move(routed)); };
}

}  // namespace

ingress::SuppliedRoutes bundle_routes(const state::HubState& state) {
  // One IdLocks and one IngestBudget serve all three routes. A second call would make a separate
  // pair, and requests through the two route sets would not wait for each other.
  Shared shared{ingress::share(state), state.bundles, std::make_shared<bundles::IdLocks>(),
                std::make_shared<bundles::IngestBudget>()};
  return {
      {"PUT", "/v1/agents/{agent_id}/bundle", handler_of(shared, put_bundle), std::nullopt, upload_plan(shared)},
      {"GET", "/v1/agents/{agent_id}/bundle", handler_of(shared, get_bundle)},
      {"DELETE", "/v1/agents/{agent_id}/bundle", handler_of(shared, delete_bundle)},
  };
}

asio::awaitable<std::map<std::string, bundles::BundleMeta>> bundle_facts(std::shared_ptr<blob::BlobStore> store) {
  if (!store) co_return std::map<std::string, bundles::BundleMeta>{};
  auto listed = co_await bundles::list_bundles(*store);
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (auto& [id, size] : listed) ids.push_back(std::move(id));
  co_return co_await bundles::read_metas(std::move(store), std::move(ids));
}

void install_bundle_view(state::HubState& state) {
  std::shared_ptr<blob::BlobStore> store = state.bundles;
  if (!store) return;
  // Called on the blocking pool: the listing runs on a private context of
  // the calling thread.
  state.views.bundle_objects = [store] {
    asio::io_context context(1);
    std::vector<state::BundleObject> out;
    // The coroutine takes the store by value, so its frame holds what it needs. rows points at
    // out, which stays valid because run() below returns only once the coroutine has finished.
    auto listing = [](std::shared_ptr<blob::BlobStore> s, std::vector<state::BundleObject>* rows) -> asio::awaitable<void> {
      auto listed = co_await bundles::list_bundles(*s);
      for (auto& [id, size] : listed) rows->push_back({std::move(id), size});
    };
    asio::co_spawn(context, listing(store, &out), asio::detached);
    context.run();
    return out;
  };
}

}  // namespace zelm::agents

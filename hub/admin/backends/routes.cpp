/*
 * Implements the main listener's routes for restarting backends and for listing, installing and
 * deleting models. A handler first checks that a models directory is set and that the caller is
 * admitted; the ones that change something then write an audit record and go no further if that
 * fails. Deleting, restarting and installing begin with an attempt record and log the outcome
 * afterwards, while starting or cancelling a job leaves a single record. Installs run as entries
 * in a job table, which install_model polls and the job routes expose directly. File work goes to
 * the blocking pool, and handlers own their state by value so that it survives each suspension.
 */
#include "hub/admin/backends/routes.h"

#include <exception>
#include <expected>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "hub/admin/answers.h"
#include "hub/backends/job_table.h"
#include "hub/backends/model_files.h"
#include "hub/backends/model_list.h"
#include "hub/backends/pull_record.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/local_admin.h"
#include "hub/ingress/unconfigured.h"
#include "hub/observability/forget_model.h"
#include "net/client/http_client.h"
#include "net/client/reason_phrase.h"

namespace zelm::backend_routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelm_hub::jobs";
constexpr std::string_view kNoSuchBackend = "no such backend\n";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kDeleteAction = "admin.models.delete";
constexpr std::string_view kNotInstalled = "not installed\n";
constexpr std::string_view kDeleteFailed = "delete failed\n";
constexpr std::string_view kAsrDeletePanicked = "asr delete task panicked";
constexpr std::string_view kTtsDeletePanicked = "tts delete task panicked";
constexpr std::string_view kPullRecordNotUpdated = "could not update the ollama pull record";
constexpr std::chrono::milliseconds kOllamaDeleteTimeout{30'000};
constexpr std::string_view kInstallAction = "admin.models.install";
constexpr std::string_view kJobStartAction = "admin.models.job.start";
constexpr std::string_view kJobCancelAction = "admin.models.job.cancel";
constexpr std::string_view kNoSuchJob = "no such job\n";
constexpr std::string_view kInstallStillRunning =
    "install still running after 1h \u2014 track it via /admin/models/jobs\n";
constexpr std::string_view kRuntimeMissing =
    R"j({"error":"runtime_missing","message":"whisper-server not installed; run `zelm-ctl asr-setup` (dev) or use )j"
    R"j(the app-bundled runtime (DMG)"})j";
// The answer text above says 1h, so the two have to be changed together.
constexpr std::chrono::seconds kInstallWait{3600};
// At this pace a full hour of waiting means about 14,400 looks at the job table.
constexpr std::chrono::milliseconds kInstallPoll{250};

// Once this is true a handler may dereference both the config pointer and the optional directory,
// as the code below does without asking again.
bool has_models_dir(const state::HubState& state) { return state.config && state.config->paths.models_dir; }

net::Response plain(unsigned status, std::string body) { return admin::text_response(status, std::move(body)); }

// Collects its facts in two places: the Ollama tags and the backend status here in the coroutine,
// the search for programs inside a pool job, which also builds the JSON.
asio::awaitable<net::Response> list_models(state::HubState state,
                                           std::shared_ptr<backend_supervisor::SupervisorRegistry> backends,
                                           ingress::RouteRequest routed) {
  // Comes before the gate, so a hub without a models directory answers 501 even to a caller
  // without credentials.
  if (!has_models_dir(state)) co_return plain(501, std::string(ingress::kModelsDirUnsetBody));
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  // The reference stays valid across the awaits because `state` is a parameter held in this frame
  // and keeps the config alive.
  const config::Config& c = *state.config;
  jobs::ListingFacts facts;
  facts.models_dir = *c.paths.models_dir;
  facts.tags = co_await jobs::fetch_ollama_tags(jobs::ollama_address(c.local_backends));
  // Without a registry the field keeps its initial value and the listing is still served.
  if (backends) facts.backends = backends->status_snapshot();
  std::optional<std::string> kokoro_exec;
  for (const auto& b : c.local_backends) {
    // No break follows, so if several entries carry this id the last one wins.
    if (b.id == "kokoro") kokoro_exec = b.exec;
  }
  // Mutable because the job fills in the last two facts itself. `facts` is moved in, so nothing
  // after this line may use it.
  auto build = [facts = std::move(facts), kokoro_exec]() mutable {
    const jobs::ProgramSearch search = jobs::program_search_of_this_process();
    facts.tts_program = jobs::tts_program_present(search, kokoro_exec);
    facts.asr_program = jobs::asr_program_present(search);
    return json::to_string(jobs::model_listing(facts)) + "\n";
  };
  std::string body = co_await admin::on_blocking_pool(state, std::move(build));
  co_return net::make_response(200, kJson, std::move(body));
}

// Takes references, which is sound only because delete_model awaits it at once and its frame holds
// the arguments. Started on its own, it would outlive them.
asio::awaitable<net::Response> delete_llm(const state::HubState& state, const std::string& models_dir,
                                          const std::string& name) {
  // Checked before any connection is made, so a malformed name never reaches Ollama.
  if (!jobs::valid_llm_model_name(name)) co_return plain(400, "invalid llm model " + text::debug_quoted(name) + "\n");
  net::ClientOptions options;
  options.timeout = kOllamaDeleteTimeout;
  options.environment_proxy = false;
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
  if (!client) co_return plain(502, "ollama unreachable: " + client.error().text + "\n");
  net::ClientRequest request;
  request.method = "DELETE";
  request.url = jobs::ollama_address(state.config->local_backends) + "/api/delete";
  request.headers.set("content-type", "application/json");
  // Built through the JSON encoder, so quotes or backslashes in a name are escaped and cannot
  // change the shape of the body.
  json::Object body;
  body.emplace_back("model", name);
  request.body = json::to_string(json::Value(std::move(body)));
  auto answered = co_await client->send(std::move(request));
  if (!answered) co_return plain(502, "ollama unreachable: " + answered.error().text + "\n");
  // Any status outside 2xx becomes a 502 that quotes it, including the one for a missing model:
  // 404 gives "ollama delete failed: HTTP 404 Not Found", where the asr and tts routes answer 404
  // themselves.
  if (answered->status < 200 || answered->status > 299) {
    co_return plain(502, fmt::format("ollama delete failed: HTTP {} {}\n", answered->status,
                                    net::reason_phrase(answered->status)));
  }
  auto forget = [models_dir, reference = jobs::normalize_ollama_name(name)] {
    return jobs::forget_pulled_model(models_dir, reference);
  };
  // By now Ollama has confirmed the deletion, so a failed update of the local record is only
  // logged and the client still gets its 204.
  if (auto updated = co_await admin::on_blocking_pool(state, std::move(forget)); !updated) {
    log::warn(kTarget, kPullRecordNotUpdated, {{"model", name}, {"error", updated.error()}});
  }
  co_return net::make_response(204, "", "");
}

// `fn()` on the blocking pool; a throw becomes its text, so that a removal
// that blows up is an answer, not a dropped connection.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> guarded_removal(const state::HubState& state,
                                                                                     F fn) {
  // The return type is spelled out because the branches return different types: the value of fn()
  // and an unexpected text. Catching inside the job means the exception is already text when it
  // comes back to the coroutine.
  auto guarded = [fn = std::move(fn)]() mutable -> std::expected<std::invoke_result_t<F&>, std::string> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown exception"));
    }
  };
  co_return co_await admin::on_blocking_pool(state, std::move(guarded));
}

// Two layers of result are unpacked in turn: the outer one tells whether the removal threw (500),
// the variant inside tells how it ended. An unknown name gives 400, a refused or failed removal
// 502, nothing to delete 404 and a real deletion 204.
asio::awaitable<net::Response> delete_asr(const state::HubState& state, const std::string& models_dir,
                                          const std::string& name) {
  // Named: g++ 12 destroys some temporaries of a co_await expression twice.
  auto remove = [models_dir, name] { return jobs::remove_asr_model(models_dir, name); };
  auto finished = co_await guarded_removal(state, std::move(remove));
  if (!finished) {
    log::error(kTarget, kAsrDeletePanicked, {{"error", finished.error()}});
    co_return plain(500, std::string(kDeleteFailed));
  }
  const jobs::AsrRemoval& removal = *finished;
  if (const auto* unknown = std::get_if<jobs::UnknownModel>(&removal)) {
    co_return plain(400, "unknown asr model " + text::debug_quoted(unknown->name) +
                            "; catalog: whisper-medium, whisper-large-v3\n");
  }
  // The active model's refusal and a file that would not go answer alike.
  if (const auto* failed = std::get_if<jobs::RemoveFailed>(&removal)) {
    co_return plain(502, "install failed: " + failed->text + "\n");
  }
  // std::get throws if the variant holds something else, so it relies on the two branches above
  // having returned. A new alternative in AsrRemoval needs a branch of its own before this line.
  if (!std::get<jobs::Removed>(removal).deleted) co_return plain(404, std::string(kNotInstalled));
  co_return net::make_response(204, "", "");
}

// `backends` is a borrowed pointer that may be null; delete_model holds the shared pointer behind
// it while it awaits this call.
asio::awaitable<net::Response> delete_tts(const state::HubState& state,
                                          backend_supervisor::SupervisorRegistry* backends,
                                          const std::string& models_dir, const std::string& name) {
  // remove_tts_model is given only the directory, so this test is what stops a request for some
  // other name from deleting the kokoro files.
  if (name != "kokoro") {
    co_return plain(400, "unknown tts model " + text::debug_quoted(name) + "; only \"kokoro\" exists\n");
  }
  auto remove = [models_dir] { return jobs::remove_tts_model(models_dir); };
  auto finished = co_await guarded_removal(state, std::move(remove));
  if (!finished) {
    log::error(kTarget, kTtsDeletePanicked, {{"error", finished.error()}});
    co_return plain(500, std::string(kDeleteFailed));
  }
  // Three questions remain in order: did the job throw (answered above), did the removal report an
  // error, and was there anything to delete. Only a yes to the last leads on to the restart.
  const auto& removal = *finished;
  if (!removal) co_return plain(500, "uninstall failed: " + removal.error() + "\n");
  if (!removal->deleted) co_return plain(404, std::string(kNotInstalled));
  // The server stops serving the files that went.
  if (backends != nullptr) {
    // The restart is requested but not awaited, so the 204 does not say that the server is back.
    if (auto kokoro = backends->find("kokoro")) kokoro->request_restart();
  }
  co_return net::make_response(204, "", "");
}

// Brackets the actual removal with audit records: an attempt before, then succeeded or failed
// depending on the status that the chosen helper returned.
asio::awaitable<net::Response> delete_model(state::HubState state,
                                            std::shared_ptr<backend_supervisor::SupervisorRegistry> backends,
                                            ingress::RouteRequest routed) {
  // Path captures are read before the directory check and the gate here, so a bad one is refused
  // first; restart and the job routes read theirs after the gate.
  auto backend = admin::path_capture(routed, "backend");
  if (!backend) co_return std::move(backend.error());
  auto name = admin::path_capture(routed, "name");
  if (!name) co_return std::move(name.error());
  if (!has_models_dir(state)) co_return plain(501, std::string(ingress::kModelsDirUnsetBody));
  // A copy in this frame, which the delete helpers refer to while they are suspended.
  const std::string models_dir = *state.config->paths.models_dir;
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  // The same text goes into the attempt and the outcome record, which lets the two be matched.
  const std::string detail = "backend=" + *backend + " model=" + *name;
  // Must succeed before anything is removed: if the attempt cannot be recorded, the request ends
  // here with the files untouched.
  if (auto recorded = co_await admin::attempt(state, *actor, kDeleteAction, detail); !recorded) {
    co_return plain(500, std::string(ingress::kAuditUnavailable));
  }
  // The branches assign to `out` instead of returning, so every answer they produce passes the
  // outcome records below. A new branch should do the same.
  net::Response out;
  if (*backend == "asr") {
    out = co_await delete_asr(state, models_dir, *name);
  } else if (*backend == "llm") {
    out = co_await delete_llm(state, models_dir, *name);
  } else if (*backend == "tts") {
    out = co_await delete_tts(state, backends.get(), models_dir, *name);
  } else {
    // Reached only after the attempt was recorded, so a mistyped backend leaves an attempt and a
    // failure in the audit log.
    out = plain(400, "unknown backend " + text::debug_quoted(*backend) + "; expected asr|llm|tts\n");
  }
  // The status alone decides: a 404 for a model that was not installed is recorded as failed, and
  // the performance data is kept.
  if (out.status >= 200 && out.status <= 299) {
    if (state.perf) perf::forget_model(*state.perf, *name);
    co_await admin::succeeded(state, *actor, kDeleteAction, detail);
  } else {
    co_await admin::failed(state, *actor, kDeleteAction, detail);
  }
  co_return out;
}

// The models directory is required here as well, even though a restart does not read it. `timings`
// is this call's own copy, which is why it can be moved from further down.
asio::awaitable<net::Response> restart(state::HubState state,
                                       std::shared_ptr<backend_supervisor::SupervisorRegistry> backends,
                                       backend_restart::RestartTimings timings, ingress::RouteRequest routed) {
  if (!has_models_dir(state)) co_return admin::text_response(501, std::string(ingress::kModelsDirUnsetBody));
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto id = admin::path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  if (auto recorded = co_await admin::attempt(state, *actor, backend_restart::kAction, *id); !recorded) {
    co_return admin::text_response(500, std::string(ingress::kAuditUnavailable));
  }
  // Stays empty when there is no registry and when restart_backend returns nothing for the id;
  // both give the same 404.
  std::optional<backend_restart::RestartOutcome> outcome;
  if (backends) outcome = co_await backend_restart::restart_backend(*backends, *id, std::move(timings));
  if (!outcome) co_return admin::text_response(404, std::string(kNoSuchBackend));

  // Unlike the attempt, which names only the id, this text is built from the outcome, so it cannot
  // be prepared earlier.
  const std::string detail = backend_restart::audit_detail(*id, *outcome);
  if (outcome->refusal) {
    // A refusal is no change: its record's failure changes nothing.
    (void)co_await admin::record(state, *actor, std::string(backend_restart::kAction) + ".refused", detail);
    co_return net::make_response(409, kJson, backend_restart::outcome_json(*outcome));
  }
  // Both branches lead to a 200, since the restart was carried out as asked. Whether it worked is
  // told by the JSON body and the audit record: a backend that restarted but is not healthy
  // afterwards counts as failed.
  if (outcome->restarted && outcome->healthy_after) {
    co_await admin::succeeded(state, *actor, backend_restart::kAction, detail);
  } else {
    co_await admin::failed(state, *actor, backend_restart::kAction, detail);
  }
  co_return net::make_response(200, kJson, backend_restart::outcome_json(*outcome));
}

net::Response job_answer(unsigned status, const jobs::Job& job) {
  return net::make_response(status, kJson, jobs::encode_job(job));
}

// The install body, or the 400 answer.
std::expected<jobs::ModelInstallReq, net::Response> install_request(const ingress::RouteRequest& routed) {
  auto req = jobs::decode_install_req(routed.request.body);
  if (!req) return std::unexpected(plain(400, "invalid JSON: " + req.error() + "\n"));
  return std::move(*req);
}

// Uses the same wording as the detail in delete_model, so installs and deletions of a model read
// alike in the audit log.
std::string install_detail(const jobs::ModelInstallReq& req) {
  return "backend=" + req.backend + " model=" + req.model;
}

// The answer of a synchronous install whose job ended done.
net::Response install_done(const jobs::ModelInstallReq& req) {
  // Only asr answers with a full row; other backends get the three fields below.
  if (req.backend != "asr") {
    json::Object o;
    o.emplace_back("name", req.model);
    o.emplace_back("backend", req.backend);
    o.emplace_back("installed", true);
    return net::make_response(200, kJson, json::to_string(json::Value(std::move(o))));
  }
  // Stays 0 if the catalogue has no row of that name.
  std::uint64_t size = 0;
  for (const auto& row : jobs::catalogue().asr) {
    if (row.model == req.model) size = row.spec.size;
  }
  json::Object o;
  // Repeats what the request asked for; it is not read back from the job or the disk.
  o.emplace_back("active", req.activate);
  o.emplace_back("backend", "asr");
  o.emplace_back("installable", true);
  o.emplace_back("installed", true);
  o.emplace_back("kind", "asr");
  o.emplace_back("name", req.model);
  o.emplace_back("note", "");
  o.emplace_back("recommended", true);
  o.emplace_back("size", size);
  o.emplace_back("tools", false);
  return net::make_response(200, kJson, json::to_string(json::Value(std::move(o))));
}

// Waits for the job of `id` to end, polling, for at most an hour.
asio::awaitable<net::Response> await_install(const jobs::ModelInstallReq& req, const std::string& id) {
  // A steady clock, so setting the system time neither shortens nor stretches the hour.
  const auto deadline = std::chrono::steady_clock::now() + kInstallWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Looked up anew on each turn, because the result is a snapshot. A job that is no longer in
    // the table ends the wait with the same 504 as the deadline.
    auto job = jobs::get_job(id);
    if (!job) break;
    if (job->state == jobs::JobState::Done) co_return install_done(req);
    if (job->state == jobs::JobState::Failed || job->state == jobs::JobState::Cancelled) {
      co_return plain(502, fmt::format("install {}: {}\n", jobs::state_word(job->state), job->error.value_or("")));
    }
    // Tested after the state, so a job that ended during the last pause still gets its real
    // answer. The wait can overrun the hour by about one poll.
    if (std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(kInstallPoll);
    // Suspends the coroutine without blocking the io thread, which can serve other requests during
    // the long wait.
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return plain(504, std::string(kInstallStillRunning));
}

// The synchronous install: it starts a job like start_model_job but holds the request open until
// the job ends. Giving up the wait does not cancel the job, which can still be followed through
// the job routes.
asio::awaitable<net::Response> install_model(state::HubState state, ingress::RouteRequest routed) {
  if (!has_models_dir(state)) co_return plain(501, std::string(ingress::kModelsDirUnsetBody));
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto req = install_request(routed);
  // The body is decoded after the gate and before the attempt record, so invalid JSON gets its 400
  // without an attempt in the audit log.
  if (!req) co_return std::move(req.error());
  const std::string detail = install_detail(*req);
  if (auto recorded = co_await admin::attempt(state, *actor, kInstallAction, detail); !recorded) {
    co_return plain(500, std::string(ingress::kAuditUnavailable));
  }
  // Only asr needs this program. The check runs before start_job, so no job is created for a model
  // that could not be served.
  if (req->backend == "asr") {
    auto find = [] { return jobs::asr_program_present(jobs::program_search_of_this_process()); };
    if (!co_await admin::on_blocking_pool(state, std::move(find))) {
      co_return net::make_response(409, "text/plain; charset=utf-8", std::string(kRuntimeMissing));
    }
  }
  net::Response out;
  auto started = jobs::start_job(req->backend, req->model, req->activate);
  if (!started) {
    out = plain(400, started.error() + "\n");
  } else {
    // Whether start_job made a new job or handed back another one is not looked at: the wait is
    // for whatever id it returned.
    out = co_await await_install(*req, started->first.id);
  }
  // A 504 from the wait is recorded as failed too, which means only that this request did not see
  // the install finish.
  if (out.status >= 200 && out.status <= 299) {
    co_await admin::succeeded(state, *actor, kInstallAction, detail);
  } else {
    co_await admin::failed(state, *actor, kInstallAction, detail);
  }
  co_return out;
}

// Answers as soon as the job is in the table. There is one audit record, written before the start,
// and the outcome is to be read from the job itself.
asio::awaitable<net::Response> start_model_job(state::HubState state, ingress::RouteRequest routed) {
  if (!has_models_dir(state)) co_return plain(501, std::string(ingress::kModelsDirUnsetBody));
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto req = install_request(routed);
  if (!req) co_return std::move(req.error());
  // Written before start_job, so no job can begin without a trace in the audit log.
  if (auto recorded = co_await admin::record(state, *actor, kJobStartAction, install_detail(*req)); !recorded) {
    co_return plain(500, std::string(ingress::kAuditUnavailable));
  }
  auto started = jobs::start_job(req->backend, req->model, req->activate);
  if (!started) co_return plain(400, started.error() + "\n");
  // The flag beside the job picks the status, 202 when it is set and 200 when not; the body has
  // the same form in both cases.
  co_return job_answer(started->second ? 202 : 200, started->first);
}

asio::awaitable<net::Response> list_model_jobs(state::HubState state, ingress::RouteRequest routed) {
  if (!has_models_dir(state)) co_return plain(501, std::string(ingress::kModelsDirUnsetBody));
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  // Stays an empty array when there are no jobs, so the answer always has a "jobs" list.
  json::Array rows;
  for (const auto& job : jobs::list_jobs()) rows.push_back(jobs::job_list_entry(job));
  json::Object body;
  body.emplace_back("jobs", std::move(rows));
  co_return net::make_response(200, kJson, json::to_string(json::Value(std::move(body))));
}

asio::awaitable<net::Response> get_model_job(state::HubState state, ingress::RouteRequest routed) {
  if (!has_models_dir(state)) co_return plain(501, std::string(ingress::kModelsDirUnsetBody));
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  // Read after the gate, so a caller who is not admitted learns nothing about which ids exist.
  auto id = admin::path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  auto job = jobs::get_job(*id);
  if (!job) co_return plain(404, std::string(kNoSuchJob));
  co_return job_answer(200, *job);
}

asio::awaitable<net::Response> cancel_model_job(state::HubState state, ingress::RouteRequest routed) {
  if (!has_models_dir(state)) co_return plain(501, std::string(ingress::kModelsDirUnsetBody));
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto id = admin::path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  // Recorded before the job is looked up, so a request to cancel an unknown id is in the audit log
  // as well, although it ends in a 404.
  if (auto recorded = co_await admin::record(state, *actor, kJobCancelAction, *id); !recorded) {
    co_return plain(500, std::string(ingress::kAuditUnavailable));
  }
  auto job = jobs::cancel_job(*id);
  if (!job) co_return plain(404, std::string(kNoSuchJob));
  co_return job_answer(200, *job);
}

}  // namespace

// Handlers capture by value because they live on in the returned routes, after these parameters
// are gone. They are plain lambdas that pass copies to a coroutine taking its arguments by value,
// so a request in progress does not depend on the lambda still existing. `backends` may be null,
// and the handlers test for that.
ingress::SuppliedRoutes main_listener_routes(const state::HubState& state,
                                             std::shared_ptr<backend_supervisor::SupervisorRegistry> backends,
                                             backend_restart::RestartTimings restart_timings) {
  ingress::SuppliedRoutes routes;
  // The name in braces has to match the one given to path_capture in the handler, here "id".
  routes.push_back({"POST", "/admin/backends/{id}/restart",
                    [state, backends, restart_timings](ingress::RouteRequest routed) {
                      return restart(state, backends, restart_timings, std::move(routed));
                    }});
  routes.push_back({"GET", "/admin/models", [state, backends](ingress::RouteRequest routed) {
                      return list_models(state, backends, std::move(routed));
                    }});
  routes.push_back({"DELETE", "/admin/models/{backend}/{name}", [state, backends](ingress::RouteRequest routed) {
                      return delete_model(state, backends, std::move(routed));
                    }});
  // Two paths for the same synchronous install, each with its own handler object.
  for (std::string_view path : {"/admin/models", "/admin/models/install"}) {
    routes.push_back({"POST", std::string(path),
                      [state](ingress::RouteRequest routed) { return install_model(state, std::move(routed)); }});
  }
  routes.push_back({"POST", "/admin/models/jobs",
                    [state](ingress::RouteRequest routed) { return start_model_job(state, std::move(routed)); }});
  routes.push_back({"GET", "/admin/models/jobs",
                    [state](ingress::RouteRequest routed) { return list_model_jobs(state, std::move(routed)); }});
  routes.push_back({"GET", "/admin/models/jobs/{id}",
                    [state](ingress::RouteRequest routed) { return get_model_job(state, std::move(routed)); }});
  // This path also fits the pattern of delete_model, with "jobs" as the backend, so it counts on
  // the router preferring the literal segment. delete_model would answer it with "unknown
  // backend".
  routes.push_back({"DELETE", "/admin/models/jobs/{id}",
                    [state](ingress::RouteRequest routed) { return cancel_model_job(state, std::move(routed)); }});
  return routes;
}

}  // namespace zelm::backend_routes

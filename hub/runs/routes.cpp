/*
 * Answers the HTTP routes for agents and knowledge bases: create, replace, delete, list, read, and
 * run an agent on a prompt. The write routes are templates over AgentKind or KbKind, which supply
 * the grant, the codec, the checks and the texts. Both kinds so follow one path: check the
 * request, then write and rebuild the catalog's view under the id's lock, on the blocking pool if
 * there is one. Reads are answered from that view and need an accepted caller but no grant.
 */
#include "hub/runs/routes.h"

#include <charconv>
#include <map>
#include <type_traits>
#include <utility>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "hub/agents/catalog.h"
#include "hub/agents/memory.h"
#include "hub/runs/bundle_routes.h"
#include "hub/runs/route_support.h"
#include "hub/runs/runner.h"
#include "hub/runs/session.h"
#include "hub/agents/validation.h"
#include "hub/guards/policy_state.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/infer_routes.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"
#include "net/runtime/run_blocking.h"

namespace zelm::agents {
namespace {

namespace asio = boost::asio;
using ingress::RouteRequest;
using net::Response;
using SharedState = std::shared_ptr<const state::HubState>;
using routing::blocking;
using routing::caller;
using routing::error_body;
using routing::json_answer;
using routing::path_id;
using routing::plain;
using routing::writer;

constexpr std::string_view kTarget = "zelm_hub::agents";
constexpr std::string_view kNotFound = "not found\n";
constexpr std::string_view kAgentsWrite = "agents:write";
constexpr std::string_view kKbWrite = "kb:write";

// Puts a comma before each issue but the first: issues a and b give
// {"error":"validation_failed","issues":["a","b"]}. Unlike the other refusals built here, it is
// sent with the JSON content type.
Response validation_failed(const std::vector<std::string>& issues) {
  std::string out = "{\"error\":\"validation_failed\",\"issues\":[";
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, issues[i]);
  }
  out += "]}";
  return json_answer(400, std::move(out));
}

// ---- the write of one record, shared by agents and knowledge bases ---------

enum class WriteOutcome : std::uint8_t { Created, Replaced, Exists, Failed };

// Under the id's lock: whether a record that decodes exists (a store error
// or an undecodable row counts as absent), the POST refusal, the put and
// the view rebuild.
template <class Catalog, class Record>
WriteOutcome write_record(Catalog& catalog, const Record& record, bool replace, std::string_view failure_line) {
  // Covers the lookup, the put and the rebuild: without it two creates of one id could both find
  // nothing and both write. A bundle upload takes the same lock for its put.
  std::lock_guard lock(catalog.write_lock(record.id));
  auto existing = catalog.get(record.id);
  const bool existed = existing && existing->has_value();
  // Only a create stops here; a replace goes on whether or not the record exists, which is how a
  // PUT can end in Created.
  if (existed && !replace) return WriteOutcome::Exists;
  if (auto put = catalog.put(record); !put) {
    log::error(kTarget, failure_line, {{"error", put.error().one_line()}});
    return WriteOutcome::Failed;
  }
  // Reads are answered from the view, so the new record shows only after this. A failed put has
  // returned above without a rebuild.
  catalog.rebuild();
  return existed ? WriteOutcome::Replaced : WriteOutcome::Created;
}

// What differs between the two kinds of record.
struct AgentKind {
  using Catalog = AgentCatalog;
  using Record = AgentManifest;
  static constexpr std::string_view grant = kAgentsWrite;
  static constexpr std::string_view bad_body = "invalid manifest JSON: ";
  static constexpr std::string_view put_failed = "agent_store.put failed";
  static constexpr std::string_view persist_failed = "agent persistence failed\n";
  static constexpr std::string_view delete_failed_line = "agent_store.delete failed";
  static constexpr std::string_view delete_failed = "agent delete failed\n";
  static std::shared_ptr<Catalog> catalog(const state::HubState& s) { return s.agents; }
  static std::expected<Record, std::string> decode(std::string_view body) { return manifest_from_json(body); }
  static std::vector<std::string> issues(const Record& r, const state::HubState& s) {
    return manifest_issues(r, loaded_connector_ids(s));
  }
  // Takes a copy so that the source can be set: the answer shows Dynamic whatever the decoded
  // record carried.
  static std::string encode(Record r) {
    r.source = AgentSource::Dynamic;
    return encode_manifest(r);
  }
  static std::string exists(std::string_view id) {
    return error_body("conflict", "agent '" + std::string(id) + "' already exists; use PUT to replace");
  }
};

struct KbKind {
  using Catalog = KbCatalog;
  using Record = KnowledgeBase;
  static constexpr std::string_view grant = kKbWrite;
  static constexpr std::string_view bad_body = "invalid KB JSON: ";
  static constexpr std::string_view put_failed = "kb_store.put failed";
  static constexpr std::string_view persist_failed = "kb persist failed\n";
  static constexpr std::string_view delete_failed_line = "kb_store.delete failed";
  static constexpr std::string_view delete_failed = "kb delete failed\n";
  static std::shared_ptr<Catalog> catalog(const state::HubState& s) { return s.knowledge_bases; }
  static std::expected<Record, std::string> decode(std::string_view body) { return decode_kb(body); }
  static std::vector<std::string> issues(const Record& r, const state::HubState& s) {
    return kb_issues(r, loaded_connector_ids(s));
  }
  static std::string encode(const Record& r) { return encode_kb(r); }
  static std::string exists(std::string_view id) {
    return error_body("conflict", "knowledge_base '" + std::string(id) + "' already exists; use PUT to replace");
  }
};

std::string static_agent_conflict(std::string_view id) {
  return error_body("conflict", "agent '" + std::string(id) +
                                    "' is static (loaded from agents/*.toml) and cannot be modified via the API");
}

// Creates a record, or replaces it when replace is true. The path id is decoded before the caller
// is checked, so a malformed path gets 400 even without credentials; the body is taken only after
// the grant is settled. capture is a view that must outlive the coroutine, which the string
// literals passed below do.
template <class Kind>
asio::awaitable<Response> upsert(SharedState shared, RouteRequest routed, std::string_view capture, bool replace) {
  const state::HubState& state = *shared;
  auto url_id = path_id(routed, capture);
  if (!url_id) co_return std::move(url_id.error());
  auto who = co_await writer(state, routed.request.headers, Kind::grant, routed.install);
  if (!who) co_return std::move(who.error());
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto record = Kind::decode(*body);
  if (!record) co_return plain(400, error_body("bad_request", std::string(Kind::bad_body) + record.error()));
  // An id in the URL fills an empty one in the body and must equal one that is given: with URL id
  // a, an empty body id becomes a, and body id b gets 400. A create has no capture, so the body's
  // id stands.
  if (*url_id) {
    if (!record->id.empty() && record->id != **url_id) {
      co_return plain(400, error_body("bad_request", "body id does not match URL id"));
    }
    record->id = **url_id;
  }
  // Checked after the URL id is filled in, so a PUT body that leaves out its id is judged with the
  // final one.
  if (auto issues = Kind::issues(*record, state); !issues.empty()) co_return validation_failed(issues);
  // Only the agent catalog is asked about static ids; the constexpr test keeps the call out of the
  // knowledge-base version.
  if constexpr (std::is_same_v<Kind, AgentKind>) {
    if (state.agents && state.agents->is_static(record->id)) co_return plain(409, static_agent_conflict(record->id));
  }
  auto catalog = Kind::catalog(state);
  if (!catalog) co_return plain(500, std::string(Kind::persist_failed));
  // The job gets its own copy of the record and a share in the catalog; the original is still
  // needed to encode the answer.
  auto job = [catalog, record = *record, replace] {
    return write_record(*catalog, record, replace, Kind::put_failed);
  };
  WriteOutcome outcome = co_await blocking(state, std::move(job));
  switch (outcome) {
    case WriteOutcome::Exists: co_return plain(409, Kind::exists(record->id));
    case WriteOutcome::Failed: co_return plain(500, std::string(Kind::persist_failed));
    case WriteOutcome::Created: co_return json_answer(201, Kind::encode(*record));
    case WriteOutcome::Replaced: break;
  }
  co_return json_answer(200, Kind::encode(*record));
}

// Deletes by path id. The id is used without a test for a missing capture, so this may be mounted
// only on patterns that contain the named capture, as both DELETE routes do.
template <class Kind>
asio::awaitable<Response> remove(SharedState shared, RouteRequest routed, std::string_view capture) {
  const state::HubState& state = *shared;
  auto id = path_id(routed, capture);
  if (!id) co_return std::move(id.error());
  auto who = co_await writer(state, routed.request.headers, Kind::grant, routed.install);
  if (!who) co_return std::move(who.error());
  if constexpr (std::is_same_v<Kind, AgentKind>) {
    if (state.agents && state.agents->is_static(**id)) {
      co_return plain(409, error_body("conflict", "agent '" + **id + "' is static and cannot be deleted via the API"));
    }
  }
  auto catalog = Kind::catalog(state);
  if (!catalog) co_return plain(404, std::string(kNotFound));
  // Three results in one value: none for a store failure, false for no such record, true for a
  // removed one. They become 500, 404 and 204 below, and only true calls for a rebuild.
  auto job = [catalog, key = **id]() -> std::optional<bool> {
    std::lock_guard lock(catalog->write_lock(key));
    auto removed = catalog->remove(key);
    if (!removed) {
      log::error(kTarget, Kind::delete_failed_line, {{"error", removed.error().one_line()}});
      return std::nullopt;
    }
    if (*removed) catalog->rebuild();
    return *removed;
  };
  std::optional<bool> removed = co_await blocking(state, std::move(job));
  if (!removed) co_return plain(500, std::string(Kind::delete_failed));
  if (!*removed) co_return plain(404, std::string(kNotFound));
  co_return net::make_response(204, ingress::kTextPlain, std::string());
}

// ---- reads ----------------------------------------------------------------

// One row of the agent list: the manifest's members without the system
// prompt (which may be many megabytes; the agent's own GET has it) and
// has_bundle, every object's keys in ascending order.
void append_agent_row(std::string& out, const AgentManifest& manifest,
                      const std::map<std::string, bundles::BundleMeta>& facts) {
  // The prompt is left empty here rather than removed later, so a large one is neither copied nor
  // encoded for each row.
  AgentManifest listed{.id = manifest.id,
                       .display_name = manifest.display_name,
                       .description = manifest.description,
                       .llm = manifest.llm,
                       .tools = manifest.tools,
                       .limits = manifest.limits,
                       .prompt = {},
                       .expose_mcp = manifest.expose_mcp,
                       .source = manifest.source};
  auto value = json::parse(encode_manifest(listed));
  if (value) {
    // Drops the system key that the empty prompt may still encode to; other members of prompt
    // stay.
    json::Value* prompt = value->find("prompt");
    if (auto* members = prompt != nullptr ? prompt->if_object() : nullptr) members->erase("system");
  }
  // If the encoded manifest does not parse, the row starts as an empty object and carries only the
  // bundle members, so the list still has one row per agent.
  json::Value row = value ? std::move(*value) : json::Value::object();
  auto meta = facts.find(manifest.id);
  // True only if metadata for this id is in facts; otherwise the other bundle members are left
  // out, not written as null.
  row["has_bundle"] = meta != facts.end();
  if (meta != facts.end()) {
    row["bundle_size"] = json::Value(meta->second.size);
    row["bundle_sha256"] = json::Value(meta->second.sha256);
    row["bundle_schema_version"] = json::Value(static_cast<std::uint64_t>(meta->second.schema_version));
    row["bundle_sealed"] = json::Value(meta->second.sealed);
  }
  // Sorting happens here, so the order of the assignments above does not matter:
  // bundle_schema_version is written before bundle_sealed, bundle_sha256 and bundle_size.
  json::write(out, row, json::WriteOptions{.sort_keys = true});
}

asio::awaitable<Response> list_agents(SharedState shared, RouteRequest routed) {
  auto who = co_await caller(*shared, routed.request.headers, routed.install);
  if (!who) co_return std::move(who.error());
  std::string out = "[";
  if (shared->agents) {
    // One view serves both loops, so metadata is asked for exactly the agents written below, even
    // if the catalog is rebuilt during the read.
    auto view = shared->agents->view();
    // One metadata read per listed agent, never a walk of the stored files.
    std::vector<std::string> ids;
    ids.reserve(view->size());
    for (const AgentManifest& manifest : *view) ids.push_back(manifest.id);
    std::map<std::string, bundles::BundleMeta> facts = co_await bundles::read_metas(shared->bundles, std::move(ids));
    for (std::size_t i = 0; i < view->size(); ++i) {
      if (i > 0) out += ',';
      append_agent_row(out, (*view)[i], facts);
    }
  }
  out += ']';
  co_return json_answer(200, std::move(out));
}

asio::awaitable<Response> get_agent(SharedState shared, RouteRequest routed) {
  auto id = path_id(routed, "agent_id");
  if (!id) co_return std::move(id.error());
  auto who = co_await caller(*shared, routed.request.headers, routed.install);
  if (!who) co_return std::move(who.error());
  if (shared->agents) {
    auto view = shared->agents->view();
    if (const AgentManifest* found = find_by_id(*view, **id)) co_return json_answer(200, encode_manifest(*found));
  }
  co_return plain(404, std::string(kNotFound));
}

// Open to any accepted caller, without the kb:write grant. A hub without the catalog answers an
// empty array here, while get_kb answers 404.
asio::awaitable<Response> list_kbs(SharedState shared, RouteRequest routed) {
  auto who = co_await caller(*shared, routed.request.headers, routed.install);
  if (!who) co_return std::move(who.error());
  std::string out = "[";
  if (shared->knowledge_bases) {
    auto view = shared->knowledge_bases->view();
    for (std::size_t i = 0; i < view->size(); ++i) {
      if (i > 0) out += ',';
      append_kb(out, (*view)[i]);
    }
  }
  out += ']';
  co_return json_answer(200, std::move(out));
}

asio::awaitable<Response> get_kb(SharedState shared, RouteRequest routed) {
  auto id = path_id(routed, "kb_id");
  if (!id) co_return std::move(id.error());
  auto who = co_await caller(*shared, routed.request.headers, routed.install);
  if (!who) co_return std::move(who.error());
  if (shared->knowledge_bases) {
    auto view = shared->knowledge_bases->view();
    if (const KnowledgeBase* found = find_by_id(*view, **id)) co_return json_answer(200, encode_kb(*found));
  }
  co_return plain(404, std::string(kNotFound));
}

// ---- the run route ----------------------------------------------------------

// A header value made only of visible ASCII and tabs; none otherwise.
std::optional<std::string> visible_header(const net::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7e). A refused value counts as an absent header, not as an error.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

// "x-quor-call-depth" as an unsigned 32-bit decimal with an optional "+";
// none when absent or not such a number.
std::optional<std::uint32_t> call_depth(const net::Headers& headers) {
  auto value = visible_header(headers, "x-quor-call-depth");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // from_chars accepts no plus sign, so one is cut off first: +3 reads as 3, while ++3 still
  // begins with a plus and gives none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint32_t depth = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
  // Both tests are needed: 4294967296 overflows and sets ec, while 3x parses as 3 but stops before
  // the end.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return depth;
}

// Runs an agent for an accepted caller; no grant is needed. The call budget is asked last, so a
// request refused for its agent, body, depth or id lengths uses up no call of its trace.
asio::awaitable<Response> run_route(SharedState shared, RouteRequest routed) {
  const state::HubState& state = *shared;
  auto id = path_id(routed, "agent_id");
  if (!id) co_return std::move(id.error());
  const net::Headers& headers = routed.request.headers;
  auto who = co_await caller(state, headers, routed.install);
  if (!who) co_return std::move(who.error());
  std::optional<AgentManifest> manifest;
  if (state.agents) {
    auto view = state.agents->view();
    // Copied out of the view, because the manifest is needed after this block and is then moved
    // into run_agent.
    if (const AgentManifest* found = find_by_id(*view, **id)) manifest = *found;
  }
  if (!manifest) co_return plain(404, "agent '" + **id + "' not found\n");
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  std::string prompt = text::utf8_lossy(*body);
  if (text::trim_unicode_space(prompt).empty()) co_return plain(400, "prompt must not be empty\n");
  // An empty optional does not equal 0u, so a request without a readable depth goes on. 0, +0 and
  // 00 are refused; 1 passes.
  if (call_depth(headers) == 0u) co_return plain(429, "federation depth limit reached (server max 4 hops)\n");
  // Both ids key tables held in memory: a caller may not make them large.
  for (std::string_view name : {"x-quor-trace-id", "x-zelm-session"}) {
    // The limit counts bytes and is inclusive: exactly kMaxTableIdBytes passes. The test has to
    // come before the ids are built into keys below.
    if (auto value = visible_header(headers, name); value && value->size() > kMaxTableIdBytes) {
      co_return plain(400, std::string(name) + " longer than " + std::to_string(kMaxTableIdBytes) + " bytes\n");
    }
  }
  // A trace id the hub would make up is unique: it takes no budget entry.
  if (auto trace = visible_header(headers, "x-quor-trace-id"); trace && state.federation_calls) {
    // The principal is part of the key, so two callers sending the same trace id draw on separate
    // budgets.
    if (!state.federation_calls->admit(compound_key(who->principal, *trace))) {
      co_return plain(429, "federation call budget exhausted (server max 16 calls per trace)\n");
    }
  }
  std::optional<std::string> memory_key;
  if (auto session = visible_header(headers, "x-zelm-session")) {
    // The key joins principal, agent and session, so one session name used with two agents gives
    // two keys. It is built before manifest is moved away below.
    memory_key = compound_key(who->principal, manifest->id, *session);
  }
  std::optional<std::string> credential = ingress::client_token(headers);
  AgentAnswer answer = co_await run_agent(shared, std::move(*manifest), std::move(prompt), std::move(memory_key),
                                          std::move(credential));
  co_return json_answer(200, encode_answer(answer));
}

// A handler over the shared state.
template <class F>
ingress::Handler handler_of(const SharedState& shared, F handler) {
  return [shared, handler](RouteRequest routed) { return handler(shared, std::move(routed)); };
}

}  // namespace

ingress::SuppliedRoutes agent_routes(const state::HubState& state) {
  SharedState shared = ingress::share(state);
  auto upsert_agent = [](bool replace) {
    return [replace](SharedState s, RouteRequest r) { return upsert<AgentKind>(std::move(s), std::move(r), "agent_id", replace); };
  };
  auto upsert_kb = [](bool replace) {
    return [replace](SharedState s, RouteRequest r) { return upsert<KbKind>(std::move(s), std::move(r), "kb_id", replace); };
  };
  auto remove_agent = [](SharedState s, RouteRequest r) { return remove<AgentKind>(std::move(s), std::move(r), "agent_id"); };
  auto remove_kb = [](SharedState s, RouteRequest r) { return remove<KbKind>(std::move(s), std::move(r), "kb_id"); };
  // The capture names in the patterns must match the names passed to path_id. The two creating
  // POST routes have no capture, which makes upsert use the body's id.
  return {
      {"GET", "/v1/agents", handler_of(shared, list_agents)},
      {"POST", "/v1/agents", handler_of(shared, upsert_agent(false))},
      {"GET", "/v1/agents/{agent_id}", handler_of(shared, get_agent)},
      {"PUT", "/v1/agents/{agent_id}", handler_of(shared, upsert_agent(true))},
      {"DELETE", "/v1/agents/{agent_id}", handler_of(shared, remove_agent)},
      {"GET", "/v1/knowledge_bases", handler_of(shared, list_kbs)},
      {"POST", "/v1/knowledge_bases", handler_of(shared, upsert_kb(false))},
      {"GET", "/v1/knowledge_bases/{kb_id}", handler_of(shared, get_kb)},
      {"PUT", "/v1/knowledge_bases/{kb_id}", handler_of(shared, upsert_kb(true))},
      {"DELETE", "/v1/knowledge_bases/{kb_id}", handler_of(shared, remove_kb)},
      {"POST", "/v1/agent/{agent_id}", handler_of(shared, run_route)},
      {"GET", "/v1/agent/{agent_id}/stream", agent_stream_handler(shared)},
  };
}

void install_agent_views(state::HubState& state) {
  install_bundle_view(state);
  // A missing catalog leaves its view unset. The installed functions hold the catalog itself and
  // ask for its current view at each call, so later writes are seen without installing again.
  if (auto catalog = state.agents) {
    state.views.agents = [catalog] {
      std::vector<state::AgentFacts> facts;
      auto view = catalog->view();
      facts.reserve(view->size());
      for (const AgentManifest& m : *view) {
        facts.push_back({.dynamic = m.source == AgentSource::Dynamic, .expose_mcp = m.expose_mcp});
      }
      return facts;
    };
  }
  if (auto catalog = state.knowledge_bases) {
    state.views.knowledge_base_backends = [catalog] {
      std::vector<std::string> backends;
      auto view = catalog->view();
      backends.reserve(view->size());
      // One entry per knowledge base, so a backend used by two of them is listed twice.
      for (const KnowledgeBase& kb : *view) backends.push_back(kb.backend);
      return backends;
    };
  }
}

}  // namespace zelm::agents

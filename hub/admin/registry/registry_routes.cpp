/*
 * Serves the admin routes that list, change and probe registry rows. A changing handler admits the
 * admin, parses and checks the request, and prepares the audit detail; it then passes run_audited
 * a Change closure that does the actual write. For backend and connector rows the create, update
 * and remove logic is written once as templates, with a family struct supplying the calls that
 * differ. Those closures and the tier one write first and rebuild the snapshot second, so a
 * refusal before the write leaves the store as it was. Store calls go through the blocking pool,
 * and updates carry the version they expect to replace.
 */
#include "hub/admin/registry/registry_routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/quote.h"
#include "hub/admin/answers.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "hub/admin/registry/answers.h"
#include "hub/admin/registry/checks.h"
#include "hub/admin/registry/requests.h"
#include "hub/registry/probe.h"
#include "hub/state/registry_install.h"

namespace zelm::registry::admin {
namespace {

namespace asio = boost::asio;
using zelm::admin::on_blocking_pool;
using zelm::admin::path_capture;

// Returns an owning copy, which the jobs capture so that the store outlives their run on the pool.
std::shared_ptr<RegistryStore> store_of(const state::HubState& state) {
  return state.registry->store;
}

// Members are appended in the order given. The elements of an initializer list are const, so each
// value is copied; listing() builds its object by hand to avoid that for a large array.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [name, value] : members) o.emplace_back(std::string(name), value);
  return json::Value(std::move(o));
}

// What differs between the backend and the connector routes.
struct BackendFamily {
  using Row = Backend;
  using Req = BackendReq;
  // Serves both as the member name of the row in answers and as the noun in "backend x not found".
  static constexpr std::string_view kKind = "backend";
  // The handlers append the verb, which gives "admin.registry.backend.create", for instance.
  static constexpr std::string_view kAction = "admin.registry.backend";
  static BodyResult<Req> parse(std::string_view body) { return parse_backend_req(body); }
  static asio::awaitable<std::optional<net::Response>> validate(const state::HubState& s,
                                                                std::string_view id,
                                                                const Req& req) {
    return validate_backend(s, id, req);
  }
  // stored is empty on create and holds the current row on update.
  static Row build(std::string id, Req req, std::string_view actor,
                   const std::optional<Row>& stored) {
    return backend_from_req(std::move(id), std::move(req), actor, stored);
  }
  // Takes an optional because one side of a change may be missing: a hard removal has no row
  // afterwards.
  static json::Value audit_json(const std::optional<Row>& row) { return audit_backend_json(row); }
  static json::Value to_json(const Row& row) { return backend_to_json(row); }
  // Picks the map in which precheck_with puts the changed row.
  static RowMap<Row>& rows(RegistryRows& rows) { return rows.backends; }
  static RegistryResult<std::optional<Row>> get(const RegistryStore& s, std::string_view id) {
    return s.get_backend(id);
  }
  static RegistryResult<Row> create(RegistryStore& s, Row row) {
    return s.create_backend(std::move(row));
  }
  static RegistryResult<Row> update(RegistryStore& s, Row row, std::uint64_t expected) {
    return s.update_backend(std::move(row), expected);
  }
  static RegistryResult<void> remove(RegistryStore& s, const std::string& id) {
    return s.delete_backend(id);
  }
  // Works on a copy, so the stored row stays unchanged for the "before" part of the audit detail.
  static Row disabled(Row row) {
    row.enabled = false;
    row.source = std::string(kSourceAdmin);
    return row;
  }
  // Connectors refer to a backend by its id, so switching a backend off can affect how their
  // routes compile. The disabled row is therefore tried in a snapshot before it is written.
  static constexpr bool kPrecheckDisable = true;
};

// Has the same member names as BackendFamily, which is what lets the row templates take either
// one. A member added to one and used in a template is needed in both.
struct ConnectorFamily {
  using Row = Connector;
  using Req = ConnectorReq;
  static constexpr std::string_view kKind = "connector";
  static constexpr std::string_view kAction = "admin.registry.connector";
  static BodyResult<Req> parse(std::string_view body) { return parse_connector_req(body); }
  static asio::awaitable<std::optional<net::Response>> validate(const state::HubState& s,
                                                                std::string_view id,
                                                                const Req& req) {
    return validate_connector(s, id, req);
  }
  static Row build(std::string id, Req req, std::string_view actor,
                   const std::optional<Row>& stored) {
    return connector_from_req(std::move(id), std::move(req), actor, stored);
  }
  static json::Value audit_json(const std::optional<Row>& row) { return audit_connector_json(row); }
  static json::Value to_json(const Row& row) { return connector_to_json(row); }
  static RowMap<Row>& rows(RegistryRows& rows) { return rows.connectors; }
  static RegistryResult<std::optional<Row>> get(const RegistryStore& s, std::string_view id) {
    return s.get_connector(id);
  }
  static RegistryResult<Row> create(RegistryStore& s, Row row) {
    return s.create_connector(std::move(row));
  }
  static RegistryResult<Row> update(RegistryStore& s, Row row, std::uint64_t expected) {
    return s.update_connector(std::move(row), expected);
  }
  // A row already gone counts as removed.
  static RegistryResult<void> remove(RegistryStore& s, const std::string& id) {
    // Passes on only the error. Whatever the store returns on success is dropped, so the caller
    // can't tell a deleted row from one that was missing.
    auto done = s.delete_connector(id);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  static Row disabled(Row row) {
    row.enabled = false;
    row.source = std::string(kSourceAdmin);
    row.updated_at = now_ms();
    return row;
  }
  // Disabling a connector goes straight to the store without a trial compile.
  static constexpr bool kPrecheckDisable = false;
};

// The answer of a committed change: {member: row, "snapshot": summary}.
template <class F>
std::function<net::Response(const SnapshotSummary&)> row_answer(unsigned status,
                                                                const typename F::Row& row) {
  // The row is captured by value because the function is called later, after the rebuild, when the
  // reference passed in may no longer be valid.
  return [status, row](const SnapshotSummary& summary) {
    return json_response(status, object({{F::kKind, F::to_json(row)},
                                         {"snapshot", snapshot_summary_json(summary)}}));
  };
}

// Scans, puts `row` in place and pre-checks; the refusal, if any.
template <class F>
asio::awaitable<std::optional<net::Response>> precheck_with(const state::HubState& state,
                                                            const typename F::Row& row) {
  // The whole registry is needed, since a row can only be judged together with the rows it refers
  // to or is referred to by.
  auto rows = co_await scan_rows(state);
  if (!rows) co_return store_error_response(rows.error());
  // Covers both cases: a new id is added and an existing one is replaced. Only the scanned copy
  // changes, not the store.
  F::rows(*rows).insert_or_assign(row.id, row);
  co_return co_await check_snapshot_compiles(state, *rows);
}

// State and request are taken by value, so the coroutine frame owns them across every suspension.
// The body is taken from the request first but parsed only after the admin check, so a caller who
// isn't admitted learns nothing about the faults in its fields.
template <class F>
Answer create_row(state::HubState state, Routed routed) {
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto req = F::parse(*body);
  if (!req) co_return std::move(req.error());
  // The parser leaves the id optional because updates share it and take their id from the path. On
  // create the body is the only source.
  if (!req->id) co_return json_error(400, "invalid", "id is required");
  // Copied out because *req is moved into the new row below, while the id is still needed for the
  // audit detail.
  std::string id = *req->id;
  if (auto refusal = co_await F::validate(state, id, *req)) co_return std::move(*refusal);
  typename F::Row row = F::build(id, std::move(*req), actor->principal, std::nullopt);
  // "before" is a default-built value, since a create has no earlier row.
  json::Value detail =
      object({{"after", F::audit_json(row)}, {"before", json::Value()}, {"id", json::Value(id)}});
  const std::string action = fmt::format("{}.create", F::kAction);
  // Captures by reference, which holds because this coroutine stays suspended in run_audited, with
  // its locals alive, until the change has finished.
  Change change = [&]() -> asio::awaitable<ChangeOutcome> {
    // Must come before the write: a row that breaks the snapshot has to be refused while the store
    // is still untouched.
    if (auto refusal = co_await precheck_with<F>(state, row)) {
      co_return refused(std::move(*refusal));
    }
    auto store = store_of(state);
    // The job gets copies of the row and the store pointer, so it shares no locals with this
    // coroutine while it runs on another thread.
    auto job = [store, row] { return F::create(*store, row); };
    auto written = co_await on_blocking_pool(state, std::move(job));
    if (!written) co_return refused(store_error_response(written.error()));
    auto rebuilt = co_await rebuild_snapshot_after_write(state);
    // The answer shows the row as the store returned it, not the one sent in.
    co_return committed(std::move(rebuilt), row_answer<F>(201, *written));
  };
  co_return co_await run_audited(state, *actor, action, detail, std::move(change));
}

// Replaces an existing row under optimistic concurrency. The version from If-Match is not compared
// here but goes to the store's update as the expected one, and a refusal from there becomes the
// answer.
template <class F>
Answer update_row(state::HubState state, Routed routed) {
  auto id = path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto expected = parse_if_match(routed.request.headers);
  if (!expected) co_return std::move(expected.error());
  auto req = F::parse(*body);
  if (!req) co_return std::move(req.error());
  // The body may leave the id out, but if it is there it must match: path "a" with body id "b"
  // gives a 400, so a row can't be renamed by an update.
  if (req->id && *req->id != *id)
    co_return json_error(400, "invalid", "body id does not match the path");
  if (auto refusal = co_await F::validate(state, *id, *req)) co_return std::move(*refusal);
  auto store = store_of(state);
  // The current row serves three ends: the 404 when it is missing, the "before" part of the audit
  // detail, and the build of the new row.
  auto job = [store, key = *id] { return F::get(*store, key); };
  auto stored = co_await on_blocking_pool(state, std::move(job));
  if (!stored) co_return store_error_response(stored.error());
  if (!*stored)
    co_return json_error(404, "not_found", fmt::format("{} {} not found", F::kKind, *id));
  typename F::Row row = F::build(*id, std::move(*req), actor->principal, *stored);
  json::Value detail = object({{"after", F::audit_json(row)},
                               {"before", F::audit_json(*stored)},
                               {"id", json::Value(*id)},
                               {"if_match", json::Value(*expected)}});
  const std::uint64_t version = *expected;
  const std::string action = fmt::format("{}.update", F::kAction);
  Change change = [&]() -> asio::awaitable<ChangeOutcome> {
    if (auto refusal = co_await precheck_with<F>(state, row)) {
      co_return refused(std::move(*refusal));
    }
    // This passes the client's version and not that of the row read above. Using the latter would
    // let a client overwrite a change it has never seen.
    auto job = [store, row, version] { return F::update(*store, row, version); };
    auto written = co_await on_blocking_pool(state, std::move(job));
    if (!written) co_return refused(store_error_response(written.error()));
    auto rebuilt = co_await rebuild_snapshot_after_write(state);
    co_return committed(std::move(rebuilt), row_answer<F>(200, *written));
  };
  co_return co_await run_audited(state, *actor, action, detail, std::move(change));
}

// Disables the row by default and deletes it when the "hard" query flag is set. No If-Match is
// read here; a disable uses the version of the row it has just loaded.
template <class F>
Answer remove_row(state::HubState state, Routed routed) {
  auto hard = query_flag(routed.request.query, "hard");
  if (!hard) co_return ingress::query_refusal(hard.error());
  auto id = path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto store = store_of(state);
  auto job = [store, key = *id] { return F::get(*store, key); };
  auto stored = co_await on_blocking_pool(state, std::move(job));
  if (!stored) co_return store_error_response(stored.error());
  if (!*stored)
    co_return json_error(404, "not_found", fmt::format("{} {} not found", F::kKind, *id));
  // Filled only for a disable. Being empty later means two things: there is no "after" row to
  // audit, and the closure takes the delete branch.
  std::optional<typename F::Row> copy;
  if (!*hard) copy = F::disabled(**stored);
  json::Value detail = object({{"after", F::audit_json(copy)},
                               {"before", F::audit_json(*stored)},
                               {"hard", json::Value(*hard)},
                               {"id", json::Value(*id)}});
  std::string action = fmt::format("{}.{}", F::kAction, *hard ? "remove" : "disable");
  // Taken from the row read above, so the store is told exactly which version the disabled copy
  // was made from.
  const std::uint64_t version = (*stored)->version;
  Change change = [&]() -> asio::awaitable<ChangeOutcome> {
    if (copy) {
      // Decided at compile time per family. A hard removal has no trial compile in either one.
      if constexpr (F::kPrecheckDisable) {
        if (auto refusal = co_await precheck_with<F>(state, *copy))
          co_return refused(std::move(*refusal));
      }
      auto job = [store, row = *copy, version] { return F::update(*store, row, version); };
      auto written = co_await on_blocking_pool(state, std::move(job));
      if (!written) co_return refused(store_error_response(written.error()));
    } else {
      auto job = [store, key = *id] { return F::remove(*store, key); };
      auto removed = co_await on_blocking_pool(state, std::move(job));
      if (!removed) co_return refused(store_error_response(removed.error()));
    }
    // Both branches end here, as a disabled row and a deleted one each have to reach the installed
    // snapshot.
    auto rebuilt = co_await rebuild_snapshot_after_write(state);
    const bool was_hard = *hard;
    const std::string key = *id;
    co_return committed(std::move(rebuilt), [was_hard, key](const SnapshotSummary& summary) {
      return json_response(200, object({{"hard", json::Value(was_hard)},
                                        {"id", json::Value(key)},
                                        {"snapshot", snapshot_summary_json(summary)}}));
    });
  };
  co_return co_await run_audited(state, *actor, action, detail, std::move(change));
}

// The converter comes in as a plain function pointer, so backends and tiers share this loop. Rows
// come out in the order of the map.
template <class Row>
json::Value rows_json(const RowMap<Row>& rows, json::Value (*to_json)(const Row&)) {
  json::Array out;
  out.reserve(rows.size());
  for (const auto& [id, row] : rows) out.push_back(to_json(row));
  return json::Value(std::move(out));
}

// {name: rows, "version": version}, the rows moved in, not copied.
net::Response listing(std::string_view name, json::Value rows, std::uint64_t version) {
  json::Object o;
  o.emplace_back(std::string(name), std::move(rows));
  o.emplace_back("version", json::Value(version));
  return json_response(200, json::Value(std::move(o)));
}

}  // namespace

// Needs read admission only, and is checked before the store is touched.
Answer list_backends(state::HubState state, Routed routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  auto store = store_of(state);
  auto job = [store] { return store->list_backends(); };
  auto rows = co_await on_blocking_pool(state, std::move(job));
  if (!rows) co_return store_error_response(rows.error());
  co_return listing("backends", rows_json<Backend>(*rows, &backend_to_json), store->version());
}

// Takes the same path as list_backends, with tier rows and their converter.
Answer list_tiers(state::HubState state, Routed routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  auto store = store_of(state);
  auto job = [store] { return store->list_tiers(); };
  auto rows = co_await on_blocking_pool(state, std::move(job));
  if (!rows) co_return store_error_response(rows.error());
  co_return listing("tiers", rows_json<Tier>(*rows, &tier_to_json), store->version());
}

// The query flag is checked before admission, so a malformed "catalog" value is refused first.
Answer list_connectors(state::HubState state, Routed routed) {
  auto with_catalog = query_flag(routed.request.query, "catalog");
  if (!with_catalog) co_return ingress::query_refusal(with_catalog.error());
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  auto store = store_of(state);
  auto job = [store] { return store->list_connectors(); };
  auto rows = co_await on_blocking_pool(state, std::move(job));
  if (!rows) co_return store_error_response(rows.error());
  // One catalog lookup for the whole listing, and only when a row needs it.
  // The rows are written straight to text: a listing of many rows builds no
  // JSON value per row.
  std::optional<Result<catalog::SharedCatalog>> catalog;
  // The text is put together by hand, so the commas and the closing part below must stay in step
  // with this opening. Two rows at version 7 give {"connectors":[a,b],"version":7}.
  std::string body = "{\"connectors\":[";
  bool first = true;
  for (const auto& [id, row] : *rows) {
    if (!first) body += ',';
    first = false;
    if (!*with_catalog) {
      append_connector_json(body, row);
      continue;
    }
    json::Value facts;
    // An override on the row wins over the shared catalog, and a listing in which each row has one
    // never asks for the catalog.
    if (row.catalog_override) {
      facts = catalog_entry_to_json(row.catalog_override);
    } else {
      // The optional tells "not asked yet" from "asked", and the Result inside it also keeps a
      // failure. A failed lookup is thus not repeated for the next row.
      if (!catalog) {
        auto pending = state.registry->catalog->current();
        catalog = co_await std::move(pending);
      }
      // A catalog failure doesn't fail the listing: the affected rows carry the error text in
      // place of their facts.
      if (!*catalog) {
        facts = object({{"error", json::Value((*catalog).error().message())}});
      } else {
        // The three dereferences go through the optional, the Result and the shared catalog to
        // reach the map.
        const auto& map = ***catalog;
        auto found = map.find(row.model);
        // For a model that the catalog doesn't have, facts keeps its default-built value and is
        // still passed on.
        if (found != map.end()) facts = catalog_entry_to_json(found->second);
      }
    }
    append_connector_json(body, row, &facts);
  }
  body += "],\"version\":" + std::to_string(store->version()) + "}";
  co_return net::make_response(200, zelm::admin::kJsonUtf8, std::move(body));
}

Answer snapshot_view(state::HubState state, Routed routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  const RegistryState& reg = *state.registry;
  SnapshotCounts counts = reg.counts();
  // The store's version and the installed one are reported side by side, so that an admin can
  // compare what is stored with what is in use.
  std::uint64_t version = reg.store->version();
  std::uint64_t installed = reg.installed_version.load();
  json::Array ids;
  // Without proxy routes the id list stays empty and the answer is still a 200.
  if (auto routes = state::proxy_routes(state)) {
    for (const auto& [id, entry] : routes->connectors) ids.emplace_back(id);
  }
  // The count from the registry is only a fallback. When there is a policy, its current overlay
  // decides: 2 principals and 3 groups give 5, and a missing overlay gives 0.
  std::size_t overlay = counts.overlay_tiers;
  if (state.policy) {
    // Loaded once into a local, so both sizes come from the same overlay even if another is put in
    // place meanwhile.
    auto current = state.policy->tier_overlay.load();
    overlay = current ? current->by_principal.size() + current->by_group.size() : 0;
  }
  co_return json_response(
      200, object({{"counts", counts_to_json(counts)},
                   {"installed_version", json::Value(installed)},
                   {"overlay_active", json::Value(overlay > 0)},
                   {"overlay_tiers", json::Value(static_cast<std::uint64_t>(overlay))},
                   {"proxy_connectors", json::Value(std::move(ids))},
                   {"version", json::Value(version)}}));
}

// This and the five functions after it only choose the family. They are not coroutines themselves
// but hand over their arguments and return the template's awaitable.
Answer create_backend(state::HubState state, Routed routed) {
  return create_row<BackendFamily>(std::move(state), std::move(routed));
}
Answer update_backend(state::HubState state, Routed routed) {
  return update_row<BackendFamily>(std::move(state), std::move(routed));
}
Answer remove_backend(state::HubState state, Routed routed) {
  return remove_row<BackendFamily>(std::move(state), std::move(routed));
}
Answer create_connector(state::HubState state, Routed routed) {
  return create_row<ConnectorFamily>(std::move(state), std::move(routed));
}
Answer update_connector(state::HubState state, Routed routed) {
  return update_row<ConnectorFamily>(std::move(state), std::move(routed));
}
Answer remove_connector(state::HubState state, Routed routed) {
  return remove_row<ConnectorFamily>(std::move(state), std::move(routed));
}

// Tests a stored backend and saves the outcome in its row, which is why a probe needs write
// admission. The semaphore passed in limits how many probes run at once across the requests that
// share it.
Answer probe_backend(state::HubState state, std::shared_ptr<runtime::AsyncSemaphore> probes,
                     Routed routed) {
  auto id = path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto store = store_of(state);
  auto job = [store, key = *id] { return store->get_backend(key); };
  auto stored = co_await on_blocking_pool(state, std::move(job));
  if (!stored) co_return store_error_response(stored.error());
  if (!*stored) co_return json_error(404, "not_found", fmt::format("backend {} not found", *id));
  // A fixed copy: the probe, the audit detail and the expected version all have to speak of the
  // same row.
  const Backend row = **stored;
  json::Value detail = object({{"before", audit_backend_json(row)}, {"id", json::Value(*id)}});
  Change change = [&]() -> asio::awaitable<ChangeOutcome> {
    Probe result;
    {
      // The permit lives only in this inner block, so it is given back before the store write and
      // a slow write doesn't hold up other probes.
      auto permit = co_await probes->acquire();
      const RegistryState& reg = *state.registry;
      if (reg.http) {
        auto pending = probe::probe_backend(row, *reg.http, *state.secrets, reg.internal_variables);
        result = co_await std::move(pending);
      } else {
        // A missing client is recorded like a failed probe, with a time, and is stored and
        // answered with a 200 as well.
        result.error = "the registry has no outbound client";
        result.at_ms = now_ms();
      }
    }
    Backend next = row;
    next.last_probe = result;
    // The expected version is the one from before the probe. Probing can take a while, and this
    // tells the store which row the result belongs to.
    auto job = [store, next, version = row.version] {
      return store->update_backend(next, version);
    };
    auto written = co_await on_blocking_pool(state, std::move(job));
    if (!written) co_return refused(store_error_response(written.error()));
    // No snapshot rebuild follows, unlike after the other changes, as only last_probe differs.
    co_return ChangeOutcome{
        .answer = json_response(200, object({{"backend", backend_to_json(*written)},
                                             {"probe", probe_to_json(result)}})),
        .success = true};
  };
  co_return co_await run_audited(state, *actor, "admin.registry.backend.probe", detail,
                                 std::move(change));
}

// Sets the full connector list of a tier, creating the tier when it doesn't exist yet. The list
// replaces the old one and is not merged with it.
Answer put_tier_connectors(state::HubState state, Routed routed) {
  auto tier = path_capture(routed, "tier");
  if (!tier) co_return std::move(tier.error());
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto expected = parse_if_match(routed.request.headers);
  if (!expected) co_return std::move(expected.error());
  auto req = parse_tier_req(*body);
  if (!req) co_return std::move(req.error());
  if (auto bad = validate_id(*tier)) co_return json_error(400, "invalid", "tier: " + *bad);
  for (const auto& c : req->connectors) {
    if (auto bad = validate_id(c)) {
      co_return json_error(400, "invalid", "connector " + text::debug_quoted(c) + ": " + *bad);
    }
  }
  std::vector<std::string> ids = std::move(req->connectors);
  // std::unique drops only equal neighbours, so the sort has to come first: b, a, b becomes a, b,
  // b and then a, b. It also makes the stored list independent of the order sent.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto store = store_of(state);
  auto job = [store, key = *tier] { return store->get_tier(key); };
  auto stored = co_await on_blocking_pool(state, std::move(job));
  if (!stored) co_return store_error_response(stored.error());
  // A new tier starts from version 0; an existing one carries the version just read.
  Tier row{.name = *tier,
           .connectors = std::move(ids),
           .version = *stored ? (*stored)->version : 0,
           .source = std::string(kSourceAdmin)};
  json::Value detail = object({{"after", tier_to_json(row)},
                               {"before", *stored ? tier_to_json(**stored) : json::Value()},
                               {"id", json::Value(*tier)},
                               {"if_match", json::Value(*expected)}});
  const bool existed = stored->has_value();
  const std::uint64_t version = *expected;
  Change change = [&]() -> asio::awaitable<ChangeOutcome> {
    // For a missing tier, If-Match: 0 creates it and any other version is a 404, since the client
    // expects a row that isn't there. The test sits inside the change, so this refusal goes
    // through run_audited too.
    if (!existed && version != 0) {
      co_return refused(json_error(
          404, "not_found",
          fmt::format("tier {} does not exist; send If-Match: 0 to create it", row.name)));
    }
    // The create branch needs no version, because the test above lets it through only with 0. An
    // existing tier is updated against the client's version.
    auto job = [store, row, existed, version]() -> RegistryResult<Tier> {
      if (!existed) return store->create_tier(row);
      return store->update_tier(row, version);
    };
    auto written = co_await on_blocking_pool(state, std::move(job));
    if (!written) co_return refused(store_error_response(written.error()));
    auto rebuilt = co_await rebuild_snapshot_after_write(state);
    Tier done = *written;
    co_return committed(std::move(rebuilt), [done](const SnapshotSummary& summary) {
      return json_response(200, object({{"snapshot", snapshot_summary_json(summary)},
                                        {"tier", tier_to_json(done)}}));
    });
  };
  co_return co_await run_audited(state, *actor, "admin.registry.tier.update", detail,
                                 std::move(change));
}

}  // namespace zelm::registry::admin

/*
 * Lists, creates, rotates and deletes secrets for admin callers. A change is first checked as a
 * request, then handed to run_audited as a coroutine that asks the provider what exists, acts on
 * it and reports an outcome, so refusals that depend on stored state are audited too. After a
 * value is written, refresh_dependents moves the registry version and rebuilds this hub's snapshot
 * if a backend names the secret; a delete is refused in that situation instead. The answers and
 * audit details put together here carry names, schemes, flags and versions, not values.
 */
#include "hub/admin/registry/secret_routes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <variant>

#include "hub/admin/answers.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "hub/admin/registry/answers.h"
#include "hub/admin/registry/checks.h"
#include "hub/admin/registry/requests.h"
#include "hub/registry/auth.h"
#include "hub/secrets/secrets.h"

namespace zelm::registry::admin {
namespace {

namespace asio = boost::asio;
using secrets::SecretBackendKind;
using secrets::SecretErrorCode;
using secrets::SecretRef;

// Members come out in the order given, and callers list them alphabetically; keep to that, since
// tests compare the text. The elements of an initializer list are const, so each value is copied
// even where the caller moves it in.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [name, value] : members) o.emplace_back(std::string(name), value);
  return json::Value(std::move(o));
}

// A missing text becomes JSON null, so the member itself is still present in the answer.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// The reference of {scheme}/{name}, or the answer; an env name that is one
// of the hub's own variables is refused without being looked at.
std::expected<SecretRef, net::Response> reference_for(const state::HubState& state,
                                                      SecretBackendKind kind,
                                                      std::string_view name) {
  // A name the scheme cannot take is answered first. The check for the hub's own variables applies
  // to env alone: the same name under db is an ordinary secret.
  auto ref = state.secrets->make_ref(kind, name);
  if (!ref) return std::unexpected(secret_error_response(ref.error()));
  if (kind == SecretBackendKind::Env &&
      auth::hub_internal_variable(name, state.registry->internal_variables)) {
    return std::unexpected(json_error(
        400, "invalid", fmt::format("env://{} names a hub-internal environment variable", name)));
  }
  return std::move(*ref);
}

// The two faces of a failed refresh: answer goes to the client, error is the short text kept in
// the audited result.
struct RefreshFailure {
  net::Response answer;
  std::string error;
};

// After a write of `ref`: null when no backend uses it; otherwise the
// registry version moves (so every replica reinstalls with the new value)
// and this hub reinstalls at once: {"referenced_by", "snapshot"}.
asio::awaitable<std::expected<json::Value, RefreshFailure>> refresh_dependents(
    const state::HubState& state, const SecretRef& ref) {
  auto users = co_await backends_using_secret(state, ref);
  if (!users)
    co_return std::unexpected(RefreshFailure{std::move(users.error()), std::string(kStoreFailure)});
  // With no users the version stays where it is and nothing is rebuilt; the caller reports refresh
  // as null.
  if (users->empty()) co_return json::Value();
  std::shared_ptr<RegistryStore> store = state.registry->store;
  // The job holds its own shared_ptr, so the store lives as long as the job does on the pool. The
  // empty list changes no row; the call is made for its effect on the version.
  auto job = [store] { return store->write_rows({}); };
  auto moved = co_await zelm::admin::on_blocking_pool(state, std::move(job));
  if (!moved)
    co_return std::unexpected(
        RefreshFailure{store_error_response(moved.error()), std::string(kStoreFailure)});
  // Runs after the version has moved. If the rebuild fails here, the new version is already there
  // for the other replicas to notice.
  auto rebuilt = co_await rebuild_snapshot_after_write(state);
  if (!rebuilt)
    co_return std::unexpected(
        RefreshFailure{std::move(rebuilt.error().answer), rebuilt.error().error});
  json::Array ids;
  for (auto& id : *users) ids.emplace_back(std::move(id));
  co_return object({{"referenced_by", json::Value(std::move(ids))},
                    {"snapshot", snapshot_summary_json(*rebuilt)}});
}

// A written secret whose refresh failed: the change is done (its result
// says the refresh failed), the answer is the failure's.
ChangeOutcome written_but(RefreshFailure failure, json::Value result) {
  // The written secret's result gains a rebuild member with the failure text, and success stays
  // true, so the audit shows that the value did change although the client is sent an error.
  result["rebuild"] = json::Value("failed: " + failure.error);
  return ChangeOutcome{
      .answer = std::move(failure.answer), .success = true, .result = std::move(result)};
}

// Whether the provider holds `ref` now (asked of it, not of the cache):
// nothing when it does; else the provider's NotFound, whose text
// names what was sought in the provider's own words. Other failures come
// back as their answers.
asio::awaitable<std::expected<std::optional<secrets::SecretError>, net::Response>> absence(
    const state::HubState& state, const SecretRef& ref) {
  // No provider is set up for this scheme: that is a failure to ask, not an absent secret.
  auto provider = state.secrets->provider(ref.scheme);
  if (!provider)
    co_return std::unexpected(secret_error_response(secrets::SecretError::no_provider(ref.scheme)));
  auto value = co_await provider->get(ref);
  // Finding a value settles the question. The caller learns only that it exists; the value is not
  // passed on.
  if (value) {
    std::fill(value->begin(), value->end(), '\0');
    co_return std::nullopt;
  }
  // Only NotFound counts as absent. A provider that cannot answer must stay a separate result:
  // taken as absent, it would let create_secret write over a secret that is there.
  if (value.error().code() == SecretErrorCode::NotFound) co_return std::move(value.error());
  co_return std::unexpected(secret_error_response(value.error()));
}

std::expected<SecretBackendKind, net::Response> scheme_from_path(std::string_view segment) {
  auto kind = secrets::parse_scheme(segment);
  if (!kind) return std::unexpected(secret_error_response(kind.error()));
  return *kind;
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, net::Response>> backends_using_secret(
    const state::HubState& state, const SecretRef& ref) {
  std::shared_ptr<RegistryStore> store = state.registry->store;
  auto job = [store] { return store->list_backends(); };
  auto rows = co_await zelm::admin::on_blocking_pool(state, std::move(job));
  if (!rows) co_return std::unexpected(store_error_response(rows.error()));
  std::vector<std::string> ids;
  for (const auto& [id, backend] : *rows) {
    for (const auto& element : auth::secret_refs(backend.auth)) {
      // The list can hold elements that are not a parsed reference; those cannot match and are
      // passed over.
      const auto* parsed = std::get_if<SecretRef>(&element);
      if (parsed != nullptr && parsed->scheme == ref.scheme && parsed->vault == ref.vault &&
          parsed->name == ref.name) {
        ids.push_back(id);
        // One match is enough. A backend that uses the same secret as client id and client secret
        // is listed once.
        break;
      }
    }
  }
  co_return ids;
}

// Asks each configured provider in turn and answers with the providers and one merged, sorted list
// of entries.
asio::awaitable<net::Response> list_secrets(state::HubState state, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  json::Array providers;
  std::vector<secrets::SecretMeta> entries;
  for (SecretBackendKind kind : state.secrets->kinds()) {
    auto provider = state.secrets->provider(kind);
    json::Object p;
    p.emplace_back("read_only", json::Value(kind == SecretBackendKind::Env));
    p.emplace_back("scheme", json::Value(secrets::kind_text(kind)));
    if (auto vault = provider->vault()) p.emplace_back("vault", json::Value(*vault));
    providers.emplace_back(std::move(p));
    auto listed = co_await provider->list();
    if (!listed) {
      // A provider that cannot list still appears under providers, only without entries. Any other
      // failure ends the whole request, so a client does not take a partial list for a full one.
      if (listed.error().code() == SecretErrorCode::Unsupported) continue;
      co_return secret_error_response(listed.error());
    }
    for (auto& entry : *listed) {
      // Set from the kind being asked, so sorting and output do not depend on the provider filling
      // it in.
      entry.scheme = kind;
      entries.push_back(std::move(entry));
    }
  }
  // Schemes are grouped in the order of their enum values, names sorted within each group.
  std::sort(entries.begin(), entries.end(),
            [](const secrets::SecretMeta& a, const secrets::SecretMeta& b) {
              if (a.scheme != b.scheme) return a.scheme < b.scheme;
              return a.name < b.name;
            });
  json::Array secrets_out;
  for (const auto& e : entries) {
    secrets_out.push_back(
        object({{"created_at", e.created_at ? json::Value(*e.created_at) : json::Value()},
                {"name", json::Value(e.name)},
                {"scheme", json::Value(secrets::kind_text(e.scheme))},
                {"version", optional_text(e.version)}}));
  }
  co_return json_response(200, object({{"providers", json::Value(std::move(providers))},
                                       {"secrets", json::Value(std::move(secrets_out))}}));
}

// Creates a secret, restores a soft-deleted one, or does both. With recover=true and a value, the
// old secret is restored first and the value then stored over it. Storing a value answers 201, a
// restore alone 200.
asio::awaitable<net::Response> create_secret(state::HubState state, ingress::RouteRequest routed) {
  auto recover = query_flag(routed.request.query, "recover");
  if (!recover) co_return ingress::query_refusal(recover.error());
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto req = parse_create_secret_req(*body);
  if (!req) co_return std::move(req.error());
  if (!req->value && !*recover) {
    co_return json_error(400, "invalid",
                         "value is required (or ?recover=true to restore a soft-deleted secret)");
  }
  auto ref = reference_for(state, req->scheme, req->name);
  if (!ref) co_return std::move(ref.error());
  json::Value detail = object({{"name", json::Value(req->name)},
                               {"recover", json::Value(*recover)},
                               {"scheme", json::Value(secrets::kind_text(req->scheme))}});
  const bool restore = *recover;
  // The change refers to locals of this coroutine, req and ref among them. They stay alive because
  // run_audited is awaited here; the change must not be kept beyond that await.
  Change change = [&]() -> asio::awaitable<ChangeOutcome> {
    const std::string ref_text = ref->text();
    // An existing secret is refused even with recover=true: only an absent name can be created or
    // restored, and replacing a value is left to rotate_secret.
    auto absent = co_await absence(state, *ref);
    if (!absent) co_return refused(std::move(absent.error()));
    if (!*absent) {
      co_return refused(json_error(
          409, "exists", fmt::format("secret {} already exists; PUT to rotate it", ref_text)));
    }
    bool recovered = false;
    std::optional<std::string> version;
    if (restore) {
      auto provider = state.secrets->provider(ref->scheme);
      // NotFound means there was nothing to restore. That is no failure yet, since a value in the
      // request can still create the secret; other errors stop the change before anything is
      // stored.
      auto restored = co_await provider->recover(ref->name);
      if (restored) {
        // The cache may still remember this name from before the restore, so its entry is dropped.
        state.secrets->invalidate(ref->scheme, ref->name);
        recovered = true;
        version = restored->version;
      } else if (restored.error().code() != SecretErrorCode::NotFound) {
        co_return refused(secret_error_response(restored.error()));
      }
    }
    unsigned status = 200;
    if (req->value) {
      auto stored = co_await state.secrets->put(ref->scheme, ref->name, std::move(*req->value));
      std::fill(req->value->begin(), req->value->end(), '\0');
      if (!stored) co_return refused(secret_error_response(stored.error()));
      status = 201;
      // The stored value's version replaces that of the restored one, since it is now the current
      // one.
      version = stored->version;
    } else if (!recovered) {
      // Only a restore was asked for and nothing was there to restore.
      co_return refused(json_error(
          404, "not_found",
          fmt::format("secret {} is not soft-deleted; POST a value to create it", ref_text)));
    }
    // refresh starts as null and keeps its place among the members. It is filled in below, or
    // stays null when the refresh fails.
    json::Value answer = object({{"recovered", json::Value(recovered)},
                                 {"ref", json::Value(ref_text)},
                                 {"refresh", json::Value()},
                                 {"version", optional_text(version)}});
    auto refreshed = co_await refresh_dependents(state, *ref);
    if (!refreshed) co_return written_but(std::move(refreshed.error()), std::move(answer));
    answer["refresh"] = std::move(*refreshed);
    co_return ChangeOutcome{
        .answer = json_response(status, answer), .success = true, .result = answer};
  };
  co_return co_await run_audited(state, *actor, "admin.secrets.put", detail, std::move(change));
}

// Replaces the value of a secret that must already exist, the reverse of create_secret. Scheme and
// name come from the path, the body holds the value alone.
asio::awaitable<net::Response> rotate_secret(state::HubState state, ingress::RouteRequest routed) {
  auto scheme_text = zelm::admin::path_capture(routed, "scheme");
  if (!scheme_text) co_return std::move(scheme_text.error());
  auto name = zelm::admin::path_capture(routed, "name");
  if (!name) co_return std::move(name.error());
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto kind = scheme_from_path(*scheme_text);
  if (!kind) co_return std::move(kind.error());
  auto req = parse_value_req(*body);
  if (!req) co_return std::move(req.error());
  auto ref = reference_for(state, *kind, *name);
  if (!ref) co_return std::move(ref.error());
  json::Value detail =
      object({{"name", json::Value(*name)}, {"scheme", json::Value(secrets::kind_text(*kind))}});
  Change change = [&]() -> asio::awaitable<ChangeOutcome> {
    auto absent = co_await absence(state, *ref);
    if (!absent) co_return refused(std::move(absent.error()));
    // Passes on the provider's own NotFound, whose text says what was looked for, for example that
    // an env name is not set in the hub environment.
    if (*absent) co_return refused(secret_error_response(**absent));
    auto stored = co_await state.secrets->put(ref->scheme, ref->name, std::move(req->value));
    std::fill(req->value.begin(), req->value.end(), '\0');
    if (!stored) co_return refused(secret_error_response(stored.error()));
    json::Value result =
        object({{"ref", json::Value(stored->text())}, {"version", optional_text(stored->version)}});
    auto refreshed = co_await refresh_dependents(state, *stored);
    if (!refreshed) co_return written_but(std::move(refreshed.error()), std::move(result));
    // The client's answer is a copy with refresh added; the audited result keeps only the
    // reference and version.
    json::Value answer = result;
    answer["refresh"] = std::move(*refreshed);
    co_return ChangeOutcome{
        .answer = json_response(200, answer), .success = true, .result = std::move(result)};
  };
  co_return co_await run_audited(state, *actor, "admin.secrets.rotate", detail, std::move(change));
}

// Removes a secret that no backend names, and with purge=true also frees its name for good.
asio::awaitable<net::Response> delete_secret(state::HubState state, ingress::RouteRequest routed) {
  auto scheme_text = zelm::admin::path_capture(routed, "scheme");
  if (!scheme_text) co_return std::move(scheme_text.error());
  auto name = zelm::admin::path_capture(routed, "name");
  if (!name) co_return std::move(name.error());
  auto purge = query_flag(routed.request.query, "purge");
  if (!purge) co_return ingress::query_refusal(purge.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto kind = scheme_from_path(*scheme_text);
  if (!kind) co_return std::move(kind.error());
  auto ref = reference_for(state, *kind, *name);
  if (!ref) co_return std::move(ref.error());
  json::Value detail = object({{"name", json::Value(*name)},
                               {"purge", json::Value(*purge)},
                               {"scheme", json::Value(secrets::kind_text(*kind))}});
  const bool purging = *purge;
  Change change = [&]() -> asio::awaitable<ChangeOutcome> {
    const std::string ref_text = ref->text();
    // Checked before the provider is touched, because a backend that still names the secret would
    // be left with a reference that does not resolve.
    auto users = co_await backends_using_secret(state, *ref);
    if (!users) co_return refused(std::move(users.error()));
    if (!users->empty()) {
      json::Array ids;
      for (const auto& id : *users) ids.emplace_back(id);
      co_return refused(json_response(
          409,
          object({{"error", json::Value("referenced")},
                  {"message", json::Value(fmt::format("secret {} is referenced by backends: {}",
                                                      ref_text, fmt::join(*users, ", ")))},
                  {"referenced_by", json::Value(std::move(ids))}})));
    }
    auto provider = state.secrets->provider(ref->scheme);
    auto removed = co_await provider->remove(ref->name);
    // A name already soft-deleted answers NotFound; a purge then frees it.
    if (!removed && !(purging && removed.error().code() == SecretErrorCode::NotFound)) {
      co_return refused(secret_error_response(removed.error()));
    }
    // Comes before the purge, so a removed value is not still handed out from the cache if the
    // purge then fails.
    state.secrets->invalidate(ref->scheme, ref->name);
    if (purging) {
      auto purged = co_await provider->purge(ref->name);
      if (!purged) co_return refused(secret_error_response(purged.error()));
      state.secrets->invalidate(ref->scheme, ref->name);
    }
    // No refresh is needed here: the change got this far only because no backend names the secret,
    // so no snapshot depends on it.
    json::Value answer = object({{"purged", json::Value(purging)}, {"ref", json::Value(ref_text)}});
    co_return ChangeOutcome{
        .answer = json_response(200, answer), .success = true, .result = answer};
  };
  co_return co_await run_audited(state, *actor, "admin.secrets.delete", detail, std::move(change));
}

}  // namespace zelm::registry::admin

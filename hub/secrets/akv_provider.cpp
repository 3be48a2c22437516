/*
 * Reads, writes, deletes and lists the secrets of one Azure Key Vault over its REST API.
 * make_akv_provider settles the credential kind and the vault name, then hands out an AkvProvider
 * whose requests all pass through call_url: it fetches a bearer token, sends, and returns an
 * Outcome. Each operation first looks at the statuses that mean something special to it and leaves
 * the rest to map_error. Deletion is soft, so a deleted name stays held until it is purged or
 * recovered, and 409 is how the vault reports that state or a deletion still in progress.
 */
#include "hub/secrets/akv_provider.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/lower.h"
#include "base/text/quote.h"
#include "base/time/clock.h"
#include "net/azure/credential.h"

namespace zelm::secrets {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zelm_hub::secrets";
constexpr std::string_view kAkvTarget = "zelm_hub::secrets::akv";
constexpr std::string_view kCredentialSelected = "secrets: akv credential selected";
constexpr std::string_view kStillDeleting = "akv: still being deleted; waiting";
constexpr std::string_view kDisabledSkipped = "secrets: akv secret cannot be read; skipped in the listing";
constexpr std::string_view kApi = "api-version=7.4";
// The audience the token is asked for. It names the service and not the vault, so it stays the
// same whatever vault_url says.
constexpr std::string_view kResource = "https://vault.azure.net";
// Gives both causes, since the 403 status that leads here does not tell them apart.
constexpr std::string_view kPurgeRefused =
    "HTTP 403 Forbidden \xe2\x80\x94 purge protection is on for this vault, or the hub's identity lacks the purge "
    "permission (Key Vault Secrets Officer has it); the secret stays soft-deleted";
// Counts calls, and a one-second pause follows each conflict, so while_deleting gives up after
// about 15 seconds plus the time of the calls.
constexpr int kDeletingAttempts = 15;

using net::azure::CredentialKind;

// What a vault call gave: an HTTP answer, or no usable answer (category).
struct Outcome {
  // Any HTTP status counts as an answer, 4xx and 5xx included, so callers test ok() or the status
  // before they use the body.
  std::optional<net::ClientResponse> answer;
  std::string category;  // when !answer
};

SecretError backend(std::string m) { return SecretError::backend(SecretBackendKind::Akv, std::move(m)); }

// Takes "Conflict" out of {"error":{"code":"Conflict"}}. A body of any other shape gives an empty
// string, so an error answer that is not JSON still maps to a message with its status.
std::string error_code(const net::ClientResponse& a) {
  auto v = json::parse(a.body);
  if (!v || !v->is_object()) return "";
  const json::Value* e = v->find("error");
  if (e == nullptr || !e->is_object()) return "";
  const json::Value* c = e->find("code");
  return c != nullptr && c->is_string() ? c->as_string() : "";
}

// Only the 404 result names the secret. Other statuses become text such as "HTTP 409 Conflict",
// and a call without an answer keeps its category word alone.
SecretError map_error(const std::string& reference, const Outcome& o) {
  if (!o.answer) return backend(o.category);
  if (o.answer->status == 404) return SecretError::not_found(reference);
  return backend("HTTP " + std::to_string(o.answer->status) + " " + error_code(*o.answer));
}

// The switch has no default, so a compiler that checks enum switches can point out a code added
// later; the final return covers a value outside the enumerators.
std::string category_of(const net::ClientError& e) {
  switch (e.code) {
    case net::ClientErrorCode::Connect:
    case net::ClientErrorCode::Busy:
    case net::ClientErrorCode::Tls: return "Connection";
    case net::ClientErrorCode::Timeout:
    case net::ClientErrorCode::Transport:
    case net::ClientErrorCode::Cancelled: return "Io";
    case net::ClientErrorCode::TooLarge: return "DataConversion";
    case net::ClientErrorCode::InvalidRequest: return "Other";
  }
  return "Other";
}

// The path segments of an identifier URL, or nullopt when it is not one.
std::optional<std::vector<std::string_view>> path_segments(const json::Value* id) {
  // The returned views point into the string held by the JSON value, which must outlive them.
  // name_of and version_of copy what they keep.
  if (id == nullptr || !id->is_string()) return std::nullopt;
  std::string_view s = id->as_string();
  auto scheme = s.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto path_start = s.find('/', scheme + 3);
  if (path_start == std::string_view::npos) return std::nullopt;
  std::string_view path = s.substr(path_start + 1);
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::vector<std::string_view> seg;
  // A trailing slash adds no segment, but a doubled one gives an empty segment, which is why the
  // callers test for empty names and versions.
  while (!path.empty()) {
    auto slash = path.find('/');
    seg.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return seg;
}

// The name of https://host/secrets/<name>[/<version>]: nullopt unless the
// first segment is "secrets" and a name follows.
std::optional<std::string> name_of(const json::Value* id) {
  auto seg = path_segments(id);
  if (!seg || seg->size() < 2 || (*seg)[0] != "secrets" || (*seg)[1].empty()) return std::nullopt;
  return std::string((*seg)[1]);
}

// The version of such an identifier (its third segment).
std::optional<std::string> version_of(const json::Value* id) {
  auto seg = path_segments(id);
  if (!seg || !name_of(id) || seg->size() < 3 || (*seg)[2].empty()) return std::nullopt;
  return std::string((*seg)[2]);
}

// Turns the vault's seconds into milliseconds: 1700000000 becomes 1700000000000. Negative times
// become 0, and a value whose product would not fit in 64 bits gives nullopt instead of wrapping
// round.
std::optional<std::uint64_t> seconds_ms(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (auto i = v->as_i64(); i && *i < 0) return 0;
  if (auto u = v->as_u64()) return *u > UINT64_MAX / 1000 ? std::nullopt : std::optional<std::uint64_t>(*u * 1000);
  return std::nullopt;
}

// "scheme://host[:port]" of a URL.
std::string origin_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  auto end = url.find_first_of("/?#", scheme + 3);
  std::string out(url.substr(0, end));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The names and dependencies are fixed by the constructor, and only the token source has a token
// to keep between calls. The operations are coroutines that take their strings by value, because
// the frame may outlive the caller's temporaries. They use members after each suspension, so the
// provider must stay alive until the task ends.
class AkvProvider final : public SecretProvider, public std::enable_shared_from_this<AkvProvider> {
 public:
  AkvProvider(CredentialKind kind, std::string vault_url, std::string vault, AkvDeps deps)
      : base_(std::move(vault_url)), vault_(std::move(vault)), deps_(std::move(deps)),
        tokens_(kind, std::string(kResource),
                net::azure::TokenDeps{.client = deps_.client, .blocking = deps_.blocking, .env = deps_.env,
                                      .clock = deps_.clock}) {
    origin_ = origin_of(base_);
  }

  SecretBackendKind kind() const override { return SecretBackendKind::Akv; }
  std::optional<std::string> vault() const override { return vault_; }

  SecretTask<std::string> get(SecretRef ref) override {
    // A reference without a vault is compared as an empty name. The check comes before any
    // request, so a reference to another vault is never looked up in this one.
    std::string asked = ref.vault.value_or("");
    if (!text::iequals_ascii(asked, vault_)) {
      co_return std::unexpected(SecretError::invalid("key vault " + text::debug_quoted(asked) +
                                                     " is not configured on this hub (it serves " + vault_ + ")"));
    }
    // Without a version the path ends in a slash, as in /secrets/k/, which asks for the current
    // version; with one it is /secrets/k/v1.
    auto o = co_await call("GET", "/secrets/" + ref.name + "/" + ref.version.value_or(""), "");
    if (!ok(o)) co_return std::unexpected(map_error(ref.text(), o));
    auto v = json::parse(o.answer->body);
    if (!v || !v->is_object()) co_return std::unexpected(backend("DataConversion"));
    const json::Value* value = v->find("value");
    // A successful answer without a string value is reported as not found, not as a malformed
    // answer.
    if (value == nullptr || !value->is_string()) co_return std::unexpected(SecretError::not_found(ref.text()));
    co_return value->as_string();
  }

  SecretTask<SecretRef> put(std::string name, std::string value) override {
    json::Value body = json::Value::object();
    body.as_object().insert_or_assign("value", json::Value(value));
    auto o = co_await call("PUT", "/secrets/" + name, json::to_string(body));
    // The 409 alone does not say what holds the name, so a second request asks for a deleted
    // secret. If there is one, the caller learns its purge date; if there is none, the first
    // conflict is reported; if the lookup itself fails, that error wins.
    if (o.answer && o.answer->status == 409) {
      auto deleted = co_await get_deleted(name);
      if (!deleted) co_return std::unexpected(deleted.error());
      // What is passed on is the inner optional, which is empty when the vault gave no usable
      // date.
      if (*deleted) co_return std::unexpected(SecretError::soft_deleted(name, **deleted));
      co_return std::unexpected(map_error(ref_text(name), o));
    }
    if (!ok(o)) co_return std::unexpected(map_error(ref_text(name), o));
    co_return reference_from(name, *o.answer);
  }

  SecretTask<void> remove(std::string name) override {
    auto o = co_await call("DELETE", "/secrets/" + name, "");
    if (!ok(o)) co_return std::unexpected(map_error(ref_text(name), o));
    co_return SecretResult<void>{};
  }

  SecretTask<void> purge(std::string name) override {
    auto o = co_await while_deleting(name, "DELETE", "/deletedsecrets/" + name);
    // Tested ahead of the general mapping, which would turn the 403 into a plain backend error
    // without the reason.
    if (o.answer && o.answer->status == 403) co_return std::unexpected(SecretError::refused("purge", name, std::string(kPurgeRefused)));
    if (!ok(o)) co_return std::unexpected(map_error(ref_text(name), o));
    co_return SecretResult<void>{};
  }

  SecretTask<SecretRef> recover(std::string name) override {
    auto o = co_await while_deleting(name, "POST", "/deletedsecrets/" + name + "/recover");
    if (!ok(o)) co_return std::unexpected(map_error(ref_text(name), o));
    co_return reference_from(name, *o.answer);
  }

  // Works in two passes: the pages give only names, then one GET for each name gives its version
  // and creation time. Three pages with 50 names cost 53 calls. Apart from the 404 and 403 cases
  // below, one failed call ends the whole listing with an error.
  SecretTask<std::vector<SecretMeta>> list() override {
    std::vector<std::string> names;
    std::string url = base_ + "/secrets?" + std::string(kApi);
    while (!url.empty()) {
      // Must come before call_url, which attaches the bearer token to whatever URL it is given.
      // The first URL is built from base_ and passes; later ones are chosen by the answer.
      if (origin_of(url) != origin_) co_return std::unexpected(backend("akv list: nextLink leaves the vault"));
      auto o = co_await call_url("GET", url, "");
      // map_error is not used here because there is no single secret to name, and a 404 on the
      // listing is not a missing secret.
      if (!ok(o)) {
        if (!o.answer) co_return std::unexpected(backend(o.category));
        co_return std::unexpected(backend("HTTP " + std::to_string(o.answer->status) + " " + error_code(*o.answer)));
      }
      auto page = json::parse(o.answer->body);
      if (!page || !page->is_object()) co_return std::unexpected(backend("DataConversion"));
      if (const json::Value* items = page->find("value"); items != nullptr && items->is_array()) {
        for (const auto& item : items->as_array()) {
          if (auto n = name_of(item.find("id"))) names.push_back(std::move(*n));
        }
      }
      // Cleared first, so that a page without a nextLink string ends the loop instead of fetching
      // the same page again.
      url.clear();
      if (const json::Value* next = page->find("nextLink"); next != nullptr && next->is_string()) url = next->as_string();
    }
    std::vector<SecretMeta> out;
    for (const auto& name : names) {
      SecretMeta meta{.name = name, .scheme = SecretBackendKind::Akv};
      auto o = co_await call("GET", "/secrets/" + name + "/", "");
      // The secret went away between the two passes; it keeps its entry, with neither version nor
      // date.
      if (o.answer && o.answer->status == 404) {
        out.push_back(std::move(meta));
        continue;
      }
      if (o.answer && o.answer->status == 403) {
        log::warn(kAkvTarget, kDisabledSkipped, {{"name", name}, {"code", error_code(*o.answer)}});
        continue;
      }
      if (!ok(o)) co_return std::unexpected(map_error(ref_text(name), o));
      auto v = json::parse(o.answer->body);
      if (!v || !v->is_object()) co_return std::unexpected(backend("DataConversion"));
      meta.version = version_of(v->find("id"));
      // The creation time is taken from this version's attributes, so it is left out when the
      // version is unknown.
      if (meta.version) {
        if (const json::Value* attrs = v->find("attributes"); attrs != nullptr && attrs->is_object()) {
          meta.created_at = seconds_ms(attrs->find("created"));
        }
      }
      out.push_back(std::move(meta));
    }
    co_return out;
  }

 private:
  static bool ok(const Outcome& o) { return o.answer && o.answer->status >= 200 && o.answer->status < 300; }
  std::string ref_text(const std::string& name) const { return "akv://" + vault_ + "/" + name; }

  // A body that cannot be read does not undo a write that succeeded: the reference then simply has
  // no version.
  SecretRef reference_from(const std::string& name, const net::ClientResponse& a) const {
    SecretRef ref{.name = name, .vault = vault_, .scheme = SecretBackendKind::Akv};
    if (auto v = json::parse(a.body); v && v->is_object()) ref.version = version_of(v->find("id"));
    return ref;
  }

  // nullopt: no deleted secret holds the name; else its purge date.
  SecretTask<std::optional<std::optional<std::uint64_t>>> get_deleted(std::string name) {
    auto o = co_await call("GET", "/deletedsecrets/" + name, "");
    // Here 404 is a result and not a failure, so it becomes an empty outer optional.
    if (o.answer && o.answer->status == 404) co_return std::optional<std::optional<std::uint64_t>>();
    if (!ok(o)) co_return std::unexpected(map_error(ref_text(name), o));
    auto v = json::parse(o.answer->body);
    if (!v || !v->is_object()) co_return std::unexpected(backend("DataConversion"));
    // Wrapping the date explicitly keeps the outer optional set even when the date is absent, so
    // "held, date unknown" stays distinct from "not held".
    co_return std::optional<std::optional<std::uint64_t>>(seconds_ms(v->find("scheduledPurgeDate")));
  }

  // Repeats only on 409; any other status, and a call that got no answer, comes back at once.
  // Three conflicts followed by a success make four calls and three pauses. When the attempts run
  // out, the last 409 is returned for the caller to map.
  asio::awaitable<Outcome> while_deleting(std::string name, std::string method, std::string path) {
    Outcome last;
    for (int attempt = 1; attempt <= kDeletingAttempts; ++attempt) {
      last = co_await call(method, path, "");
      if (!last.answer || last.answer->status != 409) co_return last;
      log::debug(kAkvTarget, kStillDeleting, {{"name", name}});
      co_await pause(std::chrono::seconds(1));
    }
    co_return last;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (deps_.sleep) {
      co_await deps_.sleep(d);
      co_return;
    }
    // The timer runs on the executor of the calling coroutine, so no thread is blocked. as_tuple
    // delivers a cancelled wait as a value instead of an exception.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // The path starts with a slash and carries no query of its own: base_ has lost its trailing
  // slashes, and the API version is appended after "?".
  asio::awaitable<Outcome> call(std::string method, std::string path, std::string body) {
    std::string url = base_ + path + "?" + std::string(kApi);
    co_return co_await call_url(std::move(method), std::move(url), std::move(body));
  }

  // Takes a complete URL because a nextLink already has its query. The token is asked for on each
  // request, so a long listing can pass the expiry of the first one. Without a token nothing is
  // sent to the vault.
  asio::awaitable<Outcome> call_url(std::string method, std::string url, std::string body) {
    auto token = co_await tokens_.bearer();
    if (!token) co_return Outcome{std::nullopt, "Credential"};
    net::ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.add("Authorization", "Bearer " + *token);
    r.headers.add("Accept", "application/json");
    if (!body.empty()) r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    auto a = co_await deps_.client->send(std::move(r));
    if (!a) co_return Outcome{std::nullopt, category_of(a.error())};
    co_return Outcome{std::move(*a), ""};
  }

  std::string base_;
  std::string vault_;
  std::string origin_;
  // Must stay declared above tokens_: members are initialised in this order, and tokens_ is built
  // from deps_ after the parameter has been moved from.
  AkvDeps deps_;
  net::azure::TokenSource tokens_;
};

}  // namespace

// Settles the credential before the URL, so a configuration wrong in both reports the missing
// variable first. The vault is not contacted here; an unreachable one shows up at the first
// operation.
SecretResult<std::shared_ptr<SecretProvider>> make_akv_provider(const config::AzureSecretsCfg& cfg, AkvDeps deps) {
  CredentialKind kind = CredentialKind::Developer;
  switch (cfg.credential) {
    case config::AzureCredentialKind::Auto: kind = net::azure::auto_credential(deps.env); break;
    case config::AzureCredentialKind::ManagedIdentity: kind = CredentialKind::ManagedIdentity; break;
    case config::AzureCredentialKind::Developer: kind = CredentialKind::Developer; break;
    case config::AzureCredentialKind::ClientSecret: kind = CredentialKind::ClientSecret; break;
  }
  if (kind == CredentialKind::ClientSecret) {
    if (auto var = net::azure::missing_client_secret_variable(deps.env)) {
      return std::unexpected(SecretError::invalid(std::string(*var) + " is not set (client_secret)"));
    }
  }
  std::string_view label = net::azure::credential_label(kind);
  log::info(kAkvTarget, kCredentialSelected, {{"credential", label}});
  std::string_view url = cfg.vault_url;
  std::string_view host;
  if (url.starts_with("https://")) host = url.substr(8, url.find('/', 8) == std::string_view::npos ? std::string_view::npos : url.find('/', 8) - 8);
  if (!url.starts_with("https://") || host.empty()) {
    return std::unexpected(SecretError::invalid("vault_url must be https://<vault>.vault.azure.net/, got " +
                                                text::debug_quoted(cfg.vault_url)));
  }
  // The vault name is the host's first label; a port (loopback vaults,
  // private endpoints) is not part of it, or no reference could name it.
  std::string_view bare = host.substr(0, host.find(':'));
  std::string vault(bare.substr(0, bare.find('.')));
  std::string kept(cfg.vault_url);
  while (kept.ends_with('/')) kept.pop_back();
  if (!deps.client) return std::unexpected(backend("Other"));
  return std::shared_ptr<SecretProvider>(
      std::make_shared<AkvProvider>(kind, std::move(kept), std::move(vault), std::move(deps)));
}

}  // namespace zelm::secrets

/*
 * Checks a registry change before it is stored and reinstalls the route snapshot afterwards. The
 * validate functions give an empty optional when the request may go on and a ready answer when it
 * may not, so a caller stops at the first answer it gets. check_snapshot_compiles then tries the
 * rows as they would look after the change. Once the write has committed,
 * rebuild_snapshot_after_write installs the stored state and committed turns the result into an
 * outcome, since by then the row can no longer be refused.
 */
#include "hub/admin/registry/checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>
#include <variant>
#include <vector>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "hub/admin/answers.h"
#include "hub/egress/egress.h"
#include "hub/registry/auth.h"
#include "hub/secrets/secrets.h"
#include "hub/state/registry_install.h"

namespace zelm::registry::admin {
namespace {

namespace asio = boost::asio;

// Takes an unsigned char so that bytes from 0x80 up compare as large values and fail every range.
// NUL fails too, because a string_view made from a literal leaves out the terminator.
bool token_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header that can go upstream as written: a token name, and a value
// without line breaks or NUL.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!token_char(c)) return false;
  }
  // The length is given because a view built from the bare literal would end at the NUL and search
  // for CR and LF only.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "$" followed by a letter or "_": a variable the route builder would fill.
bool names_variable(std::string_view value) {
  // Written as i + 1 < size() because size() - 1 would wrap around on an empty value. A "$" in
  // last place is therefore not a variable, and "$5" passes while "$KEY" does not.
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    char c = value[i + 1];
    if (value[i] == '$' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'))
      return true;
  }
  return false;
}

// The first bad header of `headers` (in name order), as "<label>[..] ...".
std::optional<std::string> header_fault(const TextMap& headers, std::string_view label) {
  for (const auto& [name, value] : headers) {
    if (!valid_header(name, value))
      return fmt::format("{}[{}] is not a valid header", label, text::debug_quoted(name));
    if (names_variable(value)) {
      return fmt::format("{}[{}] must not name a variable; credentials belong in auth", label,
                         text::debug_quoted(name));
    }
  }
  return std::nullopt;
}

net::Response invalid(std::string_view message) { return json_error(400, "invalid", message); }

// "/v1" as the last path segment or "/v1/" inside the path.
bool host_root_fault(std::string_view base_url) {
  std::size_t scheme = base_url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
  std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.ends_with("/v1") || path.find("/v1/") != std::string_view::npos;
}

}  // namespace

asio::awaitable<RegistryResult<RegistryRows>> scan_rows(const state::HubState& state) {
  // The job holds its own shared_ptr, which keeps the store alive while the blocking pool works on
  // it.
  std::shared_ptr<RegistryStore> store = state.registry->store;
  auto job = [store] { return store->scan_rows(); };
  co_return co_await zelm::admin::on_blocking_pool(state, std::move(job));
}

asio::awaitable<std::optional<net::Response>> validate_backend(const state::HubState& state,
                                                               std::string_view id,
                                                               const BackendReq& req) {
  if (auto bad = validate_id(id)) co_return invalid(*bad);
  if (!req.base_url.starts_with("http://") && !req.base_url.starts_with("https://")) {
    co_return invalid("base_url must start with http:// or https://");
  }
  if (host_root_fault(req.base_url)) {
    co_return invalid(
        "base_url is the host root \u2014 the hub appends /v1/\u2026 itself (models, "
        "chat/completions, messages); "
        "drop the /v1 segment from " +
        text::debug_quoted(req.base_url));
  }
  // Secret faults are collected instead of returned one by one, so an admin sees every bad
  // reference in a single answer.
  std::vector<std::string> faults;
  for (auto& element : auth::secret_refs(req.auth)) {
    // An element is either a message about a reference that could not be read or a usable
    // SecretRef.
    if (auto* message = std::get_if<std::string>(&element)) {
      faults.push_back(std::move(*message));
      continue;
    }
    const secrets::SecretRef& ref = std::get<secrets::SecretRef>(element);
    const bool env = ref.scheme == secrets::SecretBackendKind::Env;
    // This must come before resolve(): otherwise the answer would tell whether a hub-internal
    // variable is set.
    if (env && auth::hub_internal_variable(ref.name, state.registry->internal_variables)) {
      faults.push_back("secret_ref names a hub-internal environment variable: " + ref.name);
      continue;
    }
    // Only whether the reference resolves matters here. The value itself is not kept or passed on.
    auto value = co_await state.secrets->resolve(ref);
    if (value) {
      std::fill(value->begin(), value->end(), '\0');
      continue;
    }
    if (env) {
      faults.push_back("secret_ref not set in the hub environment: " + ref.name);
    } else {
      faults.push_back("secret_ref " + ref.text() + ": " + value.error().message());
    }
  }
  if (!faults.empty()) co_return invalid(fmt::format("{}", fmt::join(faults, "; ")));
  // A backend's secret goes to its base_url (and an OAuth2 client secret
  // to its token_url): that host must be one the hub may reach at all, or
  // an admin could send a hub credential to any host.
  if (!auth::secret_refs(req.auth).empty()) {
    // The views point into req, which the caller keeps alive. A backend without secret references
    // skips this host check.
    std::vector<std::pair<std::string_view, std::string_view>> urls{{"base_url", req.base_url}};
    if (const auto* oauth = std::get_if<OAuth2ClientCredentials>(&req.auth)) urls.emplace_back("token_url", oauth->token_url);
    for (const auto& [field, url] : urls) {
      auto target = pipeline::egress::parse_target(url);
      if (!target) co_return invalid(fmt::format("{}: {}", field, target.error().text));
      // With no egress settings the host counts as not allowed, so the check refuses instead of
      // letting the secret through.
      if (!state.egress || !pipeline::egress::host_allowed(*state.egress, target->host)) {
        co_return invalid(fmt::format("{} host {} is not in [egress] allow_hosts; a backend's secret goes only there",
                                      field, text::debug_quoted(target->host)));
      }
    }
  }
  if (auto bad = header_fault(req.extra_headers, "extra_headers")) co_return invalid(*bad);
  co_return std::nullopt;
}

asio::awaitable<std::optional<net::Response>> validate_connector(const state::HubState& state,
                                                                 std::string_view id,
                                                                 const ConnectorReq& req) {
  if (auto bad = validate_id(id)) co_return invalid(*bad);
  if (req.model.empty()) co_return invalid("model is required");
  if (req.wire != kWireAnthropic && req.wire != kWireOpenAiChat) {
    co_return invalid(
        fmt::format("wire must be one of [{}, {}], got {}", text::debug_quoted(kWireAnthropic),
                    text::debug_quoted(kWireOpenAiChat), text::debug_quoted(req.wire)));
  }
  std::shared_ptr<RegistryStore> store = state.registry->store;
  // backend_id is copied into the job, because the job runs on another thread.
  auto job = [store, backend_id = req.backend_id] { return store->get_backend(backend_id); };
  auto backend = co_await zelm::admin::on_blocking_pool(state, std::move(job));
  // There are two levels: the outer error means the store read failed, while an empty inner
  // optional means there is no such backend. The latter is a 400 and not a 404, since the fault
  // lies in the request body.
  if (!backend) co_return store_error_response(backend.error());
  if (!*backend) co_return invalid("backend " + req.backend_id + " not found");
  // An OAuth2 client-credentials token has to be fetched and expires, and SigV4 signs each
  // request, so neither can be written down as a fixed header.
  if (std::holds_alternative<OAuth2ClientCredentials>((*backend)->auth) ||
      std::holds_alternative<SigV4Auth>((*backend)->auth)) {
    co_return invalid("backend " + (*backend)->id +
                      " auth scheme has no static header form; a proxy connector cannot use it");
  }
  if (req.upstream_path && !req.upstream_path->starts_with("/"))
    co_return invalid("upstream_path must start with /");
  for (const auto& alias : req.aliases) {
    if (auto bad = validate_id(alias))
      co_return invalid("alias " + text::debug_quoted(alias) + ": " + *bad);
  }
  if (auto bad = header_fault(req.headers, "headers")) co_return invalid(*bad);
  co_return std::nullopt;
}

asio::awaitable<std::optional<net::Response>> check_snapshot_compiles(const state::HubState& state,
                                                                      const RegistryRows& rows) {
  // Only success or failure is used; the compiled routes are dropped.
  auto compiled = co_await state::compile_routes(state, rows);
  if (!compiled)
    co_return invalid("change would break the snapshot: " + compiled.error().message());
  co_return std::nullopt;
}

asio::awaitable<std::expected<SnapshotSummary, RebuildFailure>> rebuild_snapshot_after_write(
    const state::HubState& state) {
  // Runs after the commit, so a failure here leaves the new row in the store and nothing is rolled
  // back.
  auto installed = co_await state::install_snapshot(state);
  if (installed) co_return *installed;
  log::error(kLogTarget, kRebuildFailedLog, {{"error", installed.error().one_line()}});
  const std::string& message = installed.error().message();
  co_return std::unexpected(RebuildFailure{
      .answer = json_error(500, "snapshot", "row written but snapshot rebuild failed: " + message),
      .error = message});
}

// Success stays true even when the rebuild failed and the answer is a 500, because the row really
// was written. A result of {"a": 1} then becomes {"a": 1, "rebuild": "failed: ..."}, and a missing
// one starts as an empty object.
ChangeOutcome committed(std::expected<SnapshotSummary, RebuildFailure> rebuilt,
                        const std::function<net::Response(const SnapshotSummary&)>& answer,
                        std::optional<json::Value> result) {
  if (rebuilt)
    return ChangeOutcome{.answer = answer(*rebuilt), .success = true, .result = std::move(result)};
  json::Value merged = result ? std::move(*result) : json::Value::object();
  merged["rebuild"] = json::Value("failed: " + rebuilt.error().error);
  return ChangeOutcome{
      .answer = std::move(rebuilt.error().answer), .success = true, .result = std::move(merged)};
}

}  // namespace zelm::registry::admin

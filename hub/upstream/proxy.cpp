/*
 * Builds the registry that proxy calls share: one entry per configured connector plus a single
 * HTTP client. build_client first has build_entries expand the variable references in the header
 * values, then creates the client and the optional answer budget. The first error ends the build,
 * so a caller gets a complete registry or none. Variable lookup goes through a resolver passed in,
 * which startup_resolver makes from an environment lookup.
 */
#include "hub/upstream/proxy.h"

#include <fmt/format.h>

namespace zelm::pipeline::proxy {
namespace {

// Plain range comparisons keep the test to ASCII and independent of the locale.
bool starts_name(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool continues_name(char c) { return starts_name(c) || (c >= '0' && c <= '9'); }

constexpr std::string_view kHeaderContext = "proxy connector {}: header {}";
constexpr std::string_view kClientContext = "build proxy HTTP client";
constexpr std::string_view kUnsetReference = "references ${} but it's not set";

ProxyConnectorEntry entry_of(const config::ProxyConnectorCfg& row) {
  ProxyConnectorEntry entry;
  entry.upstream_url = row.upstream_url;
  entry.model = row.model.value_or(row.id);
  entry.stream_response = row.stream_response;
  entry.wire_format = row.wire_format;
  // Kept apart because the model field alone cannot show whether its value was configured or fell
  // back to the id.
  entry.pinned = row.model.has_value();
  return entry;
}

}  // namespace

net::ClientOptions client_options(const ClientLimits& limits) {
  net::ClientOptions options;
  options.timeout = limits.call_timeout;
  options.connect_timeout = std::chrono::seconds{10};
  options.idle_timeout = limits.idle_timeout;
  options.max_redirects = 0;  // followed by the proxy calls
  options.http2 = true;
  options.max_body_bytes = limits.max_body_bytes;
  options.max_host_connections = 0;
  options.max_origin_calls = limits.max_origin_calls;
  return options;
}

// Scans once from left to right. For "a$K1-b" the name starts after the "$" and stops at "-", so
// the resolver is asked for "K1" and copying goes on with "-b". A resolved value is appended
// without being scanned, so a "$" inside it stays as it is.
Result<std::string> expand_references(std::string_view value, const EnvResolver& resolve) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    // The bounds test must come before the look at the next character, which does not exist for a
    // "$" at the end.
    if (value[i] != '$' || i + 1 >= value.size() || !starts_name(value[i + 1])) {
      out += value[i++];
      continue;
    }
    std::size_t end = i + 2;
    while (end < value.size() && continues_name(value[end])) ++end;
    auto resolved = resolve(value.substr(i + 1, end - i - 1));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    out += *resolved;
    i = end;
  }
  return out;
}

Result<std::map<std::string, ProxyConnectorEntry>> build_entries(const std::vector<config::ProxyConnectorCfg>& rows,
                                                                 const EnvResolver& resolve) {
  std::map<std::string, ProxyConnectorEntry> entries;
  for (const auto& row : rows) {
    ProxyConnectorEntry entry = entry_of(row);
    for (const auto& [name, value] : row.upstream_headers) {
      auto expanded = expand_references(value, resolve);
      if (!expanded) return std::unexpected(std::move(expanded.error()).context(fmt::format(kHeaderContext, row.id, name)));
      entry.headers.insert_or_assign(name, std::move(*expanded));
    }
    // A later row with the same id replaces the earlier entry whole, headers included, yet a
    // failed reference in the earlier row still ends the build.
    entries.insert_or_assign(row.id, std::move(entry));
  }
  return entries;
}

Result<std::shared_ptr<const ProxyRegistry>> build_client(const std::vector<config::ProxyConnectorCfg>& rows,
                                                          const EnvResolver& resolve,
                                                          const boost::asio::any_io_executor& executor,
                                                          const ClientLimits& limits) {
  // Entries come first, so a bad header reference is reported before any client is created.
  auto entries = build_entries(rows, resolve);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto client = net::HttpClient::create(executor, client_options(limits));
  if (!client) return std::unexpected(Error(client.error().text).context(std::string(kClientContext)));
  std::shared_ptr<net::BodyBudget> budget;
  if (limits.answer_budget_bytes > 0) budget = std::make_shared<net::BodyBudget>(limits.answer_budget_bytes);
  return std::make_shared<const ProxyRegistry>(ProxyRegistry{std::move(*entries), std::move(*client), std::move(budget)});
}

EnvResolver startup_resolver(config::EnvLookup env) {
  // The lookup is moved into the closure, so the resolver can outlive this call.
  return [env = std::move(env)](std::string_view name) -> Result<std::string> {
    if (auto value = env(name)) return *value;
    return fail(fmt::format(kUnsetReference, name));
  };
}

std::vector<std::string> connector_ids(const ProxyRegistry& registry) {
  std::vector<std::string> ids;
  ids.reserve(registry.connectors.size());
  for (const auto& [id, entry] : registry.connectors) ids.push_back(id);
  return ids;  // std::map keeps byte order
}

std::optional<std::string> resolve_env_ref(const std::optional<std::string>& value, const config::EnvLookup& env) {
  if (!value) return std::nullopt;
  // Once the text is a reference, the lookup's answer is final: an unset variable gives absent,
  // not the "$NAME" text.
  if (auto name = config::reference_name(*value)) return env(*name);
  return value;
}

}  // namespace zelm::pipeline::proxy

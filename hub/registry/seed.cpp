/*
 * Turns the hub's configuration into backend, connector and tier rows and brings the store in line
 * with them. configured_rows builds the rows in memory without touching the store;
 * sync_from_config matches them by id or name with the stored ones. The `source` member decides
 * who owns a row: "admin" rows are left alone, while "toml" rows are rewritten when they differ
 * and removed when the configuration no longer yields them. Reads come first, then removals, then
 * one batch of writes that also carries the seed marker.
 */
#include "hub/registry/seed.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log/log.h"

namespace zelm::registry::seed {
namespace {

constexpr std::string_view kSeedBy = "seed";
constexpr std::string_view kLogTarget = "zelm_hub::registry";

// Compares ranges directly, so the answer does not depend on the C locale and a byte outside ASCII
// is false.
bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A port stays part of the host, which classify_host needs for its ":11434" test.
std::string host_of(std::string_view origin) {
  auto scheme = origin.find("://");
  return std::string(scheme == std::string_view::npos ? origin : origin.substr(scheme + 3));
}

// Known kinds are named after the kind, whatever the host. A generic "localhost:8080" becomes
// "localhost-8080". Different hosts can end up with the same name, "a.b" and "a-b" for instance,
// so the caller still has to make it unique.
std::string base_name(BackendKind kind, std::string_view host) {
  if (kind != BackendKind::Generic) return std::string(kind_name(kind));
  std::string out(host);
  for (char& c : out) {
    if (!ascii_alnum(c)) c = '-';
  }
  return out;
}

Backend seed_backend(std::string id, BackendKind kind, std::string base_url, AuthScheme auth, TextMap extra,
                     std::uint64_t now) {
  Backend b;
  b.id = std::move(id);
  b.kind = kind;
  b.base_url = std::move(base_url);
  b.auth = std::move(auth);
  b.extra_headers = std::move(extra);
  b.enabled = true;
  // A placeholder: sync_from_config sets 1 for a new row or the stored version plus one before it
  // encodes the row.
  b.version = 0;
  b.created_by = std::string(kSeedBy);
  b.created_at = now;
  b.source = std::string(kSourceToml);
  return b;
}

// Keeps the configuration's order. Since same_connector compares the list as it stands, reordering
// the aliases counts as a change of the connector.
std::vector<std::string> aliases_for(std::string_view id, const std::vector<config::ModelAliasCfg>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    if (m.connector == id) out.push_back(m.name);
  }
  return out;
}

Connector seed_connector(std::string id, std::string backend_id, std::uint64_t now) {
  Connector c;
  c.id = std::move(id);
  c.backend_id = std::move(backend_id);
  c.enabled = true;
  c.created_by = std::string(kSeedBy);
  c.created_at = now;
  c.updated_at = now;
  c.source = std::string(kSourceToml);
  return c;
}

std::uint64_t now_ms(const time::Clock& clock) {
  std::int64_t ms = clock.wall_ms();
  // A clock set before 1970 gives 0; a plain cast would wrap to a huge timestamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Equal but for version and the timestamps.
bool same_connector(Connector a, Connector b) {
  a.version = b.version;
  a.created_at = b.created_at;
  a.updated_at = b.updated_at;
  return a == b;
}

}  // namespace

std::pair<std::string, std::string> url_host(std::string_view url) {
  std::size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  std::size_t cut = url.find_first_of("/?", start);
  if (cut == std::string_view::npos) return {std::string(url), ""};
  return {std::string(url.substr(0, cut)), std::string(url.substr(cut))};
}

// Accepts only a text that is a reference as a whole: "$API_KEY" gives "API_KEY", while "$",
// "$1X", "${X}" and "a$X" give nothing. The size check comes first so that name[0] exists.
std::optional<std::string> env_reference(std::string_view text) {
  if (text.size() < 2 || text[0] != '$') return std::nullopt;
  std::string_view name = text.substr(1);
  if (name[0] >= '0' && name[0] <= '9') return std::nullopt;
  for (char c : name) {
    if (!ascii_alnum(c) && c != '_') return std::nullopt;
  }
  return std::string(name);
}

// Picks at most one header as the credential, the first in key order that qualifies, and returns
// the others unchanged. With "Authorization: Bearer $T" and "x-api-key: $K" the result is
// BearerAuth with "T", and "x-api-key" stays among the plain headers with the text "$K".
std::pair<AuthScheme, TextMap> headers_from_config(const config::StringMap& headers) {
  AuthScheme auth = NoAuth{};
  bool found = false;
  TextMap rest;
  for (const auto& [name, value] : headers) {  // ascending byte order
    if (!found) {
      std::string lower = name;
      // The parameter is unsigned char because tolower is undefined for negative values, which a
      // plain char may hold.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "authorization" && value.starts_with("Bearer ")) {
        // Skips the seven bytes of "Bearer ". A literal token is no reference, so that header
        // stays with the others.
        if (auto ref = env_reference(std::string_view(value).substr(7))) {
          auth = BearerAuth{*ref};
          found = true;
          continue;
        }
      }
      // An Authorization header is a credential only in its bearer form.
      if (lower != "authorization") {
        if (auto ref = env_reference(value)) {
          // Keeps the header name as configured; the lower-case copy serves the comparison alone.
          auth = ApiKeyHeader{name, *ref};
          found = true;
          continue;
        }
      }
    }
    rest.emplace(name, value);
  }
  return {std::move(auth), std::move(rest)};
}

// Looks for each needle anywhere in the lower-cased host and takes the first hit, so the table
// order decides: "api.openai.com:11434" is OpenAi and "localhost:11434" is Ollama.
BackendKind classify_host(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Test {
    std::string_view needle;
    BackendKind kind;
  };
  static constexpr Test kTests[] = {
      {".cognitiveservices.azure.com", BackendKind::Foundry},
      {".openai.azure.com", BackendKind::Foundry},
      {".services.ai.azure.com", BackendKind::Foundry},
      {"api.anthropic.com", BackendKind::Anthropic},
      {"api.openai.com", BackendKind::OpenAi},
      {"api.moonshot.", BackendKind::Moonshot},
      {"openrouter.ai", BackendKind::OpenRouter},
      {"bedrock", BackendKind::Bedrock},
      {":11434", BackendKind::Ollama},
  };
  for (const Test& t : kTests) {
    if (lower.find(t.needle) != std::string::npos) return t.kind;
  }
  return BackendKind::Generic;
}

// Backends and connectors of the proxy section come first, then those of the plug-ins, then one
// tier per principal. Versions are still 0, and `now` fills the creation and update times.
ConfiguredRows configured_rows(const SeedInput& input, std::uint64_t now) {
  ConfiguredRows out;
  // [[proxy_connectors]]: one backend per (origin, auth), shared.
  for (const auto& entry : input.proxy_connectors) {
    auto [origin, rest] = url_host(entry.upstream_url);
    auto [auth, headers] = headers_from_config(entry.upstream_headers);
    std::string host = host_of(origin);
    BackendKind kind = classify_host(host);
    // Points into out.backends, so it is used only before the next push_back, which may move the
    // elements.
    const Backend* shared = nullptr;
    for (const auto& b : out.backends) {
      // The plain headers take no part in the match. They go to the connector, and the backend
      // gets an empty map, so two entries that differ only in those headers share one backend.
      if (b.base_url == origin && b.auth == auth) shared = &b;
      if (shared) break;
    }
    std::string backend_id;
    if (shared) {
      backend_id = shared->id;
    } else {
      std::string base = base_name(kind, host);
      std::string id = base;
      // The first repeat of a name is its second backend: "-2".
      for (int counter = 2;; ++counter) {
        bool taken = std::any_of(out.backends.begin(), out.backends.end(), [&](const Backend& b) { return b.id == id; });
        if (!taken) break;
        id = fmt::format("{}-{}", base, counter);
      }
      backend_id = id;
      out.backends.push_back(seed_backend(std::move(id), kind, origin, auth, {}, now));
    }
    Connector c = seed_connector(entry.id, std::move(backend_id), now);
    c.model = entry.model.value_or(entry.id);
    c.wire = entry.wire_format == config::ConnectorWireFormat::OpenAi ? std::string(kWireOpenAiChat)
                                                                      : std::string(kWireAnthropic);
    c.stream = entry.stream_response;
    c.display_name = entry.display_name;
    c.input = entry.input;
    c.output = entry.output;
    c.provider = entry.provider;
    c.modalities = entry.modalities.value_or(std::vector<std::string>{});
    c.aliases = aliases_for(entry.id, input.models);
    // Set even when the URL has no path, so the row then holds an empty text and not null.
    c.upstream_path = rest;
    c.headers = std::move(headers);
    out.connectors.push_back(std::move(c));
  }
  // The connectors of WebAssembly plug-ins, by name; a later entry of a
  // section wins.
  std::map<std::string, const config::ConnectorAuthCfg*> auth_of;
  std::map<std::string, const config::ConnectorEnvCfg*> env_of;
  // The union of both sections: a name found in just one of them still gets a backend and a
  // connector.
  std::set<std::string> names;
  for (const auto& a : input.connector_auth) {
    auth_of[a.connector] = &a;
    names.insert(a.connector);
  }
  for (const auto& e : input.connector_env) {
    env_of[e.connector] = &e;
    names.insert(e.connector);
  }
  for (const auto& name : names) {
    TextMap env;
    if (auto it = env_of.find(name); it != env_of.end()) env = TextMap(it->second->env.begin(), it->second->env.end());
    std::string base_url;
    // Goes through the variables in byte order of their names, and the first value that is an http
    // or https URL supplies the origin.
    for (const auto& [k, v] : env) {
      if (v.starts_with("http://") || v.starts_with("https://")) {
        base_url = url_host(v).first;
        break;
      }
    }
    AuthScheme auth = NoAuth{};
    TextMap extra;
    if (auto it = auth_of.find(name); it != auth_of.end()) {
      const config::ConnectorAuthCfg& a = *it->second;
      switch (a.provider) {
        case config::ConnectorAuthProvider::AwsSigv4: auth = SigV4Auth{a.region, a.service}; break;
        case config::ConnectorAuthProvider::Bearer:
          // A token that is absent or not a reference leaves NoAuth in place, so its literal text
          // does not reach the row.
          if (auto ref = a.token ? env_reference(*a.token) : std::nullopt) auth = BearerAuth{*ref};
          break;
        case config::ConnectorAuthProvider::StaticHeaders: std::tie(auth, extra) = headers_from_config(a.headers); break;
        case config::ConnectorAuthProvider::None: break;
      }
    }
    // SigV4 makes the backend Bedrock whatever its URL. This is settled before the next statement,
    // which moves auth away.
    BackendKind kind = std::holds_alternative<SigV4Auth>(auth) ? BackendKind::Bedrock
                       : base_url.empty()                     ? BackendKind::Generic
                                                              : classify_host(host_of(base_url));
    out.backends.push_back(seed_backend("wasm-" + name, kind, base_url, std::move(auth), std::move(extra), now));
    Connector c = seed_connector(name, "wasm-" + name, now);
    c.model = name;
    c.wire = std::string(kWireWasm);
    c.aliases = aliases_for(name, input.models);
    c.env = std::move(env);
    out.connectors.push_back(std::move(c));
  }
  for (const auto& [key, grants] : input.principals) {
    Tier t;
    t.name = key;
    // The set sorts and drops repeats: grants b, a, b become a, b. A reordered list therefore
    // compares equal to the stored tier and causes no write.
    std::set<std::string> sorted(grants.begin(), grants.end());
    t.connectors.assign(sorted.begin(), sorted.end());
    t.source = std::string(kSourceToml);
    out.tiers.push_back(std::move(t));
  }
  return out;
}

// Everything is read and decoded before the first change, so an unreadable row or marker ends the
// run with the store as it was.
RegistryResult<SyncReport> sync_from_config(RegistryStore& store, const SeedInput& input, const time::Clock& clock) {
  SyncReport report;
  ConfiguredRows configured = configured_rows(input, now_ms(clock));
  auto stored_backends = store.list_backends();
  if (!stored_backends) return std::unexpected(std::move(stored_backends.error()));
  auto stored_connectors = store.list_connectors();
  if (!stored_connectors) return std::unexpected(std::move(stored_connectors.error()));
  auto stored_tiers = store.list_tiers();
  if (!stored_tiers) return std::unexpected(std::move(stored_tiers.error()));
  auto marker_bytes = store.kv()->get(kMetaNs, kSeededKey);
  if (!marker_bytes) return std::unexpected(RegistryError::store(marker_bytes.error().error()));
  std::optional<SeedMarker> marker;
  // Two layers: the outer result tells whether the read worked, the inner optional whether a
  // marker exists. No marker means a first import.
  if (*marker_bytes) {
    auto decoded = decode_seed_marker(**marker_bytes);
    if (!decoded) return std::unexpected(RegistryError::store(std::move(decoded.error())));
    marker = *decoded;
  }
  const std::uint64_t fresh = now_ms(clock);
  std::vector<RegistryStore::RowWrite> writes;

  // Each id is recorded before any `continue`, so an unchanged or admin-held row still counts as
  // configured when stale rows are sought.
  std::set<std::string> configured_backends, configured_connectors, configured_tiers;
  for (auto& b : configured.backends) {
    configured_backends.insert(b.id);
    auto it = stored_backends->find(b.id);
    if (it != stored_backends->end()) {
      const Backend& s = it->second;
      if (s.source == kSourceAdmin) {
        ++report.kept_admin;
        continue;
      }
      // Compares only what the configuration determines. created_at would differ on nearly every
      // run, and last_probe is not known to the configuration.
      if (s.kind == b.kind && s.base_url == b.base_url && s.auth == b.auth && s.enabled == b.enabled &&
          s.extra_headers == b.extra_headers) {
        continue;
      }
      // A changed row moves on from its stored state: version 4 becomes 5, while the creation time
      // and the last probe are carried over.
      b.version = s.version + 1;
      b.created_at = s.created_at;
      b.last_probe = s.last_probe;
    } else {
      b.version = 1;
    }
    writes.push_back({std::string(kBackendsNs), b.id, encode_backend_row(b)});
  }
  for (auto& c : configured.connectors) {
    configured_connectors.insert(c.id);
    auto it = stored_connectors->find(c.id);
    if (it != stored_connectors->end()) {
      const Connector& s = it->second;
      if (s.source == kSourceAdmin) {
        ++report.kept_admin;
        continue;
      }
      // `c` still has version 0 and new timestamps here, which is why same_connector sets those
      // members aside.
      if (same_connector(c, s)) continue;
      c.version = s.version + 1;
      c.created_at = s.created_at;
      c.updated_at = fresh;
    } else {
      c.version = 1;
    }
    writes.push_back({std::string(kConnectorsNs), c.id, encode_connector_row(c)});
  }
  for (auto& t : configured.tiers) {
    configured_tiers.insert(t.name);
    auto it = stored_tiers->find(t.name);
    if (it != stored_tiers->end()) {
      const Tier& s = it->second;
      if (s.source == kSourceAdmin) {
        ++report.kept_admin;
        continue;
      }
      if (s.connectors == t.connectors) continue;
      t.version = s.version + 1;
    } else {
      t.version = 1;
    }
    writes.push_back({std::string(kTiersNs), t.name, encode_tier_row(t)});
  }
  // Taken before the marker is appended, so the report counts only backends, connectors and tiers.
  report.written = writes.size();

  // Stale "toml" rows, backends first; a backend a remaining connector still
  // names stays.
  std::vector<std::pair<std::string_view, std::string>> removals;
  // True for admin connectors and for those still configured, which are the ones the removal below
  // leaves in the store.
  auto stays = [&](const std::string& id, const Connector& c) {
    return !(c.source == kSourceToml && !configured_connectors.contains(id));
  };
  for (const auto& [id, b] : *stored_backends) {
    if (b.source != kSourceToml || configured_backends.contains(id)) continue;
    std::vector<std::string> users;
    for (const auto& [cid, c] : *stored_connectors) {
      // Uses the backend_id as stored, before this run's writes.
      if (c.backend_id == id && stays(cid, c)) users.push_back(cid);
    }
    if (!users.empty()) {
      log::warn(kLogTarget, kKeptBackendWarning, {{"backend", id}, {"connectors", fmt::format("{}", fmt::join(users, ", "))}});
      continue;
    }
    removals.emplace_back(kBackendsNs, id);
  }
  for (const auto& [id, c] : *stored_connectors) {
    if (c.source == kSourceToml && !configured_connectors.contains(id)) removals.emplace_back(kConnectorsNs, id);
  }
  for (const auto& [name, t] : *stored_tiers) {
    if (t.source == kSourceToml && !configured_tiers.contains(name)) removals.emplace_back(kTiersNs, name);
  }
  // A failed removal returns here, before the batch is written, so the marker does not record that
  // run.
  for (const auto& [ns, key] : removals) {
    auto removed = store.remove_row(ns, key);
    if (!removed) return std::unexpected(std::move(removed.error()));
    ++report.deleted;
  }

  // Keeps the time of the first import and counts on: a marker of 100, 200, 3 becomes 100, 500, 4
  // at time 500.
  SeedMarker next{.first_import_ms = marker ? marker->first_import_ms : fresh,
                  .last_sync_ms = fresh,
                  .syncs = marker ? marker->syncs + 1 : 1};
  report.imported = !marker.has_value();
  // Added even when no row changed, so last_sync_ms and syncs also move on a run that found
  // nothing to do.
  writes.push_back({std::string(kMetaNs), std::string(kSeededKey), encode_seed_marker(next)});
  if (auto done = store.write_rows(writes); !done) return std::unexpected(std::move(done.error()));
  return report;
}

}  // namespace zelm::registry::seed

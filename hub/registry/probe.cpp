/*
 * Runs a backend check as one straight coroutine: resolve the credentials, build the headers, ask
 * for the model listing, then try the completion dialects in turn. Each HTTP exchange goes through
 * call(), which bounds time and size and returns either an answer or a client error. The outcome
 * gathers in a single Probe, and each exit of probe_backend passes through its local finish(),
 * which sets the latency and wipes the resolved secrets. Status notes collected on the way become
 * the summary when no dialect accepts the request outright.
 */
#include "hub/registry/probe.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto/bytes.h"
#include "base/json/json.h"
#include "hub/registry/auth.h"

namespace zelm::registry::probe {
namespace {

namespace asio = boost::asio;

// What differs between dialects in an attempt; `token_member` is the name of the body member that
// carries the output token limit.
struct Dialect {
  std::string_view id;
  std::string_view path;
  std::string_view token_member;
  std::vector<std::pair<std::string, std::string>> fixed_headers;
};

// The order is the order of the attempts, and a 2xx answer ends the probe, so a backend that
// speaks both is recorded as the first one. The list is built once, on first use, and stays valid
// for the whole run.
const std::vector<Dialect>& dialects() {
  static const std::vector<Dialect> kDialects = {
      {kWireOpenAiChat, "/v1/chat/completions", "max_completion_tokens", {}},
      {kWireAnthropic, "/v1/messages", "max_tokens", {{"anthropic-version", "2023-06-01"}}},
  };
  return kDialects;
}

struct Answer {
  unsigned status = 0;
  std::string body;
  bool cut = false;  // the body was longer than the bound
};

// One call; reads at most `max_body` bytes of the answer.
asio::awaitable<net::ClientResult<Answer>> call(const net::HttpClient& http, net::ClientRequest request,
                                                std::uint64_t max_body) {
  // Set here so that the listing and the attempts share the same limits, whatever the request held
  // before.
  request.timeout = kCallTimeout;
  request.environment_proxy = false;
  auto opened = co_await http.open(std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Answer answer;
  answer.status = opened->status;
  // Reading goes on while the size is at most the bound, so a body of exactly `max_body` bytes is
  // read to its end and is not marked as cut. Only a byte beyond the bound leads to the trim
  // below. Memory can exceed the bound by the last piece for a moment.
  while (answer.body.size() <= max_body) {
    auto piece = co_await opened->body.next();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // An empty optional marks the end of the body, as opposed to an error.
    if (!*piece) break;
    answer.body += **piece;
  }
  if (answer.body.size() > max_body) {
    answer.body.resize(max_body);
    answer.cut = true;
  }
  co_return answer;
}

// Makes a refusal fit on one line of the summary: runs of whitespace become one space and the
// result stops at 80 bytes. "bad   model\nname" becomes "bad model name"; an empty body gives an
// empty string.
std::string excerpt(std::string_view body) {
  std::istringstream words{std::string(body)};
  std::string word, joined;
  while (words >> word) {
    if (!joined.empty()) joined += ' ';
    joined += word;
    if (joined.size() >= 80) break;
  }
  if (joined.size() > 80) joined.resize(80);
  return joined;
}

std::uint64_t elapsed_ms(const time::Clock& clock, time::MonotonicTime start) {
  auto now = clock.monotonic_now();
  // A negative difference would turn into a huge number in the unsigned cast.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The restriction concerns environment variables only; a reference to another secret backend
// passes even if its name matches.
bool hub_internal_env(const secrets::SecretRef& ref, const std::set<std::string, std::less<>>& extra) {
  return ref.scheme == secrets::SecretBackendKind::Env && auth::hub_internal_variable(ref.name, extra);
}

}  // namespace

std::string error_text(const net::ClientError& error, std::chrono::milliseconds timeout) {
  if (error.code == net::ClientErrorCode::Timeout) return fmt::format("timeout after {}ms", timeout.count());
  // TLS failures share the text of failed connections, so the two can't be told apart in a stored
  // probe.
  if (error.code == net::ClientErrorCode::Connect || error.code == net::ClientErrorCode::Tls) {
    return "connection refused";
  }
  return error.text;
}

asio::awaitable<Probe> probe_backend(const Backend& backend, const net::HttpClient& http,
                                     const secrets::Secrets& secrets,
                                     const std::set<std::string, std::less<>>& internal_extra,
                                     const time::Clock& clock) {
  Probe probe;
  const time::MonotonicTime start = clock.monotonic_now();
  std::int64_t wall = clock.wall_ms();
  probe.at_ms = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
  std::map<std::string, std::string> values;
  // Use this for every co_return: it captures by reference, so it sees the models and secrets
  // gathered so far. An empty `error` leaves the Probe's error unset.
  auto finish = [&](std::optional<std::string> error) {
    if (error) probe.error = std::move(error);
    probe.latency_ms = elapsed_ms(clock, start);
    for (auto& [name, value] : values) crypto::secure_wipe(value);
    return probe;
  };

  // An OAuth2 token must first be fetched and a SigV4 signature depends on the request, so neither
  // can be written as fixed headers. The probe ends before any secret is resolved or any call is
  // made.
  if (std::holds_alternative<OAuth2ClientCredentials>(backend.auth) || std::holds_alternative<SigV4Auth>(backend.auth)) {
    co_return finish("auth scheme has no static header form (probe unsupported)");
  }
  for (auto& element : auth::secret_refs(backend.auth)) {
    // A string in place of a reference is already the message of a failure.
    if (const auto* message = std::get_if<std::string>(&element)) co_return finish(*message);
    const auto& ref = std::get<secrets::SecretRef>(element);
    // This check must come before resolve(), so that the value of a hub-internal variable is never
    // read for an admin row. The error is the not-found one and does not say that the name is
    // reserved.
    if (backend.source == kSourceAdmin && hub_internal_env(ref, internal_extra)) {
      co_return finish(fmt::format("secret_ref {}: {}", ref.text(), secrets::SecretError::not_found(ref.text()).message()));
    }
    auto value = co_await secrets.resolve(ref);
    if (!value) co_return finish(fmt::format("secret_ref {}: {}", ref.text(), value.error().message()));
    // The map keeps its own copy until finish() wipes it, so the resolved original can be wiped at
    // once.
    values[auth::secret_env_name(ref)] = *value;
    crypto::secure_wipe(*value);
  }
  auto headers = auth::expand_header_secrets(auth::static_auth_headers(backend.auth), values);
  if (!headers) co_return finish(headers.error().message());

  std::string base = backend.base_url;
  while (base.ends_with('/')) base.pop_back();
  const bool foundry = backend.kind == BackendKind::Foundry;

  net::ClientRequest listing;
  listing.method = "GET";
  listing.url = base + (foundry ? "/openai/models?api-version=2024-10-21" : "/v1/models");
  for (const auto& [name, value] : *headers) listing.headers.add(name, value);
  auto listed = co_await call(http, std::move(listing), kMaxListingBytes);
  if (!listed) co_return finish(error_text(listed.error(), kCallTimeout));
  // Tested before the kind is looked at, so rejected credentials also fail a foundry backend.
  if (listed->status == 401 || listed->status == 403) co_return finish(fmt::format("unauthorized ({})", listed->status));
  std::string note;
  if (listed->status >= 200 && listed->status <= 299) {
    // The set sorts the ids and drops duplicates. A cut or malformed listing, or one without
    // string ids, leaves it empty, and the note then reads "200 without ids" and not "ok".
    std::set<std::string> ids;
    if (!listed->cut) {
      if (auto doc = json::parse(listed->body); doc && doc->is_object()) {
        if (const json::Array* data = (*doc)["data"].if_array()) {
          for (const auto& item : *data) {
            if (const std::string* id = item["id"].if_string(); id && item.is_object()) ids.insert(*id);
          }
        }
      }
    }
    probe.models.assign(ids.begin(), ids.end());
    note = probe.models.empty() ? fmt::format("{} without ids", listed->status) : "ok";
  } else {
    note = std::to_string(listed->status);
  }

  if (foundry) {
    // A resource speaks the chat dialect whatever its listing answered: its
    // deployments may be served while the listing is refused or absent.
    probe.wire_detected = std::string(kWireOpenAiChat);
    probe.ok = true;
    co_return finish(std::nullopt);
  }

  // The first id in sorted order, or a placeholder name when the listing gave none; a refusal of
  // the unknown model still shows that the path exists.
  const std::string model = probe.models.empty() ? "probe" : probe.models.front();
  std::vector<std::string> notes;
  std::vector<std::string_view> answering;
  for (const Dialect& d : dialects()) {
    json::Object message;
    message.emplace_back("content", json::Value("hi"));
    message.emplace_back("role", json::Value("user"));
    json::Object body;
    body.emplace_back(std::string(d.token_member), json::Value(16));
    json::Array messages;
    messages.emplace_back(std::move(message));
    body.emplace_back("messages", json::Value(std::move(messages)));
    body.emplace_back("model", json::Value(model));
    net::ClientRequest attempt;
    attempt.method = "POST";
    attempt.url = base + std::string(d.path);
    for (const auto& [name, value] : *headers) attempt.headers.add(name, value);
    for (const auto& [name, value] : d.fixed_headers) attempt.headers.add(name, value);
    attempt.headers.add("Content-Type", "application/json");
    attempt.body = json::to_string(json::Value(std::move(body)), {.sort_keys = true});
    auto answer = co_await call(http, std::move(attempt), kMaxRefusalBytes);
    if (!answer) co_return finish(error_text(answer.error(), kCallTimeout));
    if (answer->status >= 200 && answer->status <= 299) {
      probe.wire_detected = std::string(d.id);
      probe.ok = true;
      co_return finish(std::nullopt);
    }
    if (answer->status == 401 || answer->status == 403) co_return finish(fmt::format("unauthorized ({})", answer->status));
    // Drops the leading "/v1/", so "/v1/messages" is noted as "messages". A path in dialects()
    // therefore needs at least four characters, or substr() throws.
    notes.push_back(fmt::format("{}: {} {}", d.path.substr(4), answer->status, excerpt(answer->body)));
    // A 4xx such as 400 or 422 suggests that the path exists and only the request was refused.
    // 404, 405 and 410 say the opposite, and redirects and 5xx prove nothing; 401 and 403 have
    // already returned.
    if (answer->status >= 400 && answer->status <= 499 && answer->status != 404 && answer->status != 405 &&
        answer->status != 410) {
      answering.push_back(d.id);
    }
  }
  std::string summary = fmt::format("models: {}, {}", note, fmt::join(notes, ", "));
  // A single refusing path counts only if the listing gave ids. The Probe is then ok and still
  // carries the summary as its error, so `error` being set does not by itself mean failure.
  if (answering.size() == 1 && note == "ok") {
    probe.wire_detected = std::string(answering.front());
    probe.ok = true;
    co_return finish(std::move(summary));
  }
  // The 2 is the number of entries in dialects(); a new dialect needs this condition looked at
  // again.
  if (answering.size() == 2) {
    co_return finish(fmt::format("{} completion paths answered alike; no dialect singled out ({})", answering.size(), summary));
  }
  co_return finish(fmt::format("no known dialect answered ({})", summary));
}

}  // namespace zelm::registry::probe

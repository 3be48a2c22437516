#include "hub/mcp/upstreams.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.h"
#include "net/runtime/event.h"
#include "hub/upstream/proxy.h"
#include "hub/upstream/proxy_call.h"

namespace zelm::mcp {
namespace {

namespace asio = boost::asio;
namespace egress = pipeline::egress;

constexpr std::string_view kAccept = "application/json, text/event-stream";
constexpr std::string_view kSessionHeader = "mcp-session-id";
constexpr std::string_view kVersionHeader = "mcp-protocol-version";
constexpr std::string_view kClientVersion = "2025-06-18";

bool is_rewritten_loopback(std::string_view host) {
  if (host.size() > 15 || host == "127.0.0.1" || !host.starts_with("127.")) return false;
  int dots = 0;
  int digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9' && ++digits <= 3) {
      continue;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

json::Value object_schema() {
  json::Object o;
  o.emplace_back("type", "object");
  return json::Value(std::move(o));
}

// The upstream's schema as it sent it, whatever its shape (null included);
// only a tool without one gets {"type":"object"}.
json::Value listed_schema(const json::Value* schema) { return schema != nullptr ? *schema : object_schema(); }

std::string request_text(std::string_view method, json::Value params, bool notification) {
  json::Object o;
  o.emplace_back("jsonrpc", "2.0");
  if (!notification) o.emplace_back("id", 1);
  o.emplace_back("method", method);
  o.emplace_back("params", std::move(params));
  return json::to_string(json::Value(std::move(o)));
}

struct Session {
  std::string id;
  std::string version;
};

// The answer to id 1 in an event stream's text so far, once one is whole.
std::optional<json::Value> answer_in_events(std::string& buffer, bool at_end) {
  for (;;) {
    std::size_t end = buffer.find("\n\n");
    std::size_t skip = 2;
    if (std::size_t crlf = buffer.find("\r\n\r\n"); crlf != std::string::npos && crlf < end) {
      end = crlf;
      skip = 4;
    }
    if (end == std::string::npos) {
      if (!at_end || buffer.empty()) return std::nullopt;
      end = buffer.size();
      skip = 0;
    }
    std::string event = buffer.substr(0, end);
    buffer.erase(0, end + skip);
    std::string data;
    std::size_t pos = 0;
    while (pos <= event.size()) {
      std::size_t nl = event.find('\n', pos);
      std::string_view line(event.data() + pos, (nl == std::string::npos ? event.size() : nl) - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += line;
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    if (auto value = json::parse(data); value && value->is_object()) {
      const json::Value* id = value->find("id");
      if (id != nullptr && id->as_u64() == 1u && (value->find("result") != nullptr || value->find("error") != nullptr)) {
        return std::move(*value);
      }
    }
    if (skip == 0) return std::nullopt;
  }
}

struct Sent {
  unsigned status = 0;
  std::optional<std::string> session;
  std::expected<json::Value, ExchangeError> message;
};

// The bounds of one exchange, shared by its requests.
struct Bounds {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t answer_cap = 0;
};

asio::awaitable<Sent> send_once(const net::HttpClient& client, const egress::EgressState& egress_state,
                                const config::McpUpstreamCfg& upstream, const egress::Target& target, std::string body,
                                const std::optional<Session>& session, const Bounds& bounds) {
  Sent sent;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bounds.deadline -
                                                                          std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    sent.message = std::unexpected(ExchangeError{false, "timed out", false});
    co_return sent;
  }
  net::ClientRequest request;
  request.method = "POST";
  egress::prepare(egress_state, target, request);
  request.url = normalise_upstream_url(target);
  request.headers.add("content-type", "application/json");
  request.headers.add("accept", std::string(kAccept));
  if (upstream.auth == config::McpUpstreamAuth::Bearer) {
    if (auto token = pipeline::proxy::resolve_env_ref(upstream.token)) request.headers.add("authorization", "Bearer " + *token);
  }
  if (session) {
    request.headers.add(std::string(kSessionHeader), session->id);
    request.headers.add(std::string(kVersionHeader), session->version);
  }
  request.body = std::move(body);
  request.timeout = left;
  request.max_body_bytes = bounds.answer_cap;
  auto opened = co_await client.open(std::move(request));
  if (!opened) {
    sent.message = std::unexpected(ExchangeError{false, opened.error().text, opened.error().code == net::ClientErrorCode::TooLarge});
    co_return sent;
  }
  sent.status = opened->status;
  if (auto id = opened->headers.get(kSessionHeader)) sent.session = std::string(*id);
  auto type = opened->headers.get("content-type");
  const bool events = type && net::iequals(type->substr(0, type->find(';')), "text/event-stream");
  std::string buffer;
  for (;;) {
    auto piece = co_await opened->body.next();
    if (!piece) {
      bool too_large = piece.error().code == net::ClientErrorCode::TooLarge;
      sent.message = std::unexpected(ExchangeError{too_large, piece.error().text, too_large});
      co_return sent;
    }
    if (!*piece) break;
    buffer += **piece;
    if (events) {
      if (auto answer = answer_in_events(buffer, false)) {
        sent.message = std::move(*answer);
        co_return sent;
      }
    }
  }
  if (events) {
    if (auto answer = answer_in_events(buffer, true)) {
      sent.message = std::move(*answer);
    } else {
      sent.message = std::unexpected(ExchangeError{true, "the event stream ended without the answer", false});
    }
    co_return sent;
  }
  auto parsed = json::parse(buffer);
  if (!parsed) {
    sent.message = std::unexpected(ExchangeError{true, parsed.error().message(), false});
  } else {
    sent.message = std::move(*parsed);
  }
  co_return sent;
}

asio::awaitable<std::optional<Session>> open_session(const net::HttpClient& client,
                                                     const egress::EgressState& egress_state,
                                                     const config::McpUpstreamCfg& upstream,
                                                     const egress::Target& target, const Bounds& bounds) {
  json::Object info;
  info.emplace_back("name", "zelm");
  info.emplace_back("version", "1");
  json::Object params;
  params.emplace_back("protocolVersion", kClientVersion);
  params.emplace_back("capabilities", json::Value::object());
  params.emplace_back("clientInfo", json::Value(std::move(info)));
  Sent init = co_await send_once(client, egress_state, upstream, target,
                                 request_text("initialize", json::Value(std::move(params)), false), std::nullopt,
                                 bounds);
  if (!init.message || !init.session) co_return std::nullopt;
  Session session{*init.session, std::string(kClientVersion)};
  if (const json::Value* result = init.message->find("result")) {
    if (const json::Value* v = result->find("protocolVersion"); v != nullptr && v->is_string()) session.version = v->as_string();
  }
  (void)co_await send_once(client, egress_state, upstream, target,
                           request_text("notifications/initialized", json::Value::object(), true), session, bounds);
  co_return session;
}

}  // namespace

std::expected<egress::Target, egress::TargetError> upstream_target(const config::McpUpstreamCfg& upstream) {
  return egress::parse_target(upstream.url);
}

std::string normalise_upstream_url(const egress::Target& target) {
  if (!is_rewritten_loopback(target.host)) return target.url;
  log::warn(kLogTarget,
            fmt::format("mcp federation: upstream host {} is not a routable loopback (sidecars bind 127.0.0.1; on macOS "
                        "only 127.0.0.1 is a loopback) \u2014 dialing 127.0.0.1 instead; fix the upstream url in your config",
                        target.host));
  std::string url = target.url;
  if (std::size_t at = url.find(target.host); at != std::string::npos) url.replace(at, target.host.size(), "127.0.0.1");
  return url;
}

const config::McpUpstreamCfg* find_upstream(const std::vector<config::McpUpstreamCfg>& list, std::string_view id) {
  for (const auto& entry : list) {
    if (entry.enabled && entry.id == id) return &entry;
  }
  return nullptr;
}

std::uint64_t request_limit(const std::vector<config::McpUpstreamCfg>& list, std::uint64_t base) {
  std::uint64_t limit = base;
  for (const auto& entry : list) {
    if (entry.enabled && entry.max_body_bytes) limit = std::max(limit, *entry.max_body_bytes);
  }
  return limit;
}

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

std::string shown_tool_name(std::string_view name) {
  if (valid_tool_name(name)) return std::string(name);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::vector<McpTool> upstream_tool_entries(std::string_view id, const json::Array& tools, std::uint64_t max_tools) {
  std::vector<McpTool> out;
  std::uint64_t left_out = 0;
  for (const json::Value& tool : tools) {
    if (out.size() >= max_tools) {
      log::warn(kLogTarget, kToolListCut, {{"upstream", std::string(id)}, {"max_tools", max_tools}});
      break;
    }
    if (!tool.is_object()) continue;
    const json::Value* name = tool.find("name");
    if (name == nullptr || !name->is_string()) continue;
    if (!valid_tool_name(name->as_string())) {
      ++left_out;
      continue;
    }
    const json::Value* description = tool.find("description");
    out.push_back({std::string(id) + "." + name->as_string(),
                   description != nullptr && description->is_string() ? description->as_string() : std::string(),
                   listed_schema(tool.find("inputSchema"))});
  }
  if (left_out > 0) log::warn(kLogTarget, kToolNamesLeftOut, {{"upstream", std::string(id)}, {"count", left_out}});
  return out;
}

asio::awaitable<std::expected<json::Value, ExchangeError>> exchange(const net::HttpClient& client,
                                                                    const egress::EgressState& egress_state,
                                                                    const config::McpUpstreamCfg& upstream,
                                                                    const egress::Target& target,
                                                                    std::string_view method, json::Value params,
                                                                    std::optional<std::uint64_t> answer_cap) {
  // One time limit for the whole exchange: the session retry takes what
  // the first request left, not a fresh `timeout_ms` per request.
  const Bounds bounds{std::chrono::steady_clock::now() + std::chrono::milliseconds(upstream.timeout_ms),
                      answer_cap.value_or(std::max<std::uint64_t>(kUpstreamAnswerCap,
                                                                  upstream.max_body_bytes.value_or(0)))};
  std::string body = request_text(method, params, false);
  Sent first = co_await send_once(client, egress_state, upstream, target, body, std::nullopt, bounds);
  if (first.status != 400 && first.status != 404) co_return std::move(first.message);
  std::optional<Session> session = co_await open_session(client, egress_state, upstream, target, bounds);
  if (!session) co_return std::move(first.message);
  Sent again = co_await send_once(client, egress_state, upstream, target, std::move(body), session, bounds);
  co_return std::move(again.message);
}

namespace {

// The tools of one upstream, fetched once for every tools/list that asks
// while the fetch runs.
class ListFlights {
 public:
  struct Flight {
    runtime::OneShotEvent done;
    std::vector<McpTool> tools;  // written before `done` is set
  };

  // The flight of `key` and whether the caller is to fly it (a new one).
  std::pair<std::shared_ptr<Flight>, bool> join(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = flying_[key];
    if (slot) return {slot, false};
    slot = std::make_shared<Flight>();
    return {slot, true};
  }
  // Ends the flight of `key`: later lists fetch afresh.
  void land(const std::string& key, const std::shared_ptr<Flight>& flight) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = flying_.find(key); it != flying_.end() && it->second == flight) flying_.erase(it);
    }
    flight->done.set();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flying_;  // GUARDED_BY(mutex_)
};

ListFlights& list_flights() {
  static ListFlights flights;
  return flights;
}

asio::awaitable<std::vector<McpTool>> fetch_upstream_tools(const net::HttpClient& client,
                                                           const egress::EgressState& egress_state,
                                                           const config::McpUpstreamCfg& upstream,
                                                           const egress::Target& target) {
  auto answer = co_await exchange(client, egress_state, upstream, target, "tools/list", json::Value::object(),
                                  upstream.max_list_bytes);
  if (!answer) {
    if (answer.error().too_large) {
      log::warn(kLogTarget, kToolListTooLarge, {{"upstream", upstream.id}, {"max_list_bytes", upstream.max_list_bytes}});
    }
    co_return std::vector<McpTool>{};
  }
  const json::Value* result = answer->is_object() ? answer->find("result") : nullptr;
  const json::Value* tools = result != nullptr && result->is_object() ? result->find("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) co_return std::vector<McpTool>{};
  co_return upstream_tool_entries(upstream.id, tools->as_array(), upstream.max_tools);
}

}  // namespace

asio::awaitable<std::vector<McpTool>> list_upstream_tools(const net::HttpClient& client,
                                                          const egress::EgressState& egress_state,
                                                          const std::vector<config::McpUpstreamCfg>& list,
                                                          const Holds& holds) {
  std::vector<McpTool> out;
  for (const config::McpUpstreamCfg& upstream : list) {
    if (!upstream.enabled || !holds(upstream.acl.value_or(upstream.id))) continue;
    auto target = upstream_target(upstream);
    if (!target || !egress::host_allowed(egress_state, target->host)) continue;
    // Everything the fetch depends on: an edited entry never joins the
    // flight of its old form.
    const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", upstream.id, upstream.url,
                                        upstream.token.value_or(""), upstream.timeout_ms, upstream.max_tools,
                                        upstream.max_list_bytes);
    auto [flight, flies] = list_flights().join(key);
    if (flies) {
      // Lands however the fetch ends, a cancelled caller included, so no
      // waiter is left behind.
      struct Landing {
        const std::string& key;
        const std::shared_ptr<ListFlights::Flight>& flight;
        ~Landing() { list_flights().land(key, flight); }
      } landing{key, flight};
      flight->tools = co_await fetch_upstream_tools(client, egress_state, upstream, *target);
    } else if (!co_await flight->done.wait()) {
      continue;  // cancelled before the fetch landed: its list may be half written
    }
    for (const McpTool& tool : flight->tools) out.push_back(tool);
  }
  co_return out;
}

void log_upstreams(const std::vector<config::McpUpstreamCfg>& list) {
  for (const auto& upstream : list) {
    std::string url = pipeline::proxy::redact_url(upstream.url);
    log::info(kLogTarget, kUpstreamLoaded, {{"id", upstream.id}, {"url", url}, {"enabled", upstream.enabled}});
    if (auto target = upstream_target(upstream); !target) {
      log::warn(kLogTarget, kUpstreamUnusableUrl, {{"id", upstream.id}, {"url", url}, {"error", target.error().message()}});
    }
  }
}

}  // namespace zelm::mcp

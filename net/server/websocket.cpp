/*
 * Decides whether a request may become a WebSocket and builds the answer for either case. A
 * handler first calls the refusal check, sends what it returns, and otherwise answers with the 101
 * response that carries the task and its limits. Nothing here touches the connection: the upgrade
 * travels inside the Response to whoever sends it.
 */
#include "net/server/websocket.h"

namespace zelm::net {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

Response refusal(unsigned status, std::string_view text) {
  return make_response(status, kTextPlain, std::string(text));
}

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// True when some value of `name` lists `token` among its comma-separated
// elements.
bool lists_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.get_all(name)) {
    // The bound includes value.size() so that a last, empty element is visited too. For
    // "keep-alive, Upgrade" (19 characters) the comma is at 10, the second element runs from 11 to
    // 19 and matches once trimmed, and start = 20 would end the loop.
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t comma = std::min(value.find(',', start), value.size());
      if (iequals(trimmed(value.substr(start, comma - start)), token)) return true;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace

std::optional<Response> websocket_upgrade_refusal(const Request& request) {
  // Every HTTP/2 request is refused here, whatever its `upgradable` flag says; the method only
  // selects the status and text.
  if (request.version == HttpVersion::Http2) {
    if (request.method != "CONNECT") return refusal(405, kWsMethodNotConnect);
    return refusal(426, kWsNotUpgradable);
  }
  if (request.method != "GET") return refusal(405, kWsMethodNotGet);
  if (!lists_token(request.headers, "connection", "upgrade")) return refusal(400, kWsNoConnectionUpgrade);
  auto upgrade = request.headers.get("upgrade");
  // The whole trimmed value must match, unlike Connection, which is searched as a list.
  if (!upgrade || !iequals(trimmed(*upgrade), "websocket")) return refusal(400, kWsNoUpgradeWebsocket);
  // Only the presence of the key is checked, not its content.
  if (!request.headers.contains("sec-websocket-key")) return refusal(400, kWsNoKey);
  auto version = request.headers.get("sec-websocket-version");
  if (!version || trimmed(*version) != "13") return refusal(400, kWsBadVersion);
  // Comes last so that a malformed request learns what is wrong with it before being told that
  // this connection cannot upgrade.
  if (!request.upgradable) return refusal(426, kWsNotUpgradable);
  return std::nullopt;
}

// Sets no handshake headers, since the listener adds them. The task is moved into a shared
// constant object, so copies of the Response share one upgrade.
Response accept_websocket(WebSocketTask task, WsLimits limits) {
  Response answer;
  answer.status = 101;
  answer.no_compress = true;
  answer.upgrade = std::make_shared<const WebSocketUpgrade>(WebSocketUpgrade{std::move(task), limits});
  return answer;
}

}  // namespace zelm::net

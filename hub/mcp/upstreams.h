// hub/mcp/upstreams.h: the upstream MCP servers of `[[mcp_upstreams]]`.
//
// Their tools appear in tools/list as "<id>.<tool>" to callers holding the
// upstream's ACL entry (`acl`, else `id`), and tools/call of such a name is
// forwarded. An upstream is usable when it is enabled, the caller holds its
// entry, and its URL is an http(s) target (no user information, a host)
// whose host the egress allow-list admits; listing skips unusable ones
// silently and without a request.
//
// One exchange: a POST of {"jsonrpc":"2.0","id":1,"method":…,"params":…}
// with "Accept: application/json, text/event-stream" through the shared
// outbound client, bounded as a whole (session retry included) by the
// upstream's `timeout_ms`, with
// "Authorization: Bearer <token>" when `auth` is bearer and the token
// resolves (a "$NAME" token is read from the environment on each request).
// The answer is a JSON document or an event stream whose first event
// holding the answer to id 1 is taken. A 400 or 404 to a request sent
// without a session leads to initialize, the initialized notification and
// the request once more with the session id and protocol version the
// upstream gave; nothing is kept afterwards. Answers are read up to 16 MiB,
// or the upstream's `max_body_bytes` when larger; more fails as bad JSON.
// A tools/list answer is read up to the upstream's `max_list_bytes` only,
// and at most its first `max_tools` tools are taken; past either bound its
// list is cut with one warning (kToolListTooLarge: none of its tools;
// kToolListCut: the first ones). Concurrent lists of one upstream share
// one fetch.
// A host 127.x.y.z other than 127.0.0.1 is dialled as 127.0.0.1, with a
// warning per request. Upstreams are asked one after another.
//
// Threads: any io thread; nothing here locks or keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "hub/config/config.h"
#include "hub/egress/egress.h"
#include "hub/mcp/catalogue.h"
#include "net/client/http_client.h"

namespace zelm::mcp {

inline constexpr std::string_view kLogTarget = "mcp";
inline constexpr std::uint64_t kUpstreamAnswerCap = 16ull * 1024 * 1024;
inline constexpr std::string_view kUpstreamLoaded = "mcp upstream loaded from config";
inline constexpr std::string_view kUpstreamUnusableUrl =
    "mcp upstream url is not an http(s) target; its tools are never listed or called";

// The `url` as an outbound target, or why it is not one.
[[nodiscard]] std::expected<pipeline::egress::Target, pipeline::egress::TargetError> upstream_target(
    const config::McpUpstreamCfg& upstream);

// The URL to dial for `target`: a host 127.x.y.z other than 127.0.0.1
// becomes 127.0.0.1 (with the warning); every other URL as it is.
[[nodiscard]] std::string normalise_upstream_url(const pipeline::egress::Target& target);

// The first enabled entry with exactly this id, or none.
[[nodiscard]] const config::McpUpstreamCfg* find_upstream(const std::vector<config::McpUpstreamCfg>& list,
                                                          std::string_view id);

// The request limit of POST /mcp: the base limit, raised to the largest
// `max_body_bytes` of an enabled entry.
[[nodiscard]] std::uint64_t request_limit(const std::vector<config::McpUpstreamCfg>& list, std::uint64_t base);

// Whether an upstream's tool name may be offered: 1 to 128 bytes of ASCII
// letters, digits, "_", "." and "-".
[[nodiscard]] bool valid_tool_name(std::string_view name);

// A tool name as logs and audit texts show it: a valid name as it is, any
// other in double quotes with every byte outside printable ASCII (and `"`
// and `\`) escaped as \xNN, so that no line break, escape or direction
// mark of a caller's reaches a record.
[[nodiscard]] std::string shown_tool_name(std::string_view name);

inline constexpr std::string_view kToolListTooLarge =
    "mcp upstream tools/list answer is larger than max_list_bytes; its tools are left out";
inline constexpr std::string_view kToolListCut = "mcp upstream lists more tools than max_tools; the rest are left out";
inline constexpr std::string_view kToolNamesLeftOut = "mcp upstream tools with invalid names left out";

// The entries of an upstream's `tools` array: those with a string `name`,
// renamed "<id>.<name>"; the description when it is a string, else ""; the
// `inputSchema` as the upstream sent it, any JSON value (null included),
// and {"type":"object"} only when the member is absent. At most
// `max_tools` of them (kToolListCut past that); entries whose name is not
// valid_tool_name are left out, with one warning (kToolNamesLeftOut, the
// upstream's id and their count).
[[nodiscard]] std::vector<McpTool> upstream_tool_entries(std::string_view id, const json::Array& tools,
                                                         std::uint64_t max_tools = 1000);

struct ExchangeError {
  bool bad_json = false;  // the answer was not JSON (or too large); else it could not be had
  std::string text;
  bool too_large = false;  // the answer passed its byte limit
};

// One exchange (see the file comment) answering the upstream's JSON-RPC
// message; `answer_cap`, when set, bounds the answer's bytes in place of
// the usual limit. REQUIRES: `target` came from upstream_target(upstream).
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, ExchangeError>> exchange(
    const net::HttpClient& client, const pipeline::egress::EgressState& egress, const config::McpUpstreamCfg& upstream,
    const pipeline::egress::Target& target, std::string_view method, json::Value params,
    std::optional<std::uint64_t> answer_cap = std::nullopt);

// The tools of every usable upstream, in list order; failures add nothing.
[[nodiscard]] boost::asio::awaitable<std::vector<McpTool>> list_upstream_tools(
    const net::HttpClient& client, const pipeline::egress::EgressState& egress,
    const std::vector<config::McpUpstreamCfg>& list, const Holds& holds);

// Start-up: one INFO line per entry (id, redacted url, enabled), and one
// warning per entry whose URL is not a target.
void log_upstreams(const std::vector<config::McpUpstreamCfg>& list);

}  // namespace zelm::mcp

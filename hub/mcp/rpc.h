// hub/mcp/rpc.h: the JSON-RPC 2.0 envelope of the MCP endpoint.
//
// A request is one JSON object: `jsonrpc` (a text, not validated), `id`
// (any value; absent is null), `method` (a text, required), `params` (any
// value; absent is null); other members are ignored. A repeated member, a
// missing `method`, a `jsonrpc` or `method` of another type, a batch
// (array) or anything but one JSON value is a parse error.
//
// Answers are compact: {"jsonrpc":"2.0","id":…,"result":…} or
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}. Objects the hub
// assembles as generic maps (tool results, the initialize result, schemas,
// the size document) are written with their keys in ascending byte order.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace zelm::mcp {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kUnauthorized = -32001;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kForbidden = -32002;
inline constexpr std::int32_t kRateLimited = -32003;
inline constexpr std::string_view kRateLimitedMessage = "rate limit";

inline constexpr std::string_view kUnauthorizedMessage = "unauthorized: bearer token required";
inline constexpr std::string_view kMissingName = "missing 'name'";
inline constexpr std::string_view kParseErrorPrefix = "parse error: ";
inline constexpr std::string_view kBodyErrorPrefix = "body: ";

struct RpcRequest {
  json::Value id;  // null when absent
  std::string method;
  json::Value params;  // null when absent
};

// The request in `body`, or the reader's message (with its position).
[[nodiscard]] std::expected<RpcRequest, std::string> parse_request(std::string_view body);

// `result_json` is the result's compact JSON text.
[[nodiscard]] std::string result_response(const json::Value& id, std::string_view result_json);
[[nodiscard]] std::string error_response(const json::Value& id, std::int32_t code, std::string_view message);

// The tool result {"content":[{"text":…,"type":"text"}],"isError":…}.
[[nodiscard]] std::string tool_result(std::string_view text, bool is_error);

// A value in MiB for the size message: no decimals at 10 or more, one below.
[[nodiscard]] std::string mib_text(std::uint64_t bytes);

// The answer to an oversized request for `id`: a tool result with
// isError true whose text is {"bytes","error":"file_too_large",
// "limit_bytes","message":"file_too_large: the request is <n> MiB > the <l>
// MiB limit — nothing was forwarded"}.
[[nodiscard]] std::string body_too_large_error(const json::Value& id, std::uint64_t bytes, std::uint64_t limit);

}  // namespace zelm::mcp

#include "hub/mcp/rpc.h"

#include <fmt/format.h>

#include "base/json/decode.h"

namespace zelm::mcp {
namespace {

constexpr json::WriteOptions kSorted{.sort_keys = true};

std::string envelope(const json::Value& id) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::write(out, id, kSorted);
  return out;
}

}  // namespace

std::expected<RpcRequest, std::string> parse_request(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error().message());
  RpcRequest request;
  std::optional<std::string> jsonrpc;
  json::ObjectReader reader(*value, "struct RpcRequest", json::ObjectReader::Unknown::Ignore);
  reader.optional("jsonrpc", jsonrpc);
  if (const json::Value* id = reader.field("id")) request.id = *id;
  reader.required("method", request.method);
  if (const json::Value* params = reader.field("params")) request.params = *params;
  if (auto done = reader.finish(); !done) {
    json::ParseError error = std::move(done.error());
    error.locate(body);
    return std::unexpected(error.message());
  }
  return request;
}

std::string result_response(const json::Value& id, std::string_view result_json) {
  std::string out = envelope(id);
  out += ",\"result\":";
  out += result_json;
  out += '}';
  return out;
}

std::string error_response(const json::Value& id, std::int32_t code, std::string_view message) {
  std::string out = envelope(id);
  out += ",\"error\":{\"code\":";
  json::append_integer(out, static_cast<std::int64_t>(code));
  out += ",\"message\":";
  json::append_quoted(out, message);
  out += "}}";
  return out;
}

std::string tool_result(std::string_view text, bool is_error) {
  std::string out = "{\"content\":[{\"text\":";
  json::append_quoted(out, text);
  out += ",\"type\":\"text\"}],\"isError\":";
  out += is_error ? "true}" : "false}";
  return out;
}

std::string mib_text(std::uint64_t bytes) {
  double mib = static_cast<double>(bytes) / 1048576.0;
  return mib >= 10.0 ? fmt::format("{:.0f}", mib) : fmt::format("{:.1f}", mib);
}

std::string body_too_large_error(const json::Value& id, std::uint64_t bytes, std::uint64_t limit) {
  json::Object doc;
  doc.emplace_back("bytes", bytes);
  doc.emplace_back("error", "file_too_large");
  doc.emplace_back("limit_bytes", limit);
  doc.emplace_back("message", fmt::format("file_too_large: the request is {} MiB > the {} MiB limit \u2014 nothing was forwarded",
                                          mib_text(bytes), mib_text(limit)));
  return result_response(id, tool_result(json::to_string(json::Value(std::move(doc)), kSorted), true));
}

}  // namespace zelm::mcp

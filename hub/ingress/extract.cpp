#include "hub/ingress/extract.h"

#include "base/text/utf8.h"
#include "hub/ingress/outcome.h"

namespace zelm::ingress {
namespace {

net::Response plain(unsigned status, std::string_view prefix, std::string_view rest) {
  std::string body;
  body.reserve(prefix.size() + rest.size());
  body.append(prefix).append(rest);
  return net::make_response(status, kTextPlain, std::move(body));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, net::Response> take_body(net::Request& request) {
  if (request.body_refusal) return std::unexpected(*request.body_refusal);
  if (request.body_too_large) return std::unexpected(plain(413, kBufferBodyPrefix, kLengthLimitExceeded));
  if (request.body_error) return std::unexpected(plain(400, kBufferBodyPrefix, *request.body_error));
  return std::move(request.body);
}

std::expected<std::string, net::Response> text_body(net::Request& request) {
  auto body = take_body(request);
  if (body && !text::is_valid_utf8(*body)) return std::unexpected(plain(400, kBodyNotUtf8, ""));
  return body;
}

bool is_json_content_type(std::string_view value) {
  std::string_view essence = value.substr(0, value.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!net::iequals(type, "application")) return false;
  if (net::iequals(subtype, "json")) return true;
  return subtype.size() > 5 && net::iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::expected<JsonBody, net::Response> json_body(net::Request& request) {
  auto type = request.headers.get("content-type");
  if (!type || !is_json_content_type(*type)) {
    return std::unexpected(net::make_response(415, kTextPlain, std::string(kExpectedJsonBody)));
  }
  auto body = take_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = json::parse(*body);
  if (!value) return std::unexpected(plain(400, kJsonSyntaxPrefix, value.error().message()));
  return JsonBody{.text = std::move(*body), .value = std::move(*value)};
}

std::string percent_decode(std::string_view raw, bool plus_as_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
  }
  return out;
}

net::Response json_data_refusal(std::string_view message) { return plain(422, kJsonDataPrefix, message); }

net::Response query_refusal(std::string_view message) { return plain(400, kQueryPrefix, message); }

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(text::utf8_lossy(percent_decode(name, true)), text::utf8_lossy(percent_decode(value, true)));
  }
  return out;
}

}  // namespace zelm::ingress

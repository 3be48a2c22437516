#include "hub/blob/http_support.h"

#include <charconv>

namespace zelm::blob {
namespace {

namespace asio = boost::asio;

void decode_entities(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    std::size_t semi = text.find(';', i);
    if (semi == std::string::npos) {
      out += text[i];
      continue;
    }
    std::string_view name(text.data() + i + 1, semi - i - 1);
    char32_t code = 0;
    if (name == "amp") code = '&';
    else if (name == "lt") code = '<';
    else if (name == "gt") code = '>';
    else if (name == "quot") code = '"';
    else if (name == "apos") code = '\'';
    else if (name.starts_with('#')) {
      std::string_view digits = name.substr(1);
      int base = 10;
      if (digits.starts_with('x')) {
        base = 16;
        digits.remove_prefix(1);
      }
      std::uint32_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
      if (ec == std::errc{} && end == digits.data() + digits.size() && value < 0x110000) code = value;
    }
    if (code == 0) {
      out += text[i];
      continue;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
    i = semi;
  }
  text = std::move(out);
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> HttpObjectReader::next() {
  auto piece = co_await body_.next();
  if (!piece) co_return std::unexpected(Error(piece.error().text));
  co_return std::move(*piece);
}

net::ClientOptions object_store_client_options() {
  net::ClientOptions options;
  options.user_agent = "zelm-hub";
  options.timeout = std::chrono::milliseconds(0);
  options.connect_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(30);
  options.max_body_bytes = kAnswerBytes;
  return options;
}

Error service_error(unsigned status, std::string_view body) {
  std::string text = "HTTP " + std::to_string(status);
  if (auto code = xml_text(body, "Code")) text += " " + *code;
  if (auto message = xml_text(body, "Message")) text += ": " + *message;
  return Error(std::move(text));
}

asio::awaitable<Result<std::optional<BlobObject>>> object_answer(net::ClientResult<net::StreamedResponse> answer) {
  if (!answer) co_return std::unexpected(Error(answer.error().text));
  if (answer->status == 404) co_return std::optional<BlobObject>{};
  if (answer->status != 200) {
    std::string body = co_await drain_answer(answer->body, kAnswerBytes);
    co_return std::unexpected(service_error(answer->status, body));
  }
  std::uint64_t size = 0;
  if (auto length = answer->headers.get("content-length")) {
    std::from_chars(length->data(), length->data() + length->size(), size);
  }
  BlobObject object{.size = size, .body = std::make_unique<HttpObjectReader>(std::move(answer->body))};
  co_return std::optional<BlobObject>(std::move(object));
}

asio::awaitable<std::string> drain_answer(net::BodyStream& body, std::uint64_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto piece = co_await body.next();
    if (!piece || !*piece) break;
    out += **piece;
  }
  co_return out;
}

std::optional<std::string> xml_text(std::string_view xml, std::string_view tag, std::size_t from) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  std::size_t start = xml.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  std::size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text(xml.substr(start, end - start));
  decode_entities(text);
  return text;
}

}  // namespace zelm::blob

/*
 * Takes a request's path, query and headers apart into plain texts to scan, and later puts the
 * changed ones back in their places. request_texts() stores with each text its part, its index and
 * its original. write_back() splits the same request again and goes by those indexes, so path,
 * query and headers must not change between the two calls. Only pieces that differ from their
 * original are encoded afresh.
 */
#include "hub/pipeline/request_texts.h"

#include <string_view>

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace zelm::pipeline {
namespace {

namespace urls = boost::urls;

// The pieces of `text` between the separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = text.find(separator);
    // When no separator is left, `at` is npos and substr takes the whole rest, so the last piece
    // is stored before the return: "/a/b" gives "", "a" and "b".
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// `raw` as the upstream decodes it; a text whose escapes are malformed is
// read as written.
std::string decoded(std::string_view raw, bool plus_as_space) {
  // A "+" needs decoding only in the query; in a path it stands for itself.
  if (raw.find('%') == std::string_view::npos && (!plus_as_space || raw.find('+') == std::string_view::npos)) {
    return std::string(raw);  // nothing to decode
  }
  auto pct = urls::make_pct_string_view(raw);
  if (!pct) return std::string(raw);
  urls::encoding_opts options;
  options.space_as_plus = plus_as_space;
  std::string out;
  out.reserve(raw.size());
  for (char c : urls::decode_view(*pct, options)) out += c;
  return out;
}

// Undoes split(): the leading empty piece of "/a" gives the path its first slash back.
std::string joined(const std::vector<std::string>& pieces, char separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// The prefix is seven characters long and letter case is ignored, so "X-Zelm-Upstream" matches
// too.
bool hub_header(std::string_view name) { return name.size() >= 7 && net::iequals(name.substr(0, 7), "x-zelm-"); }

}  // namespace

RequestTexts request_texts(const ForwardedRequest& request) {
  RequestTexts out;
  // Fills both vectors together, since write_back() pairs them by position.
  auto add = [&](RequestTexts::Part part, std::size_t index, std::string text) {
    out.texts.push_back(text);
    out.sources.push_back({part, index, std::move(text)});
  };
  std::vector<std::string_view> segments = split(request.path, '/');
  std::vector<std::string_view> pieces;
  if (!request.query.empty()) pieces = split(request.query, '&');
  const auto& fields = request.headers.fields();
  out.texts.reserve(segments.size() + pieces.size() + fields.size());
  out.sources.reserve(out.texts.capacity());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The index counts empty segments too: in "/v1/a" the text "v1" has index 1, which is its
    // place when the path is split again.
    if (!segments[i].empty()) add(RequestTexts::Part::PathSegment, i, decoded(segments[i], false));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::size_t eq = pieces[i].find('=');
    // A piece without "=" is taken whole; "a=b=c" is cut at the first "=" and gives "b=c".
    std::string_view value = eq == std::string_view::npos ? pieces[i] : pieces[i].substr(eq + 1);
    if (!value.empty()) add(RequestTexts::Part::QueryValue, i, decoded(value, true));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!hub_header(fields[i].name)) add(RequestTexts::Part::Header, i, fields[i].value);
  }
  return out;
}

void write_back(const RequestTexts& texts, ForwardedRequest& request) {
  bool changed = false;
  for (std::size_t i = 0; i < texts.texts.size() && !changed; ++i) changed = texts.texts[i] != texts.sources[i].original;
  if (!changed) return;  // the common case: nothing was masked
  std::vector<std::string> segments;
  std::vector<std::string> pieces;
  std::vector<net::Header> fields;
  for (std::string_view s : split(request.path, '/')) segments.emplace_back(s);
  if (!request.query.empty()) {
    for (std::string_view p : split(request.query, '&')) pieces.emplace_back(p);
  }
  bool path_changed = false;
  bool query_changed = false;
  bool headers_changed = false;
  for (std::size_t i = 0; i < texts.texts.size(); ++i) {
    const RequestTexts::Source& source = texts.sources[i];
    const std::string& now = texts.texts[i];
    if (now == source.original) continue;
    switch (source.part) {
      case RequestTexts::Part::PathSegment:
        // A "/" is not among pchars and gets encoded, so a changed segment cannot turn into two.
        segments[source.index] = urls::encode(now, urls::pchars);
        path_changed = true;
        break;
      case RequestTexts::Part::QueryValue: {
        std::string& piece = pieces[source.index];
        std::size_t eq = piece.find('=');
        // The name keeps its "=" and its sent spelling; a piece without "=" is replaced whole.
        std::string name = eq == std::string::npos ? std::string() : piece.substr(0, eq + 1);
        // With only unreserved characters left bare, "&" or "+" in the new value cannot be read as
        // query syntax.
        piece = name + urls::encode(now, urls::unreserved_chars);
        query_changed = true;
        break;
      }
      case RequestTexts::Part::Header:
        // The fields are copied at the first changed header only; later ones find the list filled.
        if (fields.empty()) fields = request.headers.fields();
        fields[source.index].value = now;
        headers_changed = true;
        break;
    }
  }
  if (path_changed) request.path = joined(segments, '/');
  if (query_changed) request.query = joined(pieces, '&');
  if (headers_changed) {
    net::Headers rebuilt;
    rebuilt.reserve(fields.size());
    // The whole list is added again in its order, so the fields that were not scanned stay too.
    for (net::Header& f : fields) rebuilt.add(std::move(f.name), std::move(f.value));
    request.headers = std::move(rebuilt);
  }
}

}  // namespace zelm::pipeline

/*
 * Turns a client's request body into one upstream exchange and brings back either the whole answer
 * or a channel that relays it. Both calls first run translate_request_body, then open_following,
 * which sends the request and follows same-origin redirects until a final head arrives, and then
 * judge the status. The whole call gathers the body under a size limit and a memory budget shared
 * through the registry, while the streamed call hands the open body to a relay. The translation
 * options made with the request are kept, because the answer of a translating entry is converted
 * back with the same ones. Failures travel as values, carrying a log text and, where that text
 * could reveal a host, a separate one for the client.
 */
#include "hub/upstream/proxy_call.h"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/json/json.h"
#include "hub/call/audit_text.h"
#include "hub/upstream/body_relay.h"
#include "net/client/reason_phrase.h"
#include "wire/request.h"
#include "wire/response.h"
#include "wire/stream.h"

namespace zelm::pipeline {
namespace {

constexpr std::string_view kRequestTranslation = "wire_format=openai request translation: {}";
constexpr std::string_view kPinUnparsable =
    "pinned passthrough: the body looks like a JSON object but does not parse ({}); a body the pin cannot check "
    "is not forwarded";

// After an optional byte-order mark and JSON or form-feed white space, the
// next byte opens an object.
bool looks_like_object(std::string_view body) {
  // The mark is dropped only at the very start, and only so that the first real byte can be
  // judged; the caller's body keeps it, since body is a view held by value.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  for (char c : body) {
    // Form feed is not JSON white space, but skipping it means that a body such as a form feed
    // followed by {"model":1} still counts as an object, so a parse failure refuses it instead of
    // letting it out unpinned.
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    return c == '{';
  }
  // Reached when the body is empty or holds nothing but skipped bytes; such a body is not an
  // object, so pin_model passes it on.
  return false;
}

// Overwrites a top-level "model" with the pinned one. Only a body that fails to parse yet opens
// like an object is refused; other text that does not parse, and JSON that is not an object, holds
// no member to pin and is returned byte for byte.
std::expected<std::string, BadBody> pin_model(std::string_view body, const std::string& model) {
  auto parsed = json::parse(body);
  if (!parsed) {
    if (looks_like_object(body)) return std::unexpected(BadBody{fmt::format(kPinUnparsable, parsed.error().message())});
    return std::string(body);
  }
  json::Object* object = parsed->if_object();
  if (object == nullptr) return std::string(body);
  json::Value* member = object->find("model");
  // A missing "model" is not added: the original bytes go out, not a re-serialised copy, so their
  // spacing and member order survive.
  if (member == nullptr) return std::string(body);
  *member = json::Value(model);
  // The JSON writer cannot fail, so the re-serialisation error of a pinned
  // body has no case here.
  return json::to_string(*parsed, {.sort_keys = true});
}

}  // namespace

// Chooses between three paths: translate for an OpenAi entry, forward untouched for an unpinned
// passthrough entry, and pin for a pinned one. options is filled on the first path alone, and the
// callers dereference it only after testing the same wire_format, so the two conditions have to
// change together.
std::expected<PreparedBody, BadBody> translate_request_body(const proxy::ProxyConnectorEntry& entry,
                                                            std::string body,
                                                            const std::optional<std::string>& model) {
  // The caller's model counts only for a pinned entry; an unpinned one, or a call without a model,
  // falls back to entry.model. Both arms are const strings, so the reference binds to one of them
  // without a copy, and both outlive this function's use of it.
  const std::string& chosen = entry.pinned && model ? *model : entry.model;
  PreparedBody out;
  if (entry.wire_format == config::ConnectorWireFormat::OpenAi) {
    out.options = wire::TranslateOptions::for_model(chosen);
    out.options->pin_model = entry.pinned;
    auto translated = wire::request::messages_to_chat(body, *out.options);
    if (!translated) return std::unexpected(BadBody{fmt::format(kRequestTranslation, translated.error().message())});
    out.bytes = std::move(*translated);
    return out;
  }
  if (!entry.pinned) {
    out.bytes = std::move(body);
    return out;
  }
  auto pinned = pin_model(body, chosen);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  out.bytes = std::move(*pinned);
  return out;
}

}  // namespace zelm::pipeline

namespace zelm::pipeline::proxy {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

constexpr std::string_view kNotFound = "proxy connector {} not found";
constexpr std::string_view kSendContext = "proxy connector {} upstream send to {}";
constexpr std::string_view kReadContext = "proxy connector {} read response body";
constexpr std::string_view kTooLarge = "proxy connector {} upstream answer is larger than the body limit of {} bytes";
constexpr std::string_view kInterim = "proxy connector {} upstream sent the interim status {} as its answer";
constexpr std::string_view kReturned = "proxy connector {} upstream returned {}: {}";
constexpr std::string_view kResponseTranslation = "wire_format=openai response translation: {}";
constexpr std::string_view kTooManyRedirects = "more than {} redirects";
constexpr std::string_view kBadLocation = "redirect to an unusable location";
constexpr std::string_view kOtherOrigin = "proxy connector {} upstream redirected with {} to another origin ({})";
// The client's version of the text above: it leaves out the target, which would name a host.
constexpr std::string_view kOtherOriginShown = "proxy connector {} upstream redirected with {} to another origin";
constexpr std::string_view kHeadTooLarge = "proxy connector {} upstream answer head is larger than {} bytes";
constexpr std::string_view kConnectorSubject = "proxy connector {}";
constexpr std::string_view kOverBudget = "proxy connector {} upstream answer does not fit the answer budget of {} bytes";

// The braces fill CallError by position, so they must follow its member order. client_code and
// shown start empty; callers whose text holds a URL or the HTTP client's words set shown
// afterwards, since an empty shown means that text() may be read by the client.
CallError fail_with(CallFailure failure, Error error, std::optional<unsigned> status = std::nullopt) {
  return CallError{failure, std::move(error), status, std::nullopt, {}};
}

std::string status_text(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Other 3xx codes, such as 300 and 304, are not followed; they reach the callers as final answers
// and fail there with Status, being above 299.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Reduces a URL to the parts that decide whether two of them share an origin. Scheme and host are
// lowered because neither is case-sensitive, so a redirect that only changes their case still
// compares equal.
std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Origin o;
  o.scheme = std::string(parsed->scheme());
  for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  o.host = std::string(parsed->encoded_host());
  for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Writes out the default port, so that an https URL without a port equals one naming 443.
  // Without this, a redirect that merely spells out the port would be refused as another origin.
  o.port = parsed->has_port() ? std::string(parsed->port()) : (o.scheme == "https" ? "443" : "80");
  return o;
}

// The absolute URL that `location` names from `base`, or none.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  // The base must be absolute, while the location may be relative. From a base path of /v1/chat,
  // the location ../v2#top gives /v2 on the same host, the fragment being dropped because it is
  // never sent to a server.
  auto b = urls::parse_uri(base);
  auto ref = urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  urls::url out;
  if (!urls::resolve(*b, *ref, out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

// One prepared exchange that may be redirected.
struct Exchange {
  // A view, not a copy: it points into the registry entry at first and into redirected_url after a
  // redirect. Moving an Exchange after a redirect could leave it pointing into the old object, so
  // the move into open_following has to come before the first hop.
  std::string_view url;       // the configured URL, else redirected_url
  std::string redirected_url;
  std::string method = "POST";
  std::string body;
  // Borrowed from the entry, which must therefore stay alive until the final head is in.
  const std::map<std::string, std::string>* headers = nullptr;
  std::optional<std::uint64_t> max_body_bytes;
};

// Wraps the cause in a context naming the configured URL, redacted, even when a later hop failed;
// the redirect's own target does not appear here.
Error send_error(std::string_view connector_id, std::string_view upstream_url, std::string cause) {
  return Error(std::move(cause)).context(fmt::format(kSendContext, connector_id, redact_url(upstream_url)));
}

// Sends `exchange`, following redirects, and answers the head of the final
// answer with its body stream.
asio::awaitable<std::expected<net::StreamedResponse, CallError>> open_following(const net::HttpClient& http,
                                                                                Exchange exchange,
                                                                                std::string_view connector_id,
                                                                                std::string_view upstream_url,
                                                                                const CallOptions& options) {
  // Parsed only once an answer redirects: most calls never need it.
  std::optional<Origin> first_origin;
  // Hop 0 is the configured request, and each further hop is one followed redirect. The loop has
  // no condition because every way out is a co_return.
  for (unsigned hop = 0;; ++hop) {
    net::ClientRequest request;
    request.method = exchange.method;
    // Copied rather than moved, because a 307 or 308 answer needs the same body again on the next
    // hop.
    request.body = exchange.body;
    request.max_body_bytes = exchange.max_body_bytes;
    if (exchange.headers != nullptr) {
      for (const auto& [name, value] : *exchange.headers) request.headers.add(name, value);
    }
    if (!request.headers.contains("accept")) request.headers.add("accept", "*/*");
    // The hook is asked on every hop, so a redirect target passes the same check as the configured
    // URL. It runs after the headers are set, and therefore sees the request as prepared so far.
    if (options.dial) {
      auto allowed = options.dial(exchange.url, request);
      if (!allowed) co_return std::unexpected(fail_with(CallFailure::Send, send_error(connector_id, upstream_url, allowed.error())));
    }
    // The dial hook puts the URL it checked in place; else it goes as given.
    if (request.url.empty()) request.url = exchange.url;
    auto opened = co_await http.open(std::move(request));
    if (!opened) {
      // This case is recognised by the start of the client's error text, not by a code, so it must
      // be tested before the general Send failure below, which would otherwise swallow it.
      if (opened.error().text.starts_with(net::kHeadTooLargeText)) {
        co_return std::unexpected(fail_with(
            CallFailure::HeadTooLarge,
            Error(fmt::format(kHeadTooLarge, connector_id, http.options().max_header_bytes))));
      }
      CallError failed = fail_with(CallFailure::Send, send_error(connector_id, upstream_url, opened.error().text));
      // The code is kept beside the text because call_connector reads it to turn a TooLarge
      // refusal into its own failure kind.
      failed.client_code = opened.error().code;
      failed.shown = exchange_failure_text(fmt::format(kConnectorSubject, connector_id), opened.error().code);
      co_return std::unexpected(std::move(failed));
    }
    if (!is_redirect(opened->status)) co_return std::move(*opened);
    auto location = opened->headers.get("location");
    if (!location) co_return std::move(*opened);  // a 3xx without a target is the answer
    // With a limit of 10, hops 0 to 9 may each follow a redirect; the eleventh request, hop 10,
    // may still give a final answer, but another redirect from it fails.
    if (hop >= kMaxRedirects) {
      co_return std::unexpected(fail_with(CallFailure::Send, send_error(connector_id, upstream_url,
                                                                        fmt::format(kTooManyRedirects, kMaxRedirects))));
    }
    auto next = resolve_location(exchange.url, *location);
    if (!next) co_return std::unexpected(fail_with(CallFailure::Send, send_error(connector_id, upstream_url, std::string(kBadLocation))));
    // Must be taken before exchange.url is replaced below. Later targets are compared with this
    // first origin, not with the previous hop.
    if (hop == 0) first_origin = origin_of(exchange.url);
    // An origin that cannot be determined counts as a mismatch on either side: an empty
    // first_origin is refused outright, and an empty result for the target differs from a filled
    // one.
    if (!first_origin || origin_of(*next) != first_origin) {
      CallError refused = fail_with(
          CallFailure::Redirect,
          Error(fmt::format(kOtherOrigin, connector_id, status_text(opened->status), redact_url(*next))),
          opened->status);
      refused.shown = fmt::format(kOtherOriginShown, connector_id, status_text(opened->status));
      co_return std::unexpected(std::move(refused));
    }
    if (opened->status == 301 || opened->status == 302 || opened->status == 303) {
      // Once the method is GET and the body is cleared, they stay so: a 307 after a 302 repeats
      // the GET, not the original POST.
      if (exchange.method == "POST" || opened->status == 303) {
        exchange.method = "GET";
        exchange.body.clear();
      }
    }
    // The target was resolved into its own string first, because exchange.url may be a view of
    // redirected_url and would be overwritten while still in use. The view has to be set again
    // after this move.
    exchange.redirected_url = std::move(*next);
    exchange.url = exchange.redirected_url;
  }
}

// Reads at most `keep` bytes of `body` as the text of an error answer.
asio::awaitable<std::string> error_body_text(net::BodyStream body, std::size_t keep) {
  std::string bytes;
  // Goes on until more than `keep` bytes are held or the body ends, so the last piece may
  // overshoot and is cut below. A body of exactly 4096 bytes takes one more read to find its end.
  while (bytes.size() <= keep) {
    auto piece = co_await body.next();
    if (!piece || !*piece) break;  // a failed read counts as the end
    bytes += **piece;
  }
  // Whatever the upstream sends beyond `keep` is never read: dropping the
  // stream stops the transfer.
  co_return truncate_utf8(bytes, bytes.size(), keep);
}

CallError status_error(std::string_view connector_id, unsigned status, const std::string& body_text) {
  return fail_with(CallFailure::Status, Error(fmt::format(kReturned, connector_id, status_text(status), body_text)), status);
}

Exchange exchange_for(const ProxyConnectorEntry& entry, std::string body, std::optional<std::uint64_t> max_body) {
  Exchange e;
  e.url = entry.upstream_url;
  e.body = std::move(body);
  e.headers = &entry.headers;
  e.max_body_bytes = max_body;
  return e;
}

}  // namespace

// Looks up the entry, sends the prepared body, collects the answer and translates it back if
// needed. The parameters are held by value so that the coroutine owns them across its suspensions;
// registry is a reference and has to outlive the call.
asio::awaitable<std::expected<std::string, CallError>> call_connector(const ProxyRegistry& registry,
                                                                      std::string connector_id, std::string body,
                                                                      std::optional<std::string> model,
                                                                      CallOptions options) {
  auto found = registry.connectors.find(connector_id);
  if (found == registry.connectors.end()) {
    co_return std::unexpected(fail_with(CallFailure::NotFound, Error(fmt::format(kNotFound, connector_id))));
  }
  const ProxyConnectorEntry& entry = found->second;
  auto prepared = translate_request_body(entry, std::move(body), model);
  if (!prepared) co_return std::unexpected(fail_with(CallFailure::BadBody, Error(std::move(prepared.error().message))));
  // The call's own bound wins over the client's. It goes into the request and into the error
  // texts, so both speak of the same number.
  const std::uint64_t limit = options.max_body_bytes.value_or(registry.http.options().max_body_bytes);
  auto opened = co_await open_following(registry.http, exchange_for(entry, std::move(prepared->bytes), limit),
                                        connector_id, entry.upstream_url, options);
  // An error from before the final head is passed on as it came, except for TooLarge, which gets
  // the same text as an answer that outgrows the limit midway.
  if (!opened) {
    // A Content-Length over the limit is refused as soon as the head names it.
    if (opened.error().client_code == net::ClientErrorCode::TooLarge) {
      co_return std::unexpected(fail_with(CallFailure::TooLarge, Error(fmt::format(kTooLarge, connector_id, limit))));
    }
    co_return std::unexpected(std::move(opened.error()));
  }
  const unsigned status = opened->status;
  if (status < 200) {
    co_return std::unexpected(fail_with(CallFailure::Interim, Error(fmt::format(kInterim, connector_id, status)), status));
  }
  if (status > 299) {
    co_return std::unexpected(status_error(connector_id, status, co_await error_body_text(std::move(opened->body), kErrorBodyKeep)));
  }
  std::string answer;
  // Tracks answer.capacity(): what the buffer takes, not what it holds.
  net::BodyReservation held(registry.answer_budget.get());
  auto over_budget = [&] {
    return fail_with(CallFailure::OverBudget,
                     Error(fmt::format(kOverBudget, connector_id, registry.answer_budget->limit())), status);
  };
  for (;;) {
    // Two layers: an unexpected value is a failed read, while an expected but empty optional is
    // the normal end of the body.
    auto piece = co_await opened->body.next();
    if (!piece) {
      if (piece.error().code == net::ClientErrorCode::TooLarge) {
        co_return std::unexpected(fail_with(CallFailure::TooLarge, Error(fmt::format(kTooLarge, connector_id, limit)), status));
      }
      CallError failed = fail_with(CallFailure::ReadBody,
                                   Error(piece.error().text).context(fmt::format(kReadContext, connector_id)), status);
      failed.client_code = piece.error().code;
      failed.shown = exchange_failure_text(fmt::format(kConnectorSubject, connector_id), piece.error().code);
      co_return std::unexpected(std::move(failed));
    }
    if (!*piece) break;
    std::string& bytes = **piece;
    if (answer.empty()) {
      // Most answers come in one piece, kept as it came.
      if (!held.grow(bytes.capacity())) co_return std::unexpected(over_budget());
      answer = std::move(bytes);
      continue;
    }
    const std::size_t need = answer.size() + bytes.size();
    // Doubling keeps the number of copies low. With 16384 bytes filling a buffer of that capacity
    // and a piece of 16000, need is 32384 and next is 32768; the budget then carries 16384 + 32768
    // = 49152 until the old buffer is gone, and shrink_to brings it back to the new capacity.
    if (need > answer.capacity()) {
      // The new buffer is taken while the old one still holds the bytes.
      const std::size_t next = std::max(need, 2 * answer.capacity());
      // The budget is asked before the memory is reserved, so a refused call never allocates the
      // larger buffer.
      if (!held.grow(next)) co_return std::unexpected(over_budget());
      answer.reserve(next);
      held.shrink_to(answer.capacity());
    }
    answer += bytes;
  }
  if (entry.wire_format != config::ConnectorWireFormat::OpenAi) co_return answer;
  auto translated = wire::response::chat_to_messages(answer, *prepared->options);
  if (!translated) {
    co_return std::unexpected(fail_with(CallFailure::Translate, Error(fmt::format(kResponseTranslation, translated.error().message())), status));
  }
  co_return std::move(*translated);
}

// Takes the entry from the caller, so NotFound cannot arise here. Failures up to the head come
// back as CallError; after that the relay owns the transfer, and what goes wrong later no longer
// passes through this function.
asio::awaitable<std::expected<std::unique_ptr<ChunkReceiver>, CallError>> call_connector_stream(
    const ProxyRegistry& registry, const ProxyConnectorEntry& entry, std::string connector_id, std::string body,
    std::optional<std::string> model, CallOptions options) {
  auto prepared = translate_request_body(entry, std::move(body), model);
  if (!prepared) co_return std::unexpected(fail_with(CallFailure::BadBody, Error(std::move(prepared.error().message))));
  // The request carries no practical size bound, because a stream may run on for long; the
  // configured limit is applied below to single events of a translated stream instead.
  auto opened = co_await open_following(registry.http, exchange_for(entry, std::move(prepared->bytes), kUnboundedBody),
                                        connector_id, entry.upstream_url, options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const unsigned status = opened->status;
  if (status < 200) {
    co_return std::unexpected(fail_with(CallFailure::Interim, Error(fmt::format(kInterim, connector_id, status)), status));
  }
  if (status > 299) {
    co_return std::unexpected(status_error(connector_id, status, co_await error_body_text(std::move(opened->body), kErrorBodyKeep)));
  }
  std::optional<wire::ChatStreamTranslator> translator;
  if (entry.wire_format == config::ConnectorWireFormat::OpenAi) {
    // An event is held whole until it ends: at most 1 MiB of it, or the
    // connector's body bound when that is smaller.
    const std::uint64_t body_bound = options.max_body_bytes.value_or(registry.http.options().max_body_bytes);
    // The smaller value wins: a body bound of 65536 lowers the 1 MiB event limit to 65536, while a
    // bound of 8 MiB leaves it alone. The cast back to size_t loses nothing, as the result is
    // never above the old size_t value.
    prepared->options->max_stream_event_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(prepared->options->max_stream_event_bytes, body_bound));
    translator.emplace(wire::stream::new_translator(*prepared->options));
  }
  const auto executor = co_await asio::this_coro::executor;
  // connector_id is moved only now, since open_following and the error texts above used views of
  // it or read it.
  co_return relay_body(executor, std::move(opened->body), std::move(translator), std::move(connector_id));
}

// The net:: qualifier is needed: an unqualified call would find this function and recurse.
std::string_view reason_phrase(unsigned status) { return net::reason_phrase(status); }

std::string exchange_failure_text(std::string_view subject, net::ClientErrorCode code) {
  using C = net::ClientErrorCode;
  // The starting text serves Transport and any value outside the listed ones, so a sentence is
  // produced whatever comes in. The switch has no default, which lets a compiler warn when a new
  // code is not handled.
  std::string_view what = "upstream connection broke before the answer was whole";
  switch (code) {
    case C::Connect: what = "upstream unreachable: no connection could be opened"; break;
    case C::Tls: what = "upstream unreachable: the TLS handshake failed"; break;
    case C::Timeout: what = "upstream timed out"; break;
    case C::TooLarge: what = "upstream answer is too large"; break;
    case C::InvalidRequest: what = "upstream request could not be built"; break;
    case C::Cancelled: what = "call cancelled"; break;
    case C::Busy: what = "upstream busy"; break;
    case C::Transport: break;
  }
  return fmt::format("{} {}", subject, what);
}

std::string redact_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  // Without a "?" find gives npos, and substr then returns the whole text.
  if (!parsed) return std::string(url.substr(0, url.find('?')));
  urls::url out(*parsed);
  if (out.has_userinfo()) out.set_encoded_userinfo("***");
  if (out.has_query()) {
    static constexpr std::array<std::string_view, 9> kSecretWords{"key", "token", "secret", "password", "passwd",
                                                                  "auth", "sig", "credential", "session"};
    std::string query;
    for (auto param : parsed->encoded_params()) {
      // Names and values are taken still percent-encoded and written back through the encoded
      // setter, so nothing gets escaped twice.
      std::string name(param.key);
      std::string lowered = name;
      for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool secret = false;
      // A substring match on the lowered name, so API_KEY is caught, and so is a harmless name
      // like monkey. For example, api_key=abc&page=2 becomes api_key=REDACTED&page=2.
      for (auto word : kSecretWords) secret = secret || lowered.find(word) != std::string::npos;
      if (!query.empty()) query += '&';
      query += name;
      // A parameter without "=" stays a bare name, which keeps it distinct from one with an empty
      // value.
      if (param.has_value) {
        query += '=';
        query += secret ? std::string("REDACTED") : std::string(param.value);
      }
    }
    out.set_encoded_query(query);
  }
  return std::string(out.buffer());
}

}  // namespace zelm::pipeline::proxy

// hub/upstream/proxy_call.h: the calls of a proxy connector: the request
// body it sends, the whole call and the streamed call.
//
// A proxy call is one POST of the prepared body to the entry's upstream URL
// with the entry's resolved headers and nothing else of the client's
// request. Body preparation translates the messages dialect to
// chat-completions for `open_ai` entries and pins the configured model into
// pinned `passthrough` entries; its failures are `BadBody` (the request's
// fault, answered as a bad request, never retried elsewhere).
//
// The whole call reads the complete answer, at most `max_body_bytes` of it
// (the configured body limit): a larger answer fails with TooLarge instead
// of filling memory. The memory the answer takes (its buffer's capacity,
// and the old buffer beside the new one while it grows) counts against
// the registry's answer budget while the call reads it; a call whose next
// piece would pass the budget fails with OverBudget, so that many large
// answers at once cannot add up past it. The streamed call answers once the upstream's 2xx head
// has arrived and hands the body on through a bounded chunk channel fed by
// a relay task; a slow reader slows the upstream read, a dropped reader
// ends the relay and the upstream transfer. A streamed body has no size
// bound, but a translated stream holds each upstream event whole until it
// ends, so an event longer than 1 MiB (or the body limit, when smaller)
// ends the stream with the error item "proxy connector {} upstream stream
// event is longer than {} bytes" and stops the transfer.
//
// Redirects (at most 10) are followed here, not by the HTTP client, and
// only on the entry's own origin (scheme, host and port): a redirect
// elsewhere would carry the prompt (and, with 307 and 308, the whole
// request) to a host the operator never named, so it ends the call with
// Redirect instead. 301, 302 and 303 turn the POST into a GET without a
// body; 307 and 308 repeat it as it was.
//
// Error texts never hold a full upstream URL: user information and the
// values of key-like query parameters are redacted (see redact_url), and an
// upstream error body quoted in a text is cut to kErrorBodyKeep bytes. The
// texts are for the log; what a client may read is CallError::shown, which
// names the connector and the kind of failure but no URL at all.
//
// This module writes no log lines and moves no metrics.
//
// Threads: the calls may run concurrently on any executor; the registry is
// only read, and must outlive the call (the relay task does not touch it).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "hub/stream/chunk_stream.h"
#include "hub/upstream/proxy.h"
#include "net/client/http_client.h"
#include "wire/translate_options.h"

namespace zelm::pipeline {

// A request body that the connector cannot send; `message` is the text.
struct BadBody {
  std::string message;
};

struct PreparedBody {
  std::string bytes;
  // For a connector that translates (wire_format openai), the options the
  // answer is translated with too; else none.
  std::optional<wire::TranslateOptions> options;
};

// Prepares `body` for `entry`. `model` is the model the caller chose (the
// alias the call was made under), or none. Errors (texts):
//   "wire_format=openai request translation: {}" (the wire error's text);
//   "pinned passthrough: the body looks like a JSON object but does not
//    parse ({}); a body the pin cannot check is not forwarded".
// A pinned body is re-serialised (compact, members in byte order of their
// names) only when it is an object with a top-level "model"; every other
// body goes out as received (moved, not copied).
[[nodiscard]] std::expected<PreparedBody, BadBody> translate_request_body(const proxy::ProxyConnectorEntry& entry,
                                                                         std::string body,
                                                                         const std::optional<std::string>& model);

}  // namespace zelm::pipeline

namespace zelm::pipeline::proxy {

// Bytes of an upstream error body quoted in an error text.
inline constexpr std::size_t kErrorBodyKeep = 4096;
inline constexpr unsigned kMaxRedirects = 10;
// The body bound of a request whose answer is relayed as it arrives: none
// that a stream could reach (the largest value the client passes on).
inline constexpr std::uint64_t kUnboundedBody = 0x7fff'ffff'ffff'ffffULL;
// Items between the relay task and the reader of a streamed call. Each is
// one upstream read (up to the client's read buffer), and a reader that
// stops reading holds this many besides the one it is writing: the channel
// only has to cover the hand-off, the sockets' buffers do the rest.
inline constexpr std::size_t kRelayCapacity = 2;

enum class CallFailure : std::uint8_t {
  // The body could not be prepared (BadBody's text).
  BadBody,
  // No entry of that id: "proxy connector {} not found".
  NotFound,
  // The request could not be built or the exchange failed before the head:
  // "proxy connector {} upstream send to {}" and the client's error.
  Send,
  // The answer body failed midway: "proxy connector {} read response body"
  // and the client's error.
  ReadBody,
  // The whole answer is larger than the body limit:
  // "proxy connector {} upstream answer is larger than the body limit of {}
  // bytes".
  TooLarge,
  // The whole answers being read would pass the registry's answer budget:
  // "proxy connector {} upstream answer does not fit the answer budget of
  // {} bytes" (the answers in flight hold the rest).
  OverBudget,
  // The answer's head is larger than the client's head bound:
  // "proxy connector {} upstream answer head is larger than {} bytes".
  HeadTooLarge,
  // The upstream's final status is an interim one (1xx):
  // "proxy connector {} upstream sent the interim status {} as its answer".
  Interim,
  // A status outside 200-299: "proxy connector {} upstream returned {}: {}"
  // (the status with its reason phrase, the error body as text).
  Status,
  // A redirect to another origin, not followed:
  // "proxy connector {} upstream redirected with {} to another origin ({})"
  // (the status with its reason phrase, the redacted target; `shown`
  // leaves the target out).
  Redirect,
  // The answer could not be translated back:
  // "wire_format=openai response translation: {}".
  Translate,
};

struct CallError {
  CallFailure failure = CallFailure::Send;
  Error error;                     // message and causes
  std::optional<unsigned> status;  // the upstream's status, when one came
  std::optional<net::ClientErrorCode> client_code;  // Send: the client's own code
  // What a client of the hub may read of the failure, when that differs
  // from text(): the same without the upstream's URL, a redirect's target
  // or the HTTP client's own words (which may name the host). Empty: text()
  // holds nothing of the kind.
  std::string shown;  // The whole chain on one line ("context: cause").
  [[nodiscard]] std::string text() const { return error.one_line(); }
};

// The text a client may read of an exchange with an upstream that failed
// with `code` before the answer was whole; `subject` names the connector
// ("proxy connector c"). Never the URL nor the client's own words:
//   Connect         "{} upstream unreachable: no connection could be opened"
//   Tls             "{} upstream unreachable: the TLS handshake failed"
//   Timeout         "{} upstream timed out"
//   TooLarge        "{} upstream answer is too large"
//   Transport       "{} upstream connection broke before the answer was whole"
//   InvalidRequest  "{} upstream request could not be built"
//   Cancelled       "{} call cancelled"
//   Busy            "{} upstream busy"
[[nodiscard]] std::string exchange_failure_text(std::string_view subject, net::ClientErrorCode code);

// Decides, per request, how a URL is dialled: whether it may be sent at all
// (an error text when not) and whether proxies named by the environment may
// carry it. Empty: every http(s) URL without user information, directly or
// through the environment's proxies as the client decides.
using DialPolicy = std::function<std::expected<void, std::string>(std::string_view url, net::ClientRequest& request)>;

struct CallOptions {
  // The whole answer's bound; unset: the registry client's own.
  std::optional<std::uint64_t> max_body_bytes;
  DialPolicy dial;
};

// The whole call: the answer body (translated back for `open_ai` entries).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, CallError>> call_connector(
    const ProxyRegistry& registry, std::string connector_id, std::string body, std::optional<std::string> model,
    CallOptions options = {});

// The streamed call: after the upstream's 2xx head, the receiving end of the
// relay's channel. The relay runs on the caller's executor. A status outside
// 200-299 reads at most kErrorBodyKeep bytes of the body (a failed read
// counts as empty) and fails with Status. `entry` is read only until the
// head is in: it must live until the returned awaitable completes.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<ChunkReceiver>, CallError>> call_connector_stream(
    const ProxyRegistry& registry, const ProxyConnectorEntry& entry, std::string connector_id, std::string body,
    std::optional<std::string> model, CallOptions options = {});

// The standard reason phrase of `status`, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(unsigned status);

// `url` fit for a log line or an error text: user information becomes
// "***", and the value of every query parameter whose name holds "key",
// "token", "secret", "password", "passwd", "auth", "sig", "credential" or
// "session" (ASCII case-insensitive) becomes "REDACTED". Text that does not
// parse as a URL is returned with everything after the first "?" dropped.
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace zelm::pipeline::proxy

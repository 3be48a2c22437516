// wasm/wasi/http.h: outgoing HTTP for components, wasi:http 0.2.6.
//
// `add_http_to_linker` defines every function and resource of
// wasi:http/types and wasi:http/outgoing-handler over a wasi::Context (the
// server-side resources, incoming-request, response-outparam and
// outgoing-response, are linkable and usable as plain values; nothing ever
// hands a guest an incoming request).
//
// `handle` turns the guest's request into a `Request` and `SendSettings`:
//   - the method must be a token: otherwise HTTP-request-method-invalid;
//   - the scheme `http` or `https`, `https` when absent; any other:
//     HTTP-protocol-error;
//   - an authority is required (HTTP-request-URI-invalid); it also becomes
//     the `host` field, replacing any the guest set;
//   - each time-out the guest's request-options leave unset is 600 s.
// It then asks the Sender to admit it (a refusal is handle's error) and
// answers the future at once. The body is written after `handle` as well as
// before; the Sender gets the request once the guest has finished the body
// (at once when the guest never took the body), so the whole body is held
// before anything is sent, bounded by `HttpOptions::max_request_body`.
//
// Request framing is the guest's: a `content-length` field must match what
// is written (a longer write fails the stream, a shorter finish fails, both
// with HTTP-request-body-size).
//
// The response streams: the Sender feeds an Exchange from any thread; the
// guest's reads take what has come, the blocking forms and poll suspend the
// call until more comes (Options::notify wakes the driver). An Exchange
// holds at most `kExchangeWindow` unread bytes: a Sender waits for room
// before pushing more, so a response never sits whole in memory.
//
// Dropping the future before it resolves, or the response body before its
// end, cancels the exchange (Exchange::cancelled(), and on_cancel runs); so
// does the context's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wasm/component/instance.h"
#include "wasm/wasi/wasi.h"

namespace zelm::wasm::wasi::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// wasi:http's error-code: the case index in the WIT variant, and the
// payload members the case has (unused ones stay empty).
struct ErrorCode {
  enum Case : std::uint8_t {
    DnsTimeout,
    DnsError,  // text: rcode, number: info-code
    DestinationNotFound,
    DestinationUnavailable,
    DestinationIpProhibited,
    DestinationIpUnroutable,
    ConnectionRefused,
    ConnectionTerminated,
    ConnectionTimeout,
    ConnectionReadTimeout,
    ConnectionWriteTimeout,
    ConnectionLimitReached,
    TlsProtocolError,
    TlsCertificateError,
    TlsAlertReceived,  // number: alert-id, text: alert-message
    HttpRequestDenied,
    HttpRequestLengthRequired,
    HttpRequestBodySize,  // number
    HttpRequestMethodInvalid,
    HttpRequestUriInvalid,
    HttpRequestUriTooLong,
    HttpRequestHeaderSectionSize,  // number
    HttpRequestHeaderSize,         // text: field name, number: field size
    HttpRequestTrailerSectionSize,  // number
    HttpRequestTrailerSize,         // text, number
    HttpResponseIncomplete,
    HttpResponseHeaderSectionSize,  // number
    HttpResponseHeaderSize,         // text, number
    HttpResponseBodySize,           // number
    HttpResponseTrailerSectionSize,  // number
    HttpResponseTrailerSize,         // text, number
    HttpResponseTransferCoding,      // text
    HttpResponseContentCoding,       // text
    HttpResponseTimeout,
    HttpUpgradeFailed,
    HttpProtocolError,
    LoopDetected,
    ConfigurationError,
    InternalError,  // text
  };
  Case code = InternalError;
  std::optional<std::string> text;
  std::optional<std::uint64_t> number;

  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

// The WIT value of `e` (a case of error-code), and back. from_val answers
// nullopt for a value that is not an error-code.
[[nodiscard]] component::Val to_val(const ErrorCode& e);
[[nodiscard]] std::optional<ErrorCode> from_val(const component::Val& v);
// The case name as the WIT spells it ("connection-read-timeout").
[[nodiscard]] std::string_view case_name(ErrorCode::Case c);

// An outgoing request as handle() hands it over.
struct Request {
  std::string method;     // a token: "GET", "POST", or the guest's own
  std::string scheme;     // "http" or "https"
  std::string authority;  // host with optional port, never empty
  std::string path_with_query;  // "/" when the guest set none
  Fields fields;          // the guest's fields, then `host`
  std::string body;       // the whole body
  std::optional<Fields> trailers;
};

struct SendSettings {
  bool tls = true;
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(600)};
  std::chrono::nanoseconds first_byte_timeout{std::chrono::seconds(600)};
  std::chrono::nanoseconds between_bytes_timeout{std::chrono::seconds(600)};
};

// The most unread response bytes an Exchange holds.
inline constexpr std::size_t kExchangeWindow = 256 * 1024;

// One request's answer, filled by a Sender from any thread and read by the
// guest's context. Calls after the first respond()/fail() of the head, or
// after the body ended, are ignored.
class Exchange {
 public:
  explicit Exchange(std::function<void()> notify);

  // The response head arrived; with it the body bytes already received
  // (`body`, may be empty; no more than the Sender would push without
  // waiting for room) and, when `ended`, the body's normal end. The guest
  // is told once for all of it, so a small answer that came whole wakes it
  // once.
  void respond(std::uint16_t status, Fields headers, std::string body = {}, bool ended = false);
  // The request failed before a head arrived.
  void fail(ErrorCode e);
  // A piece of the response body. Answers false when the exchange was
  // cancelled (the Sender should stop).
  bool push(std::string bytes);
  // The body ended normally, with optional trailers, or with a failure.
  void end(std::optional<Fields> trailers = std::nullopt);
  void end_with(ErrorCode e);

  // Blocks until fewer than kExchangeWindow bytes are unread, the exchange
  // is cancelled, or `max` has passed; answers true when there is room. For
  // Senders on a thread of their own.
  bool wait_for_room(std::chrono::nanoseconds max);
  // Runs `f` once (on whichever thread frees room or cancels) when there is
  // room; at once when there is room now. For Senders on a reactor.
  void on_room(std::function<void()> f);
  // True when fewer than kExchangeWindow bytes are unread (or they are
  // discarded) and the exchange is not cancelled.
  [[nodiscard]] bool has_room() const;
  [[nodiscard]] bool cancelled() const;
  // Runs `f` once when the exchange is cancelled (at once if it is).
  void on_cancel(std::function<void()> f);

  // The guest side (the context's thread).
  struct Head {
    std::uint16_t status = 0;
    Fields headers;
  };
  struct Read {
    std::string data;
    bool end = false;
    std::optional<ErrorCode> error;
  };
  [[nodiscard]] std::optional<std::expected<Head, ErrorCode>> take_head();
  [[nodiscard]] bool head_ready() const;
  [[nodiscard]] Read read(std::size_t max);
  [[nodiscard]] bool body_ready() const;
  // The body's end as future-trailers answers it; nullopt before the end.
  [[nodiscard]] std::optional<std::expected<std::optional<Fields>, ErrorCode>> trailers() const;
  // Unread bytes are dropped and later ones discarded (incoming-body.finish).
  void discard();
  void cancel();

 private:
  void room_freed(std::unique_lock<std::mutex>& lock);
  mutable std::mutex mu_;
  std::condition_variable room_cv_;
  std::function<void()> notify_;
  std::optional<std::expected<Head, ErrorCode>> head_;
  bool head_taken_ = false;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool discard_ = false;
  std::optional<std::expected<std::optional<Fields>, ErrorCode>> end_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> on_cancel_;
  std::vector<std::function<void()>> on_room_;
};

// What sends the requests: the hub's egress client, or a test client.
class Sender {
 public:
  virtual ~Sender() = default;
  // At handle(), before the body: nullopt lets the request go on; an error
  // code is handle's answer and nothing is sent. Called on the context's
  // thread; `request.body` is empty here.
  [[nodiscard]] virtual std::optional<ErrorCode> admit(const Request& request, const SendSettings& settings) = 0;
  // Sends an admitted request, whole. Must not block: it reports through
  // `exchange` from any thread, and stops when the exchange is cancelled.
  virtual void send(Request request, SendSettings settings, std::shared_ptr<Exchange> exchange) = 0;
};

struct HttpOptions {
  // The most body bytes a guest may write into one outgoing request.
  std::uint64_t max_request_body = 16 * 1024 * 1024;
  // The most fields (header or trailer lines) one fields object holds, and
  // the most bytes of names and values in it.
  std::size_t max_fields = 1024;
  std::size_t max_field_bytes = 1024 * 1024;
};

// Defines wasi:http/types@0.2.6 and wasi:http/outgoing-handler@0.2.6 in
// `linker` over `context` (whose add_to_linker defines wasi:io and the rest).
void add_http_to_linker(component::Linker& linker, const std::shared_ptr<Context>& context,
                        std::shared_ptr<Sender> sender, HttpOptions options = {});

// The same for a linker shared by many stores (with wasi::add_to_linker's
// shared form): each call sends through the sender bound to its store.
// Per call, after wasi::bind_to_store(store, context): bind_to_store(store,
// context, sender) with the same context.
// A wasi:http call in a store without a sender traps.
void add_http_to_linker(component::Linker& linker, HttpOptions options);
void bind_to_store(wasm::Store& store, const std::shared_ptr<Context>& context, std::shared_ptr<Sender> sender);

}  // namespace zelm::wasm::wasi::http

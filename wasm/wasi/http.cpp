// wasi:http 0.2.6 types and outgoing-handler over a wasi::Context (see
// http.h).
#include "wasm/wasi/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/lower.h"
#include "wasm/component/wit.h"
#include "wasm/wasi/state.h"

namespace zelm::wasm::wasi::http {

using component::HostAnswer;
using component::Linker;
using component::ResourceType;
using component::Val;
using component::WitScope;

// ---------------------------------------------------------------- error-code

namespace {

// Names the shape of the data an error case carries, so that to_val() and from_val() can switch
// over a few shapes instead of over each case. Dns, Alert and the two field-size shapes are
// records of two options; the Opt shapes wrap a single option.
enum class Payload { None, Dns, Alert, OptU64, OptU32, OptFieldSize, FieldSize, OptString };

struct CaseInfo {
  const char* name;
  Payload payload;
};

// Indexed by ErrorCode::Case and also by the case index of the WIT variant, so the order here, in
// that enum and in the error-code text of kTypeDecls must agree. HTTP-request-body-size, for
// instance, stands at index 17 in this table and in the WIT text. A case added or moved in one
// place shifts the meaning of those after it unless the others change too.
constexpr std::array<CaseInfo, 39> kCases = {{
    {"DNS-timeout", Payload::None},
    {"DNS-error", Payload::Dns},
    {"destination-not-found", Payload::None},
    {"destination-unavailable", Payload::None},
    {"destination-IP-prohibited", Payload::None},
    {"destination-IP-unroutable", Payload::None},
    {"connection-refused", Payload::None},
    {"connection-terminated", Payload::None},
    {"connection-timeout", Payload::None},
    {"connection-read-timeout", Payload::None},
    {"connection-write-timeout", Payload::None},
    {"connection-limit-reached", Payload::None},
    {"TLS-protocol-error", Payload::None},
    {"TLS-certificate-error", Payload::None},
    {"TLS-alert-received", Payload::Alert},
    {"HTTP-request-denied", Payload::None},
    {"HTTP-request-length-required", Payload::None},
    {"HTTP-request-body-size", Payload::OptU64},
    {"HTTP-request-method-invalid", Payload::None},
    {"HTTP-request-URI-invalid", Payload::None},
    {"HTTP-request-URI-too-long", Payload::None},
    {"HTTP-request-header-section-size", Payload::OptU32},
    {"HTTP-request-header-size", Payload::OptFieldSize},
    {"HTTP-request-trailer-section-size", Payload::OptU32},
    {"HTTP-request-trailer-size", Payload::FieldSize},
    {"HTTP-response-incomplete", Payload::None},
    {"HTTP-response-header-section-size", Payload::OptU32},
    {"HTTP-response-header-size", Payload::FieldSize},
    {"HTTP-response-body-size", Payload::OptU64},
    {"HTTP-response-trailer-section-size", Payload::OptU32},
    {"HTTP-response-trailer-size", Payload::FieldSize},
    {"HTTP-response-transfer-coding", Payload::OptString},
    {"HTTP-response-content-coding", Payload::OptString},
    {"HTTP-response-timeout", Payload::None},
    {"HTTP-upgrade-failed", Payload::None},
    {"HTTP-protocol-error", Payload::None},
    {"loop-detected", Payload::None},
    {"configuration-error", Payload::None},
    {"internal-error", Payload::OptString},
}};

// An unset C++ optional becomes the WIT `none`, and a set one `some`, so an empty string stays
// distinct from no string.
Val opt_string(const std::optional<std::string>& s) { return s ? Val::some(Val::string(*s)) : Val::none(); }
// `make` picks the WIT width. ErrorCode keeps its number as 64 bits for each case, while the WIT
// types want u8, u16, u32 or u64, and a value of the wrong kind would not fit the declared type.
template <class F>
Val opt_number(const std::optional<std::uint64_t>& n, F make) {
  return n ? Val::some(make(*n)) : Val::none();
}
Val u16v(std::uint64_t n) { return Val::u16(static_cast<std::uint16_t>(n)); }
Val u8v(std::uint64_t n) { return Val::u8(static_cast<std::uint8_t>(n)); }
Val u32v(std::uint64_t n) { return Val::u32(static_cast<std::uint32_t>(n)); }
Val u64v(std::uint64_t n) { return Val::u64(n); }
// Builds the field-size-payload record. Record fields are positional, so the name must come first
// and the size second, as kTypeDecls declares them.
Val field_size(const ErrorCode& e) { return Val::record({opt_string(e.text), opt_number(e.number, u32v)}); }

// Case 0 of a WIT option is `none` and case 1 is `some`. The payload pointer is tested as well, so
// an option without one reads as unset and is not dereferenced.
std::optional<std::string> get_string(const Val& opt) {
  if (opt.case_index() == 0 || !opt.payload()) return std::nullopt;
  return opt.payload()->str();
}
std::optional<std::uint64_t> get_number(const Val& opt) {
  if (opt.case_index() == 0 || !opt.payload()) return std::nullopt;
  return opt.payload()->as_u64();
}

}  // namespace

std::string_view case_name(ErrorCode::Case c) { return kCases[static_cast<std::size_t>(c)].name; }

// The enum value doubles as the variant's case index, and kCases tells which payload to build from
// the two loose members `text` and `number`. A body-size error with number 12 becomes variant 17
// holding some(12), and the same error without a number becomes variant 17 holding none.
Val to_val(const ErrorCode& e) {
  const auto index = static_cast<std::uint32_t>(e.code);
  switch (kCases[index].payload) {
    case Payload::None: return Val::variant(index);
    case Payload::Dns: return Val::variant(index, Val::record({opt_string(e.text), opt_number(e.number, u16v)}));
    // The alert record puts the number before the text, the reverse of the DNS and field-size
    // records, so it cannot share their layout here or in from_val().
    case Payload::Alert: return Val::variant(index, Val::record({opt_number(e.number, u8v), opt_string(e.text)}));
    case Payload::OptU64: return Val::variant(index, opt_number(e.number, u64v));
    case Payload::OptU32: return Val::variant(index, opt_number(e.number, u32v));
    case Payload::OptFieldSize:
      // Here the whole record is optional. With neither text nor number it is `none`; with just
      // one of them it is `some` record whose other field is `none`.
      return Val::variant(index, e.text || e.number ? Val::some(field_size(e)) : Val::none());
    case Payload::FieldSize: return Val::variant(index, field_size(e));
    case Payload::OptString: return Val::variant(index, opt_string(e.text));
  }
  // The switch returns for each enumerator, so this line gives a result just for a payload value
  // outside the enum.
  return Val::variant(index);
}

// The inverse of to_val(). A value that is not a variant, or whose index lies past the table,
// gives nullopt. A known case with a missing or oddly shaped payload still gives the error code,
// with text and number left unset, so the case itself is not lost.
std::optional<ErrorCode> from_val(const Val& v) {
  if (v.kind() != component::Kind::Variant || v.case_index() >= kCases.size()) return std::nullopt;
  ErrorCode e;
  e.code = static_cast<ErrorCode::Case>(v.case_index());
  const Val* p = v.payload();
  // Reads a record laid out as text, then number, which fits both the DNS and the field-size
  // payloads. The size check guards the two index accesses; a record of another length leaves both
  // members unset.
  auto fields_of = [&](const Val& rec) {
    if (rec.items().size() == 2) {
      e.text = get_string(rec.items()[0]);
      e.number = get_number(rec.items()[1]);
    }
  };
  switch (kCases[v.case_index()].payload) {
    case Payload::None: break;
    case Payload::Dns:
      if (p) fields_of(*p);
      break;
    case Payload::Alert:
      if (p && p->items().size() == 2) {
        e.number = get_number(p->items()[0]);
        e.text = get_string(p->items()[1]);
      }
      break;
    case Payload::OptU64:
    case Payload::OptU32:
      if (p) e.number = get_number(*p);
      break;
    case Payload::OptFieldSize:
      // One more level to unwrap than for FieldSize: the payload is an option, and the record sits
      // inside its `some`.
      if (p && p->case_index() == 1 && p->payload()) fields_of(*p->payload());
      break;
    case Payload::FieldSize:
      if (p) fields_of(*p);
      break;
    case Payload::OptString:
      if (p) e.text = get_string(*p);
      break;
  }
  return e;
}

// ---------------------------------------------------------------- Exchange

Exchange::Exchange(std::function<void()> notify) : notify_(std::move(notify)) {}

// The first outcome wins: once a head or an error is stored, or the exchange is cancelled, a later
// call changes nothing and wakes nobody. With `ended` set, this one call delivers the status, the
// body and an end without trailers. The body is appended without a check against the window, since
// a sender learns about room from wait_for_room(), on_room() or has_room().
void Exchange::respond(std::uint16_t status, Fields headers, std::string body, bool ended) {
  {
    std::lock_guard lock(mu_);
    if (head_ || cancelled_) return;
    head_ = Head{status, std::move(headers)};
    if (!end_ && !discard_) buffer_ += body;
    // emplace() is needed because the stored type nests optionals. Assigning nullopt would clear
    // end_ itself, meaning "not ended", whereas this stores an end that has no trailers.
    if (ended && !end_) end_.emplace(std::nullopt);
  }
  // Called after the lock is released, here and in the methods below. mu_ is not recursive, so a
  // callback that came back into this exchange while it was held would deadlock.
  if (notify_) notify_();
}

// For a failure before any response head. The error goes into both the head and the end, so a
// guest waiting for the response and a reader of the body or trailers both see it. After a head
// has been stored this does nothing; end_with() covers that stage.
void Exchange::fail(ErrorCode e) {
  {
    std::lock_guard lock(mu_);
    if (head_ || cancelled_) return;
    head_ = std::unexpected(e);
    end_ = std::unexpected(std::move(e));
  }
  if (notify_) notify_();
}

// The result tells the sender whether to go on: false means cancelled. True does not promise that
// the bytes were kept, because after discard() or after the end they are dropped, and the sender
// may still carry on to the trailers. An empty chunk returns early and causes no wakeup.
bool Exchange::push(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    if (end_ || bytes.empty()) return true;
    if (!discard_) buffer_ += bytes;
  }
  if (notify_) notify_();
  return true;
}

void Exchange::end(std::optional<Fields> trailers) {
  {
    std::lock_guard lock(mu_);
    if (end_ || cancelled_) return;
    // An empty `trailers` still sets end_, as an end without trailers, so body_ready() and
    // trailers() report the end either way.
    end_ = std::move(trailers);
  }
  if (notify_) notify_();
}

void Exchange::end_with(ErrorCode e) {
  {
    std::lock_guard lock(mu_);
    if (end_ || cancelled_) return;
    // Without this, a failure before the head would end the body but leave head_ready() false, and
    // a guest polling the future response would not be woken by it. If a head has arrived, it
    // stays as it is and just the body fails.
    if (!head_) head_ = std::unexpected(e);
    end_ = std::unexpected(std::move(e));
  }
  if (notify_) notify_();
}

// Blocks a sending thread until fewer than kExchangeWindow unread bytes remain, or `max` passes.
// Unread means the buffer's size minus offset_, as bytes already read may still sit at its front.
// Cancel and discard also end the wait, but cancel answers false. On false the caller needs
// cancelled() to tell a cancel from a timeout.
bool Exchange::wait_for_room(std::chrono::nanoseconds max) {
  std::unique_lock lock(mu_);
  auto room = [&] { return cancelled_ || discard_ || buffer_.size() - offset_ < kExchangeWindow; };
  room_cv_.wait_for(lock, max, room);
  return !cancelled_ && room();
}

// The callback form of wait_for_room(). `f` runs once: at once on this thread if there is room or
// the exchange is cancelled or discarding, otherwise later on the thread that reads, discards or
// cancels. Since a cancel also runs it, `f` must ask has_room() or cancelled() and not take the
// call itself as room.
void Exchange::on_room(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_ && !discard_ && buffer_.size() - offset_ >= kExchangeWindow) {
      on_room_.push_back(std::move(f));
      return;
    }
  }
  f();
}

bool Exchange::has_room() const {
  std::lock_guard lock(mu_);
  return !cancelled_ && (discard_ || buffer_.size() - offset_ < kExchangeWindow);
}

bool Exchange::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// A callback registered after the cancel runs at once, so a sender that registers late does not
// miss it. The check and the push_back share one lock, which leaves no gap for cancel() to slip in
// between.
void Exchange::on_cancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      on_cancel_.push_back(std::move(f));
      return;
    }
  }
  f();
}

// Gives the head out once. head_ stays set after the move, so head_ready() keeps answering true
// and a pollable on it stays ready, while head_taken_ stops a second caller from getting the
// moved-from value.
std::optional<std::expected<Exchange::Head, ErrorCode>> Exchange::take_head() {
  std::lock_guard lock(mu_);
  if (!head_ || head_taken_) return std::nullopt;
  head_taken_ = true;
  return std::move(*head_);
}

bool Exchange::head_ready() const {
  std::lock_guard lock(mu_);
  return head_.has_value();
}

// Must be entered with the lock held. If there is room it unlocks, wakes blocked senders and runs
// the waiting callbacks; otherwise it returns with the lock still held. Callers therefore must not
// touch guarded members after calling it. The list is swapped out first, so each callback runs
// once and may register itself again.
void Exchange::room_freed(std::unique_lock<std::mutex>& lock) {
  if (buffer_.size() - offset_ >= kExchangeWindow) return;
  std::vector<std::function<void()>> run;
  run.swap(on_room_);
  lock.unlock();
  room_cv_.notify_all();
  for (auto& f : run) f();
}

// Does not block. Data comes before the end: with bytes left, `end` stays false even if end_ is
// set, and a later call on the empty buffer reports the end and its error. Empty data without
// `end` means nothing has arrived yet. With 10 unread bytes and a `max` of 4, the call returns 4,
// moves offset_ on by 4 and leaves 6.
Exchange::Read Exchange::read(std::size_t max) {
  std::unique_lock lock(mu_);
  Read r;
  std::size_t avail = buffer_.size() - offset_;
  if (avail > 0) {
    std::size_t n = std::min(avail, max);
    r.data = buffer_.substr(offset_, n);
    offset_ += n;
    // Reading advances offset_ instead of erasing, which would shift the remaining bytes on each
    // small read. The consumed front is dropped when the buffer runs empty or when it exceeds one
    // window, so a stream that is never quite drained does not grow the buffer without end.
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    } else if (offset_ > kExchangeWindow) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    room_freed(lock);
    return r;
  }
  if (end_) {
    r.end = true;
    if (!end_->has_value()) r.error = end_->error();
  }
  return r;
}

// The end counts as ready too; otherwise a guest that polls after the last byte would wait for
// data that does not come.
bool Exchange::body_ready() const {
  std::lock_guard lock(mu_);
  return buffer_.size() > offset_ || end_.has_value();
}

std::optional<std::expected<std::optional<Fields>, ErrorCode>> Exchange::trailers() const {
  std::lock_guard lock(mu_);
  return end_;
}

// Used when the guest is done with the body but still wants the trailers. Buffered bytes go, later
// ones are dropped on arrival, and senders stopped by a full window are released so they can run
// on to the end.
void Exchange::discard() {
  std::unique_lock lock(mu_);
  discard_ = true;
  buffer_.clear();
  offset_ = 0;
  room_freed(lock);
}

// Takes effect once. The flag is set and both callback lists are swapped out under the lock, then
// the callbacks run without it, since they may call back into the exchange. Room callbacks run as
// well, because a sender parked on a full window would otherwise stay parked. notify_ is not
// called here.
void Exchange::cancel() {
  std::vector<std::function<void()>> run, room;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    run.swap(on_cancel_);
    room.swap(on_room_);
  }
  room_cv_.notify_all();
  for (auto& f : run) f();
  for (auto& f : room) f();
}

// ---------------------------------------------------------------- objects

namespace {

constexpr const char* kTypes = "wasi:http/types@0.2.6";
constexpr const char* kHandler = "wasi:http/outgoing-handler@0.2.6";

using Result = std::expected<std::vector<Val>, std::string>;
// Host functions answer in one of two ways: a list of results, or an error string that traps. A
// WIT-level error is not a trap; it is an ordinary result built with Val::err and passed through
// one().
Result one(Val v) { return std::vector<Val>{std::move(v)}; }
Result none() { return std::vector<Val>{}; }
Result trap(std::string text) { return std::unexpected(std::move(text)); }
Result too_many() { return trap("too many WASI resources"); }

// For WIT text built into this program. A parse error there is a programming mistake that no
// caller could handle, so it prints the message and aborts at link setup instead of returning.
template <class T>
T must(std::expected<T, std::string> v) {
  if (!v) {
    std::fprintf(stderr, "wasm/wasi/http: built-in WIT text: %s\n", v.error().c_str());
    std::abort();
  }
  return std::move(*v);
}

// Tags under which Http::make() files objects and Http::get() looks them up. Each kind also needs
// a row in kResources: the linker setup fills Shared::rt from that table, and Http::rt() uses
// map::at, which throws for a kind that has no row.
enum Kind : int {
  kFields = 100,
  kIncomingRequest,
  kOutgoingRequest,
  kRequestOptions,
  kResponseOutparam,
  kIncomingResponse,
  kIncomingBody,
  kFutureTrailers,
  kOutgoingResponse,
  kOutgoingBody,
  kFutureIncomingResponse,
};
constexpr std::pair<Kind, const char*> kResources[] = {
    {kFields, "fields"},
    {kIncomingRequest, "incoming-request"},
    {kOutgoingRequest, "outgoing-request"},
    {kRequestOptions, "request-options"},
    {kResponseOutparam, "response-outparam"},
    {kIncomingResponse, "incoming-response"},
    {kIncomingBody, "incoming-body"},
    {kFutureTrailers, "future-trailers"},
    {kOutgoingResponse, "outgoing-response"},
    {kOutgoingBody, "outgoing-body"},
    {kFutureIncomingResponse, "future-incoming-response"},
};

// header-error cases.
constexpr std::uint32_t kInvalidSyntax = 0, kImmutable = 2;

// The characters HTTP allows in a token, used for field names and custom methods. The parameter is
// unsigned because std::isalnum is undefined for negative values, which a plain char can hold for
// bytes of 0x80 and above; is_token() casts for the same reason.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}
// A field value: visible characters, spaces and tabs, obs-text; no CR, LF
// or NUL (no header injection), no leading or trailing whitespace.
bool is_field_value(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  // An empty value is accepted, and it must be tested first because front() and back() are
  // undefined on an empty string.
  return v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t');
}
// No controls, spaces or characters that would end the part early.
bool is_uri_part(std::string_view s, std::string_view refused) {
  // Bytes of 0x80 and above pass, and so does an empty string. Http::handle() deals with empties
  // later: an empty path becomes "/" and an empty authority is refused.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f || refused.find(static_cast<char>(c)) != std::string_view::npos) return false;
  return true;
}
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

struct FieldsObj {
  Fields entries;
  bool immutable = false;
};

// method and scheme as their WIT values: case index, and the text of other.
struct Choice {
  std::uint32_t index = 0;
  std::string other;
};
// Indexed by the case of the WIT `method` variant, so the order must match kTypeDecls: get is 0,
// patch is 8, and `other`, which carries its own text, is 9. The scheme variant has HTTP at 0,
// HTTPS at 1 and `other` at 2.
constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr std::uint32_t kMethodOther = 9, kSchemeOther = 2;

Val choice_val(const Choice& c, std::uint32_t other) {
  return c.index == other ? Val::variant(other, Val::string(c.other)) : Val::variant(c.index);
}
// A payload exists just for the `other` case, so for a built-in method or scheme the text stays
// empty and the index alone says which it is.
Choice choice_of(const Val& v) {
  Choice c{v.case_index(), {}};
  if (v.payload()) c.other = v.payload()->str();
  return c;
}

struct PendingSend;

// An outgoing body: what the guest wrote, bounded, and the send that waits
// for its end.
struct BodyState {
  // Collected in full and moved into the request when it is sent; nothing goes out while the guest
  // is still writing.
  std::string data;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> content_length;
  // Stays true after the stream is dropped, so a body gives out its stream once. stream_alive
  // tells whether that stream still exists, and finish traps while it does.
  bool stream_taken = false;
  bool stream_alive = false;
  bool finished = false;
  // Set by a refused write, by a length mismatch at finish, or by dropping the body unfinished.
  // maybe_send() looks at it before `finished`, so a failed body fails its request instead of
  // being sent.
  std::optional<ErrorCode> failure;
  std::optional<Fields> trailers;
  // Set when handle() runs, null before that. The request may be handled before or after its body
  // is finished, and maybe_send() is called on both occasions.
  std::shared_ptr<PendingSend> pending;
  bool stream_closed() const { return finished || failure.has_value(); }
};

// A request that was admitted but still waits for its body. It shares the exchange with the
// guest's future, so an error stored there reaches the guest through that future.
struct PendingSend {
  Request request;
  SendSettings settings;
  std::shared_ptr<Exchange> exchange;
};

// What the guest has set so far; defaults are filled in by Http::handle(). An unset scheme means
// https and an unset path "/", while an unset authority is refused there.
struct OutRequest {
  Choice method;
  std::optional<Choice> scheme;
  std::optional<std::string> authority;
  std::optional<std::string> path;
  Fields headers;
  std::shared_ptr<BodyState> body;  // set once body() was called
  bool body_taken = false;
};

struct OptionsObj {
  std::optional<std::uint64_t> connect, first_byte, between;
};

// First link in a chain of holders that decides who cancels an abandoned exchange. Dropping the
// future untaken cancels it; once the head is taken, the duty passes to the incoming-response,
// then to its body and stream, and after finish to future-trailers. A flag at each step says that
// the next holder has taken over.
struct FutureResponse {
  std::shared_ptr<Exchange> exchange;
  bool taken = false;
};

// The response body's two guest-side holders (incoming-body and its
// input-stream): the exchange is cancelled when both are gone before the
// body ended, unless finish handed it to future-trailers.
struct ResponseBody {
  std::shared_ptr<Exchange> exchange;
  bool body_alive = true;
  bool stream_alive = false;
  bool stream_taken = false;
  bool finished = false;
  void maybe_cancel() const {
    if (!body_alive && !stream_alive && !finished && !exchange->trailers()) exchange->cancel();
  }
};

struct IncomingResponse {
  std::uint16_t status = 0;
  Fields headers;
  std::shared_ptr<Exchange> exchange;
  bool consumed = false;
};

struct FutureTrailers {
  std::shared_ptr<Exchange> exchange;
  bool taken = false;
};

struct OutResponse {
  std::uint16_t status = 200;
  Fields headers;
  std::shared_ptr<BodyState> body;
  bool body_taken = false;
};

// The output stream of an outgoing body.
class BodySink final : public ByteSink {
 public:
  explicit BodySink(std::shared_ptr<BodyState> body) : body_(std::move(body)) {}
  std::optional<ErrorInfo> write(std::string_view bytes) override {
    BodyState& b = *body_;
    std::uint64_t total = b.data.size() + bytes.size();
    // The declared length is checked before the general limit, so the message names the tighter
    // promise when both are broken. Either failure leaves the data untouched: with a
    // content-length of 10 and 8 bytes stored, a write of 3 gives a total of 11 and none of the 3
    // is appended.
    if (b.content_length && total > *b.content_length)
      return fail(ErrorCode{ErrorCode::HttpRequestBodySize, std::nullopt, total},
                  fmt::format("the body's {} bytes exceed its content-length {}", total, *b.content_length));
    if (total > b.limit)
      return fail(ErrorCode{ErrorCode::HttpRequestBodySize, std::nullopt, total},
                  fmt::format("the body's {} bytes exceed the limit of {}", total, b.limit));
    b.data.append(bytes);
    return std::nullopt;
  }
  [[nodiscard]] bool closed() const override { return body_->stream_closed(); }
  void dropped() override { body_->stream_alive = false; }

 private:
  // Records the failure on the shared body as well as returning it to the writer. closed() is true
  // from then on, and outgoing-body.finish later reports the same error instead of sending a
  // truncated request.
  std::optional<ErrorInfo> fail(ErrorCode e, std::string text) {
    body_->failure = e;
    return ErrorInfo{std::move(text), to_val(e)};
  }
  std::shared_ptr<BodyState> body_;
};

// The input stream of an incoming body.
class BodySource final : public ByteSource {
 public:
  explicit BodySource(std::shared_ptr<ResponseBody> body) : body_(std::move(body)) {}
  Read read(std::size_t max) override {
    Exchange::Read r = body_->exchange->read(max);
    Read out{std::move(r.data), r.end, std::nullopt};
    // The exchange gives its error on each read past the data, but the guest's stream gets it
    // once. Later reads show just the end.
    if (r.error && !reported_) {
      reported_ = true;
      out.error = ErrorInfo{fmt::format("HTTP response body failed: {}", case_name(r.error->code)), to_val(*r.error)};
    }
    return out;
  }
  [[nodiscard]] bool ready() const override { return body_->exchange->body_ready(); }
  void dropped() override {
    body_->stream_alive = false;
    body_->maybe_cancel();
  }

 private:
  std::shared_ptr<ResponseBody> body_;
  bool reported_ = false;
};

// Finds the first content-length whose whole value is a decimal number that fits 64 bits; the
// body's writes are then held to it. Other entries of that name are passed over: for "12a"
// from_chars yields 12 but stops before the "a", so `end` is not the value's end and the search
// goes on.
std::optional<std::uint64_t> content_length_of(const Fields& fields) {
  for (const auto& [name, value] : fields) {
    if (!text::iequals_ascii(name, "content-length")) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

// What a linker's wasi:http functions share: the bounds and the resource
// types.
struct Shared {
  HttpOptions opt;
  std::map<Kind, std::shared_ptr<ResourceType>> rt;
};

// One context's side of wasi:http: its state and its sender.
class Http : public std::enable_shared_from_this<Http> {
 public:
  Http(std::shared_ptr<Context> ctx, std::shared_ptr<Sender> sender, std::shared_ptr<const Shared> shared)
      : ctx_(std::move(ctx)), sender_(std::move(sender)), shared_(std::move(shared)) {}
  Context::State& st() const { return *ctx_->internal_state(); }
  const std::shared_ptr<ResourceType>& rt(Kind k) const { return shared_->rt.at(k); }
  const HttpOptions& opt() const { return shared_->opt; }
  // Makes this the side of a call through a shared linker's functions.
  void attach(const std::shared_ptr<const Shared>& shared) {
    // bind_to_store() creates the Http without a Shared, and rt() and opt() dereference shared_,
    // so this must run before a function body uses either. The comparison spares a reference-count
    // update on repeated calls through the same linker.
    if (shared_ != shared) shared_ = shared;
  }

  // `T` must be the type that was stored under kind `k`. make() erases it to shared_ptr<void>, so
  // a mismatched pair would compile all the same. The result shares ownership, so the object
  // outlives a consume() of its handle within the same call.
  template <class T>
  std::shared_ptr<T> get(Kind k, const Val& handle) const {
    return st().object<T>(k, handle.rep());
  }
  // A fresh own handle of kind `k`; nullopt past the resource bound.
  std::optional<Val> make(Kind k, std::shared_ptr<void> obj, std::function<void()> dropped = {}) {
    // `dropped` travels with the object and is the place where an abandoned resource cancels its
    // exchange or fails its request. Callers set their "taken" flags after a successful make(), so
    // that running out of resources does not mark something as given out.
    auto rep = st().new_object(k, std::move(obj), std::move(dropped));
    if (!rep) return std::nullopt;
    return Val::own(rt(k), *rep);
  }
  // An own handle passed to the host: the host ends it.
  void consume(const Val& own) { st().release(own.rep()); }

  std::optional<Val> make_fields(Fields entries, bool immutable) {
    return make(kFields, std::make_shared<FieldsObj>(FieldsObj{std::move(entries), immutable}));
  }

  // Fields from the guest's list; header-error or a trap past the bounds.
  std::expected<Fields, Result> fields_from(const Val& list) const {
    // The error side of the return type is itself a Result, so a caller can return it unchanged: a
    // syntax error becomes a header-error value for the guest, while breaking a bound becomes a
    // trap. The entry count is tested before the loop, and the byte total as it grows, before the
    // entry is copied.
    Fields out;
    std::size_t bytes = 0;
    if (list.items().size() > opt().max_fields)
      return std::unexpected(trap(fmt::format("fields: {} entries, at most {}", list.items().size(), opt().max_fields)));
    for (const Val& entry : list.items()) {
      const std::string& name = entry.items()[0].str();
      const std::string& value = entry.items()[1].str();
      if (!is_token(name) || !is_field_value(value))
        return std::unexpected(one(Val::err(Val::variant(kInvalidSyntax))));
      bytes += name.size() + value.size();
      if (bytes > opt().max_field_bytes)
        return std::unexpected(trap(fmt::format("fields: more than {} bytes", opt().max_field_bytes)));
      out.emplace_back(name, value);
    }
    return out;
  }
  // Checks one more entry against the bounds of `f`.
  std::optional<std::string> bound(const FieldsObj& f, std::size_t more_entries, std::size_t more_bytes) const {
    // The byte total is recomputed from the entries on each call, so no counter has to be kept in
    // step with set, append and delete. Names and values both count: one entry "a" with value "bc"
    // makes 3 bytes.
    std::size_t bytes = more_bytes;
    for (const auto& [n, v] : f.entries) bytes += n.size() + v.size();
    if (f.entries.size() + more_entries > opt().max_fields)
      return fmt::format("fields: {} entries, at most {}", f.entries.size() + more_entries, opt().max_fields);
    if (bytes > opt().max_field_bytes) return fmt::format("fields: more than {} bytes", opt().max_field_bytes);
    return std::nullopt;
  }

  std::shared_ptr<Exchange> new_exchange() {
    // The callback holds the notifier and not this Http or its context, so an exchange that a
    // sender still owns does not keep the context alive.
    auto ex = std::make_shared<Exchange>([n = st().notifier] { n->notify(); });
    // Context teardown cancels whatever exchanges are left, which tells their senders to stop. The
    // weak pointer lets an exchange that is already finished with be freed before then.
    st().on_teardown.push_back([weak = std::weak_ptr<Exchange>(ex)] {
      if (auto e = weak.lock()) e->cancel();
    });
    return ex;
  }

  // Hands the request over once both handle() and the body's end happened.
  void maybe_send(const std::shared_ptr<BodyState>& body) {
    // Can be called in either order of handle() and finish. Without a pending send it does
    // nothing, and the later handle() calls it again; with one, a failure is passed to the
    // exchange, an unfinished body goes on waiting, and a finished one is sent. Clearing `pending`
    // keeps a request from being sent or failed twice.
    if (!body->pending) return;
    if (body->failure) {
      body->pending->exchange->fail(*body->failure);
      body->pending.reset();
      return;
    }
    if (!body->finished) return;
    auto p = std::move(body->pending);
    body->pending.reset();
    p->request.body = std::move(body->data);
    p->request.trailers = std::move(body->trailers);
    sender_->send(std::move(p->request), p->settings, p->exchange);
  }

  Result handle(std::span<const Val> a);

 private:
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<const Shared> shared_;
};

// What bind_to_store() files a call's Http under in its store.
constexpr char kBoundKey = 0;

// Durations are unsigned in WIT but signed in chrono. The clamp to INT64_MAX comes before the
// cast, since a larger number would turn into a negative timeout; the maximum u64 becomes about
// 292 years.
std::chrono::nanoseconds timeout_or_default(const std::optional<std::uint64_t>& ns) {
  if (!ns) return std::chrono::seconds(600);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*ns, INT64_MAX)));
}

// Answers with handle()'s own error result, which the guest can inspect, and not with a trap. The
// error code carries neither text nor number.
Result refuse(ErrorCode::Case c) { return one(Val::err(to_val(ErrorCode{c, std::nullopt, std::nullopt}))); }

// Turns the guest's request into one for the sender: look up and consume the handles, fill in
// defaults, let the sender admit it, create the exchange and its future, then send now or park it
// on the body. Refusals come back as an error-code result before any exchange exists.
Result Http::handle(std::span<const Val> a) {
  auto req = get<OutRequest>(kOutgoingRequest, a[0]);
  std::shared_ptr<OptionsObj> options;
  // The options handle is owned by this call too, so it is consumed even if the request then
  // proves unknown. `options` keeps the object alive for use further down.
  if (a[1].case_index() == 1) {
    options = get<OptionsObj>(kRequestOptions, *a[1].payload());
    consume(*a[1].payload());
  }
  if (!req) return trap("outgoing-handler.handle: unknown request");
  consume(a[0]);  // the request is the host's from here on, whatever the outcome

  Request out;
  out.method = req->method.index == kMethodOther ? req->method.other : kMethods[req->method.index];
  if (!is_token(out.method)) return refuse(ErrorCode::HttpRequestMethodInvalid);
  SendSettings settings;
  // Index 1 is HTTPS, and an unset scheme is treated the same way. A custom scheme passes
  // set-scheme but is refused here, since the sender is given http or https alone.
  if (!req->scheme || req->scheme->index == 1) {
    out.scheme = "https";
  } else if (req->scheme->index == 0) {
    out.scheme = "http";
    settings.tls = false;
  } else {
    return refuse(ErrorCode::HttpProtocolError);
  }
  if (!req->authority || req->authority->empty()) return refuse(ErrorCode::HttpRequestUriInvalid);
  out.authority = *req->authority;
  out.path_with_query = req->path && !req->path->empty() ? *req->path : "/";
  // Host fields from the guest are left out and one is added from the authority. The request thus
  // carries a single host, which agrees with the authority that admit() is shown.
  for (auto& f : req->headers)
    if (!text::iequals_ascii(f.first, "host")) out.fields.push_back(f);
  out.fields.emplace_back("host", out.authority);
  if (options) {
    settings.connect_timeout = timeout_or_default(options->connect);
    settings.first_byte_timeout = timeout_or_default(options->first_byte);
    settings.between_bytes_timeout = timeout_or_default(options->between);
  }
  // The sender sees the complete head, timeouts and TLS choice before anything is allocated, so a
  // refusal leaves no exchange or future behind.
  if (auto refused = sender_->admit(out, settings)) return one(Val::err(to_val(*refused)));

  auto exchange = new_exchange();
  auto future = std::make_shared<FutureResponse>(FutureResponse{exchange, false});
  // The handle is made before anything is handed to the sender, so running out of resources cannot
  // leave a request under way that no guest can see. Dropping the future before its head was taken
  // cancels the exchange; after that, the incoming-response has that duty.
  auto handle = make(kFutureIncomingResponse, future, [future] {
    if (!future->taken) future->exchange->cancel();
  });
  if (!handle) return too_many();

  // With a body, the send is parked on it and maybe_send() decides: it goes out at once if the
  // body is already finished, fails at once if the body failed, and otherwise waits for finish or
  // the drop. A request whose body was not asked for goes straight to the sender.
  auto pending = std::make_shared<PendingSend>(PendingSend{std::move(out), settings, exchange});
  if (req->body) {
    req->body->pending = std::move(pending);
    maybe_send(req->body);
  } else {
    sender_->send(std::move(pending->request), pending->settings, exchange);
  }
  return one(Val::ok(std::move(*handle)));
}

// The type vocabulary that the signatures in define_http() refer to. Case order matters, since
// host code works with bare indexes: kMethods, kMethodOther, kSchemeOther, kCases, kInvalidSyntax
// and kImmutable all depend on it. Record fields are matched by position as well.
constexpr const char* kTypeDecls =
    "variant method { get, head, post, put, delete, connect, options, trace, patch, other(string) }\n"
    "variant scheme { HTTP, HTTPS, other(string) }\n"
    "record DNS-error-payload { rcode: option<string>, info-code: option<u16> }\n"
    "record TLS-alert-received-payload { alert-id: option<u8>, alert-message: option<string> }\n"
    "record field-size-payload { field-name: option<string>, field-size: option<u32> }\n"
    "variant error-code { DNS-timeout, DNS-error(DNS-error-payload), destination-not-found, "
    "destination-unavailable, destination-IP-prohibited, destination-IP-unroutable, connection-refused, "
    "connection-terminated, connection-timeout, connection-read-timeout, connection-write-timeout, "
    "connection-limit-reached, TLS-protocol-error, TLS-certificate-error, "
    "TLS-alert-received(TLS-alert-received-payload), HTTP-request-denied, HTTP-request-length-required, "
    "HTTP-request-body-size(option<u64>), HTTP-request-method-invalid, HTTP-request-URI-invalid, "
    "HTTP-request-URI-too-long, HTTP-request-header-section-size(option<u32>), "
    "HTTP-request-header-size(option<field-size-payload>), HTTP-request-trailer-section-size(option<u32>), "
    "HTTP-request-trailer-size(field-size-payload), HTTP-response-incomplete, "
    "HTTP-response-header-section-size(option<u32>), HTTP-response-header-size(field-size-payload), "
    "HTTP-response-body-size(option<u64>), HTTP-response-trailer-section-size(option<u32>), "
    "HTTP-response-trailer-size(field-size-payload), HTTP-response-transfer-coding(option<string>), "
    "HTTP-response-content-coding(option<string>), HTTP-response-timeout, HTTP-upgrade-failed, "
    "HTTP-protocol-error, loop-detected, configuration-error, internal-error(option<string>) }\n"
    "variant header-error { invalid-syntax, forbidden, immutable }\n"
    "type field-name = string;\n"
    "type field-value = list<u8>;\n"
    "type duration = u64;";

// Defines the interfaces. With `held` set, the functions keep it (and so
// its context) and use it; without, each call takes the Http bound to its
// store.
void define_http(Linker& linker, const std::shared_ptr<Http>& held, const std::shared_ptr<const Shared>& shared,
                 const IoTypes& io) {
  auto rt = [&shared](Kind k) { return shared->rt.at(k); };
  WitScope wit;
  // Each resource goes to two places: the WIT scope, so that signatures such as borrow<fields> can
  // be parsed, and the linker, so that a guest can import the type.
  for (const auto& [kind, name] : kResources) {
    wit.define_resource(name, rt(kind));
    linker.define_resource(kTypes, name, rt(kind));
  }
  wit.define_resource("input-stream", io.input);
  wit.define_resource("output-stream", io.output);
  wit.define_resource("io-error", io.error);
  wit.define_resource("pollable", io.pollable);
  auto defined = wit.define(kTypeDecls);
  if (!defined) must(std::expected<int, std::string>(std::unexpected(defined.error())));
  // Resource aliases are exports of their own.
  linker.define_resource(kTypes, "headers", rt(kFields));
  linker.define_resource(kTypes, "trailers", rt(kFields));
  // Types wasi:http/types takes from wasi:io (`use`) are its exports too.
  linker.define_resource(kTypes, "input-stream", io.input);
  linker.define_resource(kTypes, "output-stream", io.output);
  linker.define_resource(kTypes, "io-error", io.error);
  linker.define_resource(kTypes, "pollable", io.pollable);
  linker.define_resource(kHandler, "outgoing-request", rt(kOutgoingRequest));
  linker.define_resource(kHandler, "request-options", rt(kRequestOptions));
  linker.define_resource(kHandler, "future-incoming-response", rt(kFutureIncomingResponse));

  // Registers one function in one of two forms around the same `body`. The registered lambdas
  // outlive define_http(), so they copy `held`, `shared` and `body`, although `def` itself
  // captures by reference.
  auto def = [&](const char* iface, std::string name, std::string type, auto body) {
    if (held) {
      linker.define_func(iface, std::move(name), must(wit.func(type)),
                         [held, body](std::span<const Val> a) -> Result { return body(*held, a); });
      return;
    }
    linker.define_func(iface, std::move(name), must(wit.func(type)),
                       [shared, body](wasm::Store& store, std::span<const Val> a) -> Result {
                         // A shared linker serves many stores, so the Http comes from the store
                         // making the call. A store without a bound one traps with a message
                         // instead of dereferencing null.
                         auto* h = static_cast<Http*>(store.data(&kBoundKey));
                         if (h == nullptr) return trap("no wasi:http sender is bound to this store");
                         h->attach(shared);
                         return body(*h, a);
                       });
  };
  // `rest` is the signature after the self parameter. "name: field-name) -> bool" on fields gives
  // "func(self: borrow<fields>, name: field-name) -> bool". If it starts with ")" there are no
  // further parameters, and the comma is left out.
  auto method = [&](const char* resource, const char* name, const char* rest, auto body) {
    def(kTypes, fmt::format("[method]{}.{}", resource, name),
        fmt::format("func(self: borrow<{}>{}{}", resource, rest[0] == ')' ? "" : ", ", rest), body);
  };

  def(kTypes, "http-error-code", "func(err: borrow<io-error>) -> option<error-code>",
      [](Http& h, std::span<const Val> a) {
        // Looks the io-error up by its handle number. An error that did not come from HTTP, or one
        // no longer listed, answers `none`, which is a normal result here.
        auto i = h.st().errors.find(a[0].rep());
        if (i == h.st().errors.end() || !i->second.http_code) return one(Val::none());
        return one(Val::some(*i->second.http_code));
      });

  // fields.
  def(kTypes, "[constructor]fields", "func() -> fields", [](Http& h, std::span<const Val>) {
    auto f = h.make_fields({}, false);
    return f ? one(std::move(*f)) : too_many();
  });
  def(kTypes, "[static]fields.from-list",
      "func(entries: list<tuple<field-name, field-value>>) -> result<fields, header-error>",
      [](Http& h, std::span<const Val> a) {
        auto entries = h.fields_from(a[0]);
        if (!entries) return entries.error();
        auto f = h.make_fields(std::move(*entries), false);
        return f ? one(Val::ok(std::move(*f))) : too_many();
      });
  // Names compare without regard to ASCII case, here and in has, set and delete. Repeated names
  // yield their values in insertion order, and an unknown name yields an empty list.
  method("fields", "get", "name: field-name) -> list<field-value>", [](Http& h, std::span<const Val> a) {
    std::vector<Val> values;
    for (const auto& [n, v] : h.get<FieldsObj>(kFields, a[0])->entries)
      if (text::iequals_ascii(n, a[1].str())) values.push_back(Val::bytes(v));
    return one(Val::list(std::move(values)));
  });
  method("fields", "has", "name: field-name) -> bool", [](Http& h, std::span<const Val> a) {
    const auto& e = h.get<FieldsObj>(kFields, a[0])->entries;
    return one(Val::bool_(std::any_of(e.begin(), e.end(), [&](const auto& f) {
      return text::iequals_ascii(f.first, a[1].str());
    })));
  });
  method("fields", "set", "name: field-name, value: list<field-value>) -> result<_, header-error>",
         [](Http& h, std::span<const Val> a) {
           auto f = h.get<FieldsObj>(kFields, a[0]);
           if (f->immutable) return one(Val::err(Val::variant(kImmutable)));
           const std::string& name = a[1].str();
           if (!is_token(name)) return one(Val::err(Val::variant(kInvalidSyntax)));
           std::size_t bytes = 0;
           for (const Val& v : a[2].items()) {
             if (!is_field_value(v.str())) return one(Val::err(Val::variant(kInvalidSyntax)));
             bytes += name.size() + v.str().size();
           }
           // Syntax and bounds are checked in full before the erase below, so a refused call
           // leaves the old entries in place. An empty value list passes the checks and then
           // amounts to a delete.
           if (auto over = h.bound(*f, a[2].items().size(), bytes)) return trap(*over);
           std::erase_if(f->entries,
                         [&](const auto& e) { return text::iequals_ascii(e.first, name); });
           for (const Val& v : a[2].items()) f->entries.emplace_back(name, v.str());
           return one(Val::ok());
         });
  method("fields", "delete", "name: field-name) -> result<_, header-error>", [](Http& h, std::span<const Val> a) {
    auto f = h.get<FieldsObj>(kFields, a[0]);
    if (f->immutable) return one(Val::err(Val::variant(kImmutable)));
    if (!is_token(a[1].str())) return one(Val::err(Val::variant(kInvalidSyntax)));
    std::erase_if(f->entries,
                  [&](const auto& e) { return text::iequals_ascii(e.first, a[1].str()); });
    return one(Val::ok());
  });
  method("fields", "append", "name: field-name, value: field-value) -> result<_, header-error>",
         [](Http& h, std::span<const Val> a) {
           auto f = h.get<FieldsObj>(kFields, a[0]);
           if (f->immutable) return one(Val::err(Val::variant(kImmutable)));
           if (!is_token(a[1].str()) || !is_field_value(a[2].str())) return one(Val::err(Val::variant(kInvalidSyntax)));
           if (auto over = h.bound(*f, 1, a[1].str().size() + a[2].str().size())) return trap(*over);
           f->entries.emplace_back(a[1].str(), a[2].str());
           return one(Val::ok());
         });
  method("fields", "entries", ") -> list<tuple<field-name, field-value>>", [](Http& h, std::span<const Val> a) {
    std::vector<Val> out;
    for (const auto& [n, v] : h.get<FieldsObj>(kFields, a[0])->entries)
      out.push_back(Val::tuple({Val::string(n), Val::bytes(v)}));
    return one(Val::list(std::move(out)));
  });
  method("fields", "clone", ") -> fields", [](Http& h, std::span<const Val> a) {
    // A clone can be changed even if its source cannot, which is how a guest gets an editable copy
    // of response headers.
    auto f = h.make_fields(h.get<FieldsObj>(kFields, a[0])->entries, false);
    return f ? one(std::move(*f)) : too_many();
  });

  // incoming-request: no guest is ever handed one; linkable only.
  method("incoming-request", "method", ") -> method", [](Http&, std::span<const Val>) { return one(Val::variant(0)); });
  method("incoming-request", "path-with-query", ") -> option<string>",
         [](Http&, std::span<const Val>) { return one(Val::none()); });
  method("incoming-request", "scheme", ") -> option<scheme>", [](Http&, std::span<const Val>) { return one(Val::none()); });
  method("incoming-request", "authority", ") -> option<string>",
         [](Http&, std::span<const Val>) { return one(Val::none()); });
  method("incoming-request", "headers", ") -> fields", [](Http& h, std::span<const Val>) {
    auto f = h.make_fields({}, true);
    return f ? one(std::move(*f)) : too_many();
  });
  method("incoming-request", "consume", ") -> result<incoming-body>",
         [](Http&, std::span<const Val>) { return one(Val::err()); });

  // outgoing-request.
  def(kTypes, "[constructor]outgoing-request", "func(headers: fields) -> outgoing-request",
      [](Http& h, std::span<const Val> a) {
        auto f = h.get<FieldsObj>(kFields, a[0]);
        auto req = std::make_shared<OutRequest>();
        // The entries are copied and the guest's handle is then consumed, so the request's headers
        // are fixed from here on. The headers method later hands out an immutable copy, not a view
        // of these.
        if (f) req->headers = f->entries;
        h.consume(a[0]);
        auto v = h.make(kOutgoingRequest, req);
        return v ? one(std::move(*v)) : too_many();
      });
  method("outgoing-request", "body", ") -> result<outgoing-body>", [](Http& h, std::span<const Val> a) {
    auto req = h.get<OutRequest>(kOutgoingRequest, a[0]);
    if (req->body_taken) return one(Val::err());
    auto body = std::make_shared<BodyState>();
    body->limit = h.opt().max_request_body;
    // The content-length is read once, when the body is created. As the request's headers do not
    // change after construction, writes and finish check against the same number.
    body->content_length = content_length_of(req->headers);
    // Dropped without finish: a request that waits for it fails. (A handle
    // may be dropped at instance teardown, after the functions are gone.)
    auto v = h.make(kOutgoingBody, body, [weak = h.weak_from_this(), body] {
      // outgoing-body.finish sets `finished` before it consumes the handle, so after a proper
      // finish this returns at once. A body that already failed keeps its first, more precise
      // error.
      if (body->finished || body->failure) return;
      body->failure = ErrorCode{ErrorCode::InternalError, "the request body was dropped before it was finished",
                                std::nullopt};
      if (auto http = weak.lock()) http->maybe_send(body);
    });
    if (!v) return too_many();
    req->body_taken = true;
    req->body = body;
    return one(Val::ok(std::move(*v)));
  });
  method("outgoing-request", "method", ") -> method", [](Http& h, std::span<const Val> a) {
    return one(choice_val(h.get<OutRequest>(kOutgoingRequest, a[0])->method, kMethodOther));
  });
  method("outgoing-request", "set-method", "method: method) -> result", [](Http& h, std::span<const Val> a) {
    Choice c = choice_of(a[1]);
    // A custom method is checked here, so the guest learns of a bad one early; this keeps spaces
    // and line breaks out of the request line. Built-in cases carry no text and need no check.
    if (c.index == kMethodOther && !is_token(c.other)) return one(Val::err());
    h.get<OutRequest>(kOutgoingRequest, a[0])->method = std::move(c);
    return one(Val::ok());
  });
  method("outgoing-request", "path-with-query", ") -> option<string>", [](Http& h, std::span<const Val> a) {
    const auto& p = h.get<OutRequest>(kOutgoingRequest, a[0])->path;
    return one(p ? Val::some(Val::string(*p)) : Val::none());
  });
  method("outgoing-request", "set-path-with-query", "path-with-query: option<string>) -> result",
         [](Http& h, std::span<const Val> a) {
           auto req = h.get<OutRequest>(kOutgoingRequest, a[0]);
           if (a[1].case_index() == 0) {
             req->path.reset();
             return one(Val::ok());
           }
           const std::string& p = a[1].payload()->str();
           // "#" is refused because it would start a fragment, which is not part of the path and
           // query sent to a server. The authority below also refuses "/" and "?", as either would
           // end it early and begin the path.
           if (!is_uri_part(p, "#")) return one(Val::err());
           req->path = p;
           return one(Val::ok());
         });
  method("outgoing-request", "scheme", ") -> option<scheme>", [](Http& h, std::span<const Val> a) {
    const auto& s = h.get<OutRequest>(kOutgoingRequest, a[0])->scheme;
    return one(s ? Val::some(choice_val(*s, kSchemeOther)) : Val::none());
  });
  method("outgoing-request", "set-scheme", "scheme: option<scheme>) -> result", [](Http& h, std::span<const Val> a) {
    auto req = h.get<OutRequest>(kOutgoingRequest, a[0]);
    if (a[1].case_index() == 0) {
      req->scheme.reset();
      return one(Val::ok());
    }
    Choice c = choice_of(*a[1].payload());
    if (c.index == kSchemeOther && !is_scheme(c.other)) return one(Val::err());
    req->scheme = std::move(c);
    return one(Val::ok());
  });
  method("outgoing-request", "authority", ") -> option<string>", [](Http& h, std::span<const Val> a) {
    const auto& s = h.get<OutRequest>(kOutgoingRequest, a[0])->authority;
    return one(s ? Val::some(Val::string(*s)) : Val::none());
  });
  method("outgoing-request", "set-authority", "authority: option<string>) -> result",
         [](Http& h, std::span<const Val> a) {
           auto req = h.get<OutRequest>(kOutgoingRequest, a[0]);
           if (a[1].case_index() == 0) {
             req->authority.reset();
             return one(Val::ok());
           }
           const std::string& s = a[1].payload()->str();
           if (!is_uri_part(s, "/?#")) return one(Val::err());
           req->authority = s;
           return one(Val::ok());
         });
  method("outgoing-request", "headers", ") -> fields", [](Http& h, std::span<const Val> a) {
    auto f = h.make_fields(h.get<OutRequest>(kOutgoingRequest, a[0])->headers, true);
    return f ? one(std::move(*f)) : too_many();
  });

  // request-options: durations in nanoseconds; unset means 600 s at handle.
  def(kTypes, "[constructor]request-options", "func() -> request-options", [](Http& h, std::span<const Val>) {
    auto v = h.make(kRequestOptions, std::make_shared<OptionsObj>());
    return v ? one(std::move(*v)) : too_many();
  });
  using Member = std::optional<std::uint64_t> OptionsObj::*;
  // The three options differ just in which member they touch, so a pointer to member lets one pair
  // of getter and setter serve them all. `member` is captured by value because the loop variable
  // is gone when the functions run.
  for (auto [name, member] : {std::pair<const char*, Member>{"connect-timeout", &OptionsObj::connect},
                              {"first-byte-timeout", &OptionsObj::first_byte},
                              {"between-bytes-timeout", &OptionsObj::between}}) {
    method("request-options", name, ") -> option<duration>", [member](Http& h, std::span<const Val> a) {
      const auto& v = (*h.get<OptionsObj>(kRequestOptions, a[0])).*member;
      return one(v ? Val::some(Val::u64(*v)) : Val::none());
    });
    method("request-options", fmt::format("set-{}", name).c_str(), "duration: option<duration>) -> result",
           [member](Http& h, std::span<const Val> a) {
             auto& v = (*h.get<OptionsObj>(kRequestOptions, a[0])).*member;
             if (a[1].case_index() == 0)
               v.reset();
             else
               v = a[1].payload()->as_u64();
             return one(Val::ok());
           });
  }

  // response-outparam: server side; no guest is ever handed one.
  def(kTypes, "[static]response-outparam.set",
      "func(param: response-outparam, response: result<outgoing-response, error-code>)",
      [](Http& h, std::span<const Val> a) {
        // Both handles were passed to the host, so both must be released. Case 0 is the ok branch,
        // whose payload is an outgoing-response handle; the error branch carries no handle.
        h.consume(a[0]);
        if (a[1].case_index() == 0 && a[1].payload()) h.consume(*a[1].payload());
        return none();
      });

  // incoming-response.
  method("incoming-response", "status", ") -> u16", [](Http& h, std::span<const Val> a) {
    return one(Val::u16(h.get<IncomingResponse>(kIncomingResponse, a[0])->status));
  });
  method("incoming-response", "headers", ") -> fields", [](Http& h, std::span<const Val> a) {
    auto f = h.make_fields(h.get<IncomingResponse>(kIncomingResponse, a[0])->headers, true);
    return f ? one(std::move(*f)) : too_many();
  });
  method("incoming-response", "consume", ") -> result<incoming-body>", [](Http& h, std::span<const Val> a) {
    auto resp = h.get<IncomingResponse>(kIncomingResponse, a[0]);
    if (resp->consumed) return one(Val::err());
    auto body = std::make_shared<ResponseBody>();
    body->exchange = resp->exchange;
    // Once consumed, the response no longer cancels the exchange when it is dropped; this body
    // does, through maybe_cancel(), together with its stream. A response of which just the body
    // handle was dropped keeps running while the stream lives.
    auto v = h.make(kIncomingBody, body, [body] {
      body->body_alive = false;
      body->maybe_cancel();
    });
    if (!v) return too_many();
    resp->consumed = true;
    return one(Val::ok(std::move(*v)));
  });

  // incoming-body.
  method("incoming-body", "stream", ") -> result<input-stream>", [](Http& h, std::span<const Val> a) {
    auto body = h.get<ResponseBody>(kIncomingBody, a[0]);
    if (body->stream_taken) return one(Val::err());
    // The source shares the ResponseBody, so the guest may drop the incoming-body and go on
    // reading from the stream. The flags below are set after the stream exists, since a
    // stream_alive without a stream would make finish trap.
    auto v = h.st().new_input(std::make_shared<BodySource>(body));
    if (!v) return too_many();
    body->stream_taken = true;
    body->stream_alive = true;
    return one(Val::ok(std::move(*v)));
  });
  def(kTypes, "[static]incoming-body.finish", "func(this: incoming-body) -> future-trailers",
      [](Http& h, std::span<const Val> a) {
        auto body = h.get<ResponseBody>(kIncomingBody, a[0]);
        if (body->stream_alive) return trap("incoming-body.finish while its input-stream is alive");
        // Must come before consume(): the drop callback runs maybe_cancel(), and without this flag
        // it would cancel an exchange whose trailers are still wanted. discard() then lets the
        // sender run through the unread rest of the body.
        body->finished = true;
        h.consume(a[0]);
        body->exchange->discard();
        auto trailers = std::make_shared<FutureTrailers>(FutureTrailers{body->exchange, false});
        // The last holder in the chain. If the end has not arrived when the guest drops this,
        // nobody is left to receive it, so the exchange is cancelled; after the end there is
        // nothing left to stop.
        auto v = h.make(kFutureTrailers, trailers, [trailers] {
          if (!trailers->exchange->trailers()) trailers->exchange->cancel();
        });
        return v ? one(std::move(*v)) : too_many();
      });

  // future-trailers.
  method("future-trailers", "subscribe", ") -> pollable", [](Http& h, std::span<const Val> a) {
    auto ex = h.get<FutureTrailers>(kFutureTrailers, a[0])->exchange;
    // Captures the exchange itself, so the pollable keeps working after the guest drops the
    // future. An error end counts as ready too.
    auto p = h.st().new_pollable(Pollable{std::nullopt, [ex] { return ex->trailers().has_value(); }});
    return p ? one(std::move(*p)) : too_many();
  });
  method("future-trailers", "get", ") -> option<result<result<option<fields>, error-code>>>",
         [](Http& h, std::span<const Val> a) {
           auto ft = h.get<FutureTrailers>(kFutureTrailers, a[0]);
           // The nested result reads from the outside in: `none` while the body has not ended,
           // some(err) if the trailers were already fetched, some(ok(err(code))) if the body
           // failed, and some(ok(ok(option))) otherwise, with the inner option empty for a
           // response without trailers.
           auto end = ft->exchange->trailers();
           if (!end) return one(Val::none());
           if (ft->taken) return one(Val::some(Val::err()));
           ft->taken = true;
           if (!end->has_value()) return one(Val::some(Val::ok(Val::err(to_val(end->error())))));
           if (!end->value()) return one(Val::some(Val::ok(Val::ok(Val::none()))));
           auto f = h.make_fields(*end->value(), true);
           if (!f) return too_many();
           return one(Val::some(Val::ok(Val::ok(Val::some(std::move(*f))))));
         });

  // outgoing-response: server side; usable, never sent anywhere.
  def(kTypes, "[constructor]outgoing-response", "func(headers: fields) -> outgoing-response",
      [](Http& h, std::span<const Val> a) {
        auto f = h.get<FieldsObj>(kFields, a[0]);
        auto resp = std::make_shared<OutResponse>();
        if (f) resp->headers = f->entries;
        h.consume(a[0]);
        auto v = h.make(kOutgoingResponse, resp);
        return v ? one(std::move(*v)) : too_many();
      });
  method("outgoing-response", "status-code", ") -> u16", [](Http& h, std::span<const Val> a) {
    return one(Val::u16(h.get<OutResponse>(kOutgoingResponse, a[0])->status));
  });
  method("outgoing-response", "set-status-code", "status-code: u16) -> result", [](Http& h, std::span<const Val> a) {
    std::uint16_t code = static_cast<std::uint16_t>(a[1].as_u32());
    if (code < 100 || code > 999) return one(Val::err());
    h.get<OutResponse>(kOutgoingResponse, a[0])->status = code;
    return one(Val::ok());
  });
  method("outgoing-response", "headers", ") -> fields", [](Http& h, std::span<const Val> a) {
    auto f = h.make_fields(h.get<OutResponse>(kOutgoingResponse, a[0])->headers, true);
    return f ? one(std::move(*f)) : too_many();
  });
  method("outgoing-response", "body", ") -> result<outgoing-body>", [](Http& h, std::span<const Val> a) {
    auto resp = h.get<OutResponse>(kOutgoingResponse, a[0]);
    if (resp->body_taken) return one(Val::err());
    auto body = std::make_shared<BodyState>();
    body->limit = h.opt().max_request_body;
    body->content_length = content_length_of(resp->headers);
    // No drop callback here, unlike for a request's body: no send ever waits on a response body,
    // so dropping it unfinished has nobody to tell.
    auto v = h.make(kOutgoingBody, body);
    if (!v) return too_many();
    resp->body_taken = true;
    resp->body = body;
    return one(Val::ok(std::move(*v)));
  });

  // outgoing-body.
  method("outgoing-body", "write", ") -> result<output-stream>", [](Http& h, std::span<const Val> a) {
    auto body = h.get<BodyState>(kOutgoingBody, a[0]);
    if (body->stream_taken) return one(Val::err());
    auto v = h.st().new_output(std::make_shared<BodySink>(body));
    if (!v) return too_many();
    body->stream_taken = true;
    body->stream_alive = true;
    return one(Val::ok(std::move(*v)));
  });
  def(kTypes, "[static]outgoing-body.finish", "func(this: outgoing-body, trailers: option<fields>) -> result<_, error-code>",
      [](Http& h, std::span<const Val> a) {
        auto body = h.get<BodyState>(kOutgoingBody, a[0]);
        // A live stream could still write after the data has been moved into the request, so the
        // guest must drop it first.
        if (body->stream_alive) return trap("outgoing-body.finish while its output-stream is alive");
        std::optional<Fields> trailers;
        if (a[1].case_index() == 1) {
          if (auto f = h.get<FieldsObj>(kFields, *a[1].payload())) trailers = f->entries;
          h.consume(*a[1].payload());
        }
        // Writes beyond the declared length were refused in BodySink, so what is caught here is a
        // body that came up short: with a content-length of 10 and 7 bytes written, the error
        // carries 7. An earlier failure is kept.
        if (!body->failure && body->content_length && body->data.size() != *body->content_length)
          body->failure = ErrorCode{ErrorCode::HttpRequestBodySize, std::nullopt, body->data.size()};
        std::optional<ErrorCode> failure = body->failure;
        if (!failure) {
          body->finished = true;
          body->trailers = std::move(trailers);
        }
        // Comes after either `failure` or `finished` is set, as maybe_send() decides by those two.
        // If handle() has not run yet, this does nothing, and the outcome stays on the body for
        // handle() to pick up.
        h.maybe_send(body);
        body->finished = true;  // the drop below is no longer a failure
        h.consume(a[0]);
        if (failure) return one(Val::err(to_val(*failure)));
        return one(Val::ok());
      });

  // future-incoming-response.
  method("future-incoming-response", "subscribe", ") -> pollable", [](Http& h, std::span<const Val> a) {
    auto ex = h.get<FutureResponse>(kFutureIncomingResponse, a[0])->exchange;
    auto p = h.st().new_pollable(Pollable{std::nullopt, [ex] { return ex->head_ready(); }});
    return p ? one(std::move(*p)) : too_many();
  });
  method("future-incoming-response", "get", ") -> option<result<result<incoming-response, error-code>>>",
         [](Http& h, std::span<const Val> a) {
           auto fut = h.get<FutureResponse>(kFutureIncomingResponse, a[0]);
           // Tested before take_head(), which also returns nothing once the head is gone. Without
           // this order, a second call would answer `none`, as if the response were still on its
           // way.
           if (fut->taken) return one(Val::some(Val::err()));
           auto head = fut->exchange->take_head();
           if (!head) return one(Val::none());
           fut->taken = true;
           if (!head->has_value()) return one(Val::some(Val::ok(Val::err(to_val(head->error())))));
           auto resp = std::make_shared<IncomingResponse>(
               IncomingResponse{head->value().status, std::move(head->value().headers), fut->exchange, false});
           // From here the response holds the duty to cancel, since `taken` has switched off the
           // future's own drop callback. Consuming the response passes the duty on to its body.
           auto v = h.make(kIncomingResponse, resp, [resp] {
             if (!resp->consumed) resp->exchange->cancel();
           });
           if (!v) return too_many();
           return one(Val::some(Val::ok(Val::ok(std::move(*v)))));
         });

  // outgoing-handler.
  def(kHandler, "handle",
      "func(request: outgoing-request, options: option<request-options>) -> result<future-incoming-response, "
      "error-code>",
      [](Http& h, std::span<const Val> a) { return h.handle(a); });
}

}  // namespace

// For a linker tied to one context. Each registered function keeps the same Http, and through it
// the context and the sender, alive for as long as the linker holds the functions.
void add_http_to_linker(Linker& linker, const std::shared_ptr<Context>& context, std::shared_ptr<Sender> sender,
                        HttpOptions options) {
  const Context::State& s = *context->internal_state();
  auto shared = std::make_shared<Shared>();
  shared->opt = options;
  for (const auto& [kind, name] : kResources) shared->rt[kind] = ResourceType::host(name, s.dtor);
  auto http = std::make_shared<Http>(context, std::move(sender), shared);
  define_http(linker, http, shared, IoTypes{s.error_rt, s.pollable_rt, s.input_rt, s.output_rt, s.term_in_rt, s.term_out_rt});
}

// For a linker shared by many stores: no context is known yet, so the functions find theirs
// through bind_to_store(), and the resource types find the state to release into from the store at
// drop time.
void add_http_to_linker(Linker& linker, HttpOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->opt = options;
  auto release = [](wasm::Store& store, std::uint32_t rep) {
    // A store without a bound state has no table to release from, so the drop is then a no-op.
    if (Context::State* st = bound_state(store)) st->release(rep);
  };
  for (const auto& [kind, name] : kResources) shared->rt[kind] = ResourceType::store_host(name, release);
  define_http(linker, nullptr, shared, shared_io_types());
}

void bind_to_store(wasm::Store& store, const std::shared_ptr<Context>& context, std::shared_ptr<Sender> sender) {
  // Shared is null on purpose: the store does not know which linker will call it, and attach()
  // fills it in on each call before the Http is used. The store must have this set before a guest
  // calls a wasi:http function, or that call traps.
  store.set_data(&kBoundKey, std::make_shared<Http>(context, std::move(sender), nullptr));
}

}  // namespace zelm::wasm::wasi::http

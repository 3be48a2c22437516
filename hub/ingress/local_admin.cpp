/*
 * Lets the local administrator sign in, change the password and sign out, and serves the page that
 * drives the first two. The three POST routes share a path: refuse early, read the JSON body,
 * check credentials or a session token, then act and audit. The shared state is the credential
 * record in LocalAuth, whose secret keys the session tokens, so replacing that secret ends all
 * earlier sessions. Password change and sign-out store an audit event first, then take the change
 * lock, write the file and only then swap the record in memory.
 */
#include "hub/ingress/local_admin.h"

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto/bytes.h"
#include "base/crypto/hex.h"
#include "base/json/decode.h"
#include "base/log/log.h"
#include "hub/audit/async_append.h"
#include "hub/audit/records.h"
#include "hub/audit/refusal_events.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"
#include "hub/ingress/request_info.h"
#include "hub/ingress/sign_in_throttle.h"
#include "net/runtime/run_blocking.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zelm_hub::ingress";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kNotAudited = "local-auth event not audited";
constexpr std::string_view kHashingFailed = "local admin password change failed: hashing error";
constexpr std::string_view kPersistFailed = "local admin password change failed: persistence error";
constexpr std::string_view kLoginAction = "admin.local.login";
// Used in place of kLoginAction when the sign-in yields only a change session.
constexpr std::string_view kLoginMustChangeAction = "admin.local.login.must_change";
constexpr std::string_view kPasswordChangeAction = "admin.local.password_change";
constexpr std::string_view kPasswordChangeDetail = "local admin password changed";
// The outcome that follows the audit-first event of a password change, so
// the chain never shows a failed change as done.
constexpr std::string_view kPasswordChangeOutcomeAction = "admin.local.password_change.outcome";
constexpr std::string_view kLoginSurface = "ingress.admin_login";
constexpr std::string_view kLogoutAction = "admin.local.logout";
constexpr std::string_view kLogoutDetail = "local admin sessions ended";
// Second event of a sign-out, with the detail "succeeded" or "failed".
constexpr std::string_view kLogoutOutcomeAction = "admin.local.logout.outcome";
constexpr std::string_view kLogoutFailed = "local admin sign-out failed";

// The declared destructor leaves this type without an implicit move constructor, so passing it on
// by std::move copies it. Each copy wipes its own password when it dies.
struct LoginRequest {
  std::string username;
  std::string password;
  ~LoginRequest() { crypto::secure_wipe(password); }
};

// Like LoginRequest, this is copied rather than moved, and each copy wipes the passwords it holds.
// Whether `current_password` is needed is known only after the token has been verified, so the
// reader accepts a body without it.
struct PasswordRequest {
  std::string token;
  std::string new_password;
  std::optional<std::string> current_password;  // required with a full session
  ~PasswordRequest() {
    crypto::secure_wipe(new_password);
    if (current_password) crypto::secure_wipe(*current_password);
  }
};

struct LogoutRequest {
  std::string token;
};

net::Response plain(unsigned status, std::string_view body) {
  return net::make_response(status, kTextPlain, std::string(body));
}
net::Response json_answer(unsigned status, std::string_view body) {
  return net::make_response(status, kJson, std::string(body));
}

// The "result" member tells the page what to do next: "session" means signed in, while
// "must_change" means the token serves only to set a new password.
net::Response session_answer(auth::SessionKind kind, const std::string& token) {
  json::Object o;
  o.emplace_back("result", kind == auth::SessionKind::Full ? "session" : "must_change");
  o.emplace_back("token", token);
  return json_answer(200, json::to_string(json::Value(std::move(o))));
}

// One counter takes limiter refusals, wrong credentials and dead session tokens alike. Without
// metrics this does nothing.
void count_failure(const state::HubState& state) {
  if (state.metrics) state.metrics->auth_failures.inc();
}

// What both routes check before looking at the body: local sign-in is on,
// and the attempt limiter lets this client in (a refusal counts).
std::optional<net::Response> refuse_before_body(const state::HubState& state, const net::Request& request) {
  // With local sign-in off, the route answers 404 as if it did not exist, and nothing is counted.
  // Callers may use `state.auth->local` without a test once this function has returned nullopt.
  if (!state.auth || !state.auth->local) return plain(404, kNotFoundBody);
  std::string client = client_ip(request.peer, request.headers, state.trust_proxy_hops);
  if (!state.auth->local->attempt_limited(client, auth::unix_now())) return std::nullopt;
  count_failure(state);
  return plain(429, kTooManyAttempts);
}

// The JSON body read into its required text members (unknown ones
// ignored), or the 400 answer.
template <class Request>
std::expected<Request, net::Response> read_pair(net::Request& request, std::string_view what, std::string_view first,
                                                std::string_view second = {}) {
  auto body = take_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto decoded = json::decode_text(*body, [&](const json::Value& v) -> std::expected<Request, json::ParseError> {
    Request out;
    json::ObjectReader r(v, what, json::ObjectReader::Unknown::Ignore);
    // `first` and `second` are the JSON member names for the fields of the chosen type. The last
    // branch takes any type with a `token` field and leaves `second` unused, which is why it has a
    // default.
    if constexpr (std::is_same_v<Request, LoginRequest>) {
      r.required(first, out.username);
      r.required(second, out.password);
    } else if constexpr (std::is_same_v<Request, PasswordRequest>) {
      r.required(first, out.token);
      r.required(second, out.new_password);
      r.optional("current_password", out.current_password);
    } else {
      r.required(first, out.token);
    }
    // The reads above are not checked one by one; a missing or mistyped member comes out here.
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return out;
  });
  // The raw text may hold a password, so it is wiped before the result is tested, and a body that
  // failed to decode is cleared as well.
  crypto::secure_wipe(*body);
  if (!decoded) return std::unexpected(plain(400, std::string(kInvalidJsonPrefix) + decoded.error().message() + "\n"));
  return std::move(*decoded);
}

// Appends one AdminMutation under "anonymous"; true when it was stored.
asio::awaitable<bool> append_anonymous(const state::HubState& state, std::string_view action, std::string detail) {
  // Without an audit log the answer is false, the same as for a failed append. Password change and
  // sign-out then stop with a 500, so both need a working audit log; sign-in ignores the result.
  if (!state.audit) co_return false;
  auto appended = co_await audit::append_admin_mutation(*state.audit, std::string(auth::kAnonymous),
                                                        std::string(action), std::move(detail));
  if (!appended) {
    log::warn(kTarget, kNotAudited, {{"action", action}, {"error", appended.error().message()}});
    co_return false;
  }
  co_return true;
}

// Unicode scalar values in valid UTF-8: the bytes that do not continue a
// sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them and
  // something else for a first byte. For "é" (C3 A9) the masks give C0 and 80, which counts 1;
  // "pässword" is 9 bytes but 8 characters.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The sign-in throttle of `local`: one for each LocalAuth while it lives.
std::shared_ptr<SignInThrottle> throttle_of(const std::shared_ptr<auth::LocalAuth>& local) {
  // The weak pointer lets a LocalAuth die while the table still lists it, and later shows that it
  // has.
  struct Entry {
    std::weak_ptr<auth::LocalAuth> owner;
    std::shared_ptr<SignInThrottle> throttle;
  };
  static std::mutex mutex;
  static std::map<const auth::LocalAuth*, Entry> table;
  // Guards the table only. The caller uses the returned throttle after this lock is released.
  std::lock_guard lock(mutex);
  // Dead owners go before the lookup: a new LocalAuth may be allocated at the address of an old
  // one and would otherwise inherit its throttle.
  std::erase_if(table, [](const auto& entry) { return entry.second.owner.expired(); });
  Entry& entry = table[local.get()];
  // operator[] has just inserted an empty entry if the owner was not known; an entry with a
  // throttle is kept as it is.
  if (!entry.throttle) entry = Entry{local, std::make_shared<SignInThrottle>()};
  return entry.throttle;
}

// A failed sign-in: counted, and one AuthFailure event with the address,
// coalesced per address.
asio::awaitable<void> sign_in_failed(const state::HubState& state, const net::Request& request) {
  // Counted before the audit log is looked for, so the metric is right on a hub without one.
  count_failure(state);
  if (!state.audit) co_return;
  co_await audit::append_refusal_wait(
      state.audit,
      audit::auth_failure_event(kLoginSurface, client_ip(request.peer, request.headers, state.trust_proxy_hops)));
}

// The order matters: the cheap refusals come first, then the throttle, and only then the costly
// hash check. A token is minted only after the name, the password and the stored secret have all
// passed.
asio::awaitable<net::Response> serve_login(state::HubState state, RouteRequest routed) {
  if (auto refused = refuse_before_body(state, routed.request)) co_return std::move(*refused);
  // The reference holds because `state` is a by-value parameter and keeps the LocalAuth alive in
  // the coroutine frame.
  auth::LocalAuth& local = *state.auth->local;
  auto login = read_pair<LoginRequest>(routed.request, "struct LocalLoginReq", "username", "password");
  if (!login) co_return std::move(login.error());
  const std::uint64_t now = auth::unix_now();
  // The name, the hash, the must-change flag and the secret are all taken from this one read, so a
  // password change during the waits below cannot mix two records in one sign-in.
  auto creds = local.current();
  // The result is only noted here. Returning at once for a wrong name would skip the hash check
  // and show by its speed that the name does not exist.
  bool name_ok = crypto::constant_time_equal(login->username, creds->username);
  const std::string client = client_ip(routed.request.peer, routed.request.headers, state.trust_proxy_hops);
  std::shared_ptr<SignInThrottle> throttle = throttle_of(state.auth->local);
  SignInThrottle::Turn turn = throttle->admit(name_ok, client, SignInThrottle::Clock::now());
  // A refused turn ends here without a hash check and without an audit event; only the counter
  // moves.
  if (turn.refused) {
    count_failure(state);
    co_return plain(429, kTooManyAttempts);
  }
  if (turn.wait > SignInThrottle::Clock::duration::zero()) {
    // as_tuple hands back the timer's error as a value instead of throwing it. The value is
    // dropped, since only the delay matters.
    asio::steady_timer until_turn(co_await asio::this_coro::executor, turn.wait);
    (void)co_await until_turn.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The hash is checked whatever the user name, so a wrong name and a wrong
  // password take the same time.
  bool password_ok = co_await state.password_hasher->verify(login->password, creds->password_hash);
  // Empty when the stored secret is not valid hex; no token can be made then, and the sign-in
  // fails like a wrong password.
  auto key = crypto::hex_decode(creds->session_secret_hex);
  // Attempts with a wrong name are not recorded. With the right name, success means that the
  // password matched and the stored secret could be decoded.
  if (name_ok) throttle->record(password_ok && key, client, SignInThrottle::Clock::now());
  // One answer for all three causes, so the client cannot tell a wrong name from a wrong password.
  if (!name_ok || !password_ok || !key) {
    co_await sign_in_failed(state, routed.request);
    co_return json_answer(401, kInvalidCredentials);
  }
  auto kind = creds->must_change ? auth::SessionKind::Change : auth::SessionKind::Full;
  // The lifetime counts from `now`, read before the throttle's wait and the hash check, so those
  // delays come off the session.
  auto token = auth::mint_session(*key, kind, now + auth::session_lifetime(kind));
  // Wiped before the token is tested, so the key is cleared on the failure path too.
  crypto::secure_wipe(*key);
  if (!token) co_return plain(500, kPasswordChangeFailed);
  // The result is not used: a sign-in goes through even if this event could not be stored, and
  // append_anonymous has logged a failed append.
  co_await append_anonymous(state, kind == auth::SessionKind::Full ? kLoginAction : kLoginMustChangeAction,
                            "user=" + login->username);
  co_return session_answer(kind, *token);
}

// Writes `next` to the credential file (on the blocking pool when there is
// one). The caller holds the change lock.
asio::awaitable<Result<void>> persist(const state::HubState& state, const auth::LocalAuth& local,
                                      const auth::Creds& next) {
  // The closure owns copies of the path and the record, so it can run on a pool thread without
  // touching `local` or the caller's objects.
  auto write = [path = local.path(), next] { return auth::persist_credentials(path, next); };
  if (state.blocking != nullptr) co_return co_await runtime::run_blocking(*state.blocking, std::move(write));
  co_return write();
}

// Records how an audited password change ended.
asio::awaitable<void> audit_outcome(const state::HubState& state, std::string_view outcome) {
  co_await append_anonymous(state, kPasswordChangeOutcomeAction, std::string(outcome));
}

// Refusals up to the audit event change nothing and leave no event. Once that event is stored,
// every return below is preceded by an outcome event, so a new exit path needs one too.
asio::awaitable<net::Response> serve_password_change(state::HubState state, RouteRequest routed) {
  if (auto refused = refuse_before_body(state, routed.request)) co_return std::move(*refused);
  auth::LocalAuth& local = *state.auth->local;
  auto change = read_pair<PasswordRequest>(routed.request, "struct LocalPasswordReq", "token", "new_password");
  if (!change) co_return std::move(change.error());
  // Both session checks use this one time, so a token that passes the first cannot expire before
  // the second. What can differ by then is the secret in `local`.
  const std::uint64_t now = auth::unix_now();
  std::optional<auth::SessionKind> kind = auth::verify_session(local, change->token, now);
  if (!kind) {
    count_failure(state);
    co_return json_answer(401, kSessionInvalid);
  }
  // Only the first sign-in's change session sets a password without the
  // current one: a full session's token alone (taken from a browser, say)
  // must not be enough to lock the administrator out.
  if (*kind == auth::SessionKind::Full) {
    // A missing field is a malformed request and is not counted, while a wrong password is counted
    // and answered with 401. The sign-in page never sends this field, as it only comes here with a
    // change session.
    if (!change->current_password) co_return json_answer(400, kCurrentPasswordMissing);
    auto creds = local.current();
    if (!co_await state.password_hasher->verify(*change->current_password, creds->password_hash)) {
      count_failure(state);
      co_return json_answer(401, kInvalidCredentials);
    }
  }
  // Characters are counted, not bytes. The page's own check uses the JavaScript length, which
  // counts UTF-16 units: four emoji are 8 there and 4 here, so a password can pass the page and
  // still be refused.
  if (char_count(change->new_password) < kMinPasswordChars) co_return json_answer(400, kPasswordTooShort);
  // The event has to be stored before anything changes; if it is not, the request ends with the
  // old password in force.
  if (!co_await append_anonymous(state, kPasswordChangeAction, std::string(kPasswordChangeDetail))) {
    co_return plain(500, kAuditUnavailable);
  }
  // One change at a time from here to the swap, so the file and the
  // snapshot always hold the same record; a change that lost the race finds
  // its token dead at the second check.
  auto permit = co_await local.change_lock().acquire();
  if (!auth::verify_session(local, change->token, now)) {
    co_await audit_outcome(state, "failed: session invalid or expired");
    co_return json_answer(401, kSessionInvalid);
  }
  // Read again under the lock, since the record used for the current-password check may be out of
  // date. Only the user name is carried over.
  auto creds = local.current();
  auto hashed = co_await state.password_hasher->hash(change->new_password);
  auto secret = auth::fresh_session_secret();
  if (!hashed || !secret) {
    log::error(kTarget, kHashingFailed);
    co_await audit_outcome(state, "failed: hashing error");
    co_return plain(500, kPasswordChangeFailed);
  }
  // Clearing `must_change` makes the next sign-in yield a full session. The fresh secret ends
  // every earlier token, including the one sent with this request, which is why the answer carries
  // a new one.
  auth::Creds next{.username = creds->username, .password_hash = std::move(*hashed), .must_change = false,
                   .session_secret_hex = std::move(*secret)};
  // The file comes before the swap in memory. If the write fails, the hub goes on with the old
  // record; the other way round, a restart could bring back a password that had already been
  // replaced.
  Result<void> written = co_await persist(state, local, next);
  if (!written) {
    log::error(kTarget, kPersistFailed, {{"error", written.error().one_line()}});
    co_await audit_outcome(state, "failed: persistence error");
    co_return plain(500, kPasswordChangeFailed);
  }
  // Decoded before `next` is moved away below. The result is not tested, so fresh_session_secret
  // must deliver valid hex.
  auto key = *crypto::hex_decode(next.session_secret_hex);
  local.replace(std::move(next));
  auto token = auth::mint_session(key, auth::SessionKind::Full, now + auth::kFullSessionSeconds);
  crypto::secure_wipe(key);
  // Recorded before the token is tested, because the new password is in force whether or not a
  // token could be made.
  co_await audit_outcome(state, "succeeded");
  if (!token) co_return plain(500, kPasswordChangeFailed);
  co_return session_answer(auth::SessionKind::Full, *token);
}

// Sign-out: the session secret is replaced, so this session and every
// other one of the administrator end at once (tokens are not stored, so
// one alone cannot be revoked). Audited before, with its outcome after.
asio::awaitable<net::Response> serve_logout(state::HubState state, RouteRequest routed) {
  if (auto refused = refuse_before_body(state, routed.request)) co_return std::move(*refused);
  auth::LocalAuth& local = *state.auth->local;
  auto out = read_pair<LogoutRequest>(routed.request, "struct LocalLogoutReq", "token");
  if (!out) co_return std::move(out.error());
  const std::uint64_t now = auth::unix_now();
  // The kind of session is not looked at, so a change session can sign out as well.
  if (!auth::verify_session(local, out->token, now)) {
    count_failure(state);
    co_return json_answer(401, kSessionInvalid);
  }
  // Same rule as for a password change: without a stored event no session is ended.
  if (!co_await append_anonymous(state, kLogoutAction, std::string(kLogoutDetail))) {
    co_return plain(500, kAuditUnavailable);
  }
  // This is the lock a password change takes. Reading the record without it could pick up the old
  // password hash and write it back over a change that has just finished.
  auto permit = co_await local.change_lock().acquire();
  auto creds = local.current();
  auto secret = auth::fresh_session_secret();
  // The whole record is copied and only the secret replaced, so the password hash and the
  // must-change flag survive a sign-out.
  auth::Creds next = *creds;
  Result<void> written;
  if (secret) {
    next.session_secret_hex = std::move(*secret);
    written = co_await persist(state, local, next);
  } else {
    // A failed secret is put in `written`, so the block below handles it together with a failed
    // write.
    written = std::unexpected(Error(secret.error()));
  }
  if (!written) {
    log::error(kTarget, kLogoutFailed, {{"error", written.error().one_line()}});
    co_await append_anonymous(state, kLogoutOutcomeAction, "failed");
    co_return plain(500, kLogoutFailedBody);
  }
  // Reached only after the file holds the new secret, so a restart does not revive the ended
  // sessions.
  local.replace(std::move(next));
  co_await append_anonymous(state, kLogoutOutcomeAction, "succeeded");
  co_return json_answer(200, kSignedOut);
}

asio::awaitable<net::Response> serve_login_page(state::HubState state) {
  // Only this condition is checked; loading the page does not consult the attempt limiter.
  if (!state.auth || !state.auth->local) co_return plain(404, kNotFoundBody);
  net::Response page = net::make_response(200, kTextHtml, std::string(admin_login_html()));
  anti_framing(page);
  co_return page;
}

}  // namespace

// Like the three handlers below, the lambda keeps its own HubState and copies it into each
// coroutine it starts. A request that is suspended therefore does not depend on the Handler still
// existing.
Handler admin_login_page(state::HubState state) {
  return [state = std::move(state)](RouteRequest) { return serve_login_page(state); };
}

Handler local_login(state::HubState state) {
  // `routed` is moved into the coroutine frame, because the request has to outlive this call while
  // the coroutine waits.
  return [state = std::move(state)](RouteRequest routed) { return serve_login(state, std::move(routed)); };
}

Handler local_logout(state::HubState state) {
  return [state = std::move(state)](RouteRequest routed) { return serve_logout(state, std::move(routed)); };
}

Handler local_password_change(state::HubState state) {
  return [state = std::move(state)](RouteRequest routed) { return serve_password_change(state, std::move(routed)); };
}

// The script posts to /admin/login and acts on "result". For "session" it puts the token in
// localStorage and opens /admin/console. For "must_change" it keeps the token in a variable and
// shows the second form, which posts to /admin/password and finishes the same way. Paths, member
// names and "result" values must match the handlers above.
std::string_view admin_login_html() {
  // The raw string ends only at its PAGE delimiter, so quotes inside need no escapes. The doctype
  // follows the opening parenthesis directly, which keeps a blank line from the start of the page.
  static constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zelm — Admin sign in</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22 viewBox=%220 0 16 16%22%3E%3Crect width=%2216%22 height=%2216%22 rx=%223%22 fill=%22%235aa2ff%22/%3E%3Cpath d=%22M4 4h8L4 12h8%22 stroke=%22%230b0e14%22 stroke-width=%222%22 fill=%22none%22/%3E%3C/svg%3E">
<style>
  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0b0e14; color: #e6e9ef; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
  .card { width: 380px; max-width: 92%; background: #121722; border-radius: 12px; padding: 28px 28px 22px;
          box-shadow: 0 10px 40px rgba(0, 0, 0, 0.45); }
  .brand { font-size: 30px; font-weight: 700; letter-spacing: 0.02em; }
  .tag { color: #8b93a7; margin: 2px 0 22px; font-size: 14px; }
  label { display: block; font-size: 13px; color: #aab1c3; margin: 14px 0 6px; }
  input { width: 100%; padding: 10px 12px; border-radius: 8px; border: 1px solid #2a3142; background: #0b0e14;
          color: #e6e9ef; font-size: 15px; }
  input:focus { outline: none; border-color: #3b5bdb; }
  button { width: 100%; margin-top: 20px; padding: 11px; border: 0; border-radius: 8px; background: #3b5bdb;
           color: #fff; font-size: 15px; font-weight: 600; cursor: pointer; }
  button:disabled { opacity: 0.6; cursor: default; }
  h2 { font-size: 18px; margin: 0 0 8px; }
  .note { color: #c9a227; font-size: 13px; line-height: 1.45; margin: 0 0 6px; }
  .error { color: #ff6b6b; min-height: 20px; margin-top: 14px; font-size: 14px; }
  .hidden { display: none; }
</style>
</head>
<body>
<main class="card">
  <div class="brand">Zelm</div>
  <div class="tag">Operator console</div>
  <form id="login-form" autocomplete="on">
    <label for="username">Username</label>
    <input id="username" name="username" type="text" value="admin" autocomplete="username" autofocus>
    <label for="password">Password</label>
    <input id="password" name="password" type="password" autocomplete="current-password" placeholder="&#8226;&#8226;&#8226;&#8226;&#8226;&#8226;&#8226;&#8226;">
    <button id="login-button" type="submit">Sign in</button>
  </form>
  <form id="change-form" class="hidden">
    <h2>Set a new password</h2>
    <p class="note">The first sign-in uses the initial password printed when the hub first started. Choose a new password to continue.</p>
    <label for="new-password">New password</label>
    <input id="new-password" name="new-password" type="password" autocomplete="new-password" placeholder="at least 8 characters">
    <label for="confirm-password">Confirm password</label>
    <input id="confirm-password" name="confirm-password" type="password" autocomplete="new-password" placeholder="repeat new password">
    <button id="change-button" type="submit">Set password &amp; continue</button>
  </form>
  <div id="error" class="error" role="alert"></div>
</main>
<script>
(function () {
  "use strict";
  var STORAGE_KEY = "zelm_admin_token";
  var changeToken = null;  // a change session lives only in this variable
  var loginForm = document.getElementById("login-form");
  var changeForm = document.getElementById("change-form");
  var errorLine = document.getElementById("error");
  var loginButton = document.getElementById("login-button");
  var changeButton = document.getElementById("change-button");

  function showError(text) { errorLine.textContent = text; }

  function post(path, body) {
    return fetch(path, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body)
    });
  }

  function finish(token) {
    try { window.localStorage.setItem(STORAGE_KEY, token); } catch (e) { /* storage refused: go on */ }
    window.location.href = "/admin/console";
  }

  loginForm.addEventListener("submit", function (event) {
    event.preventDefault();
    showError("");
    loginButton.disabled = true;
    post("/admin/login", {
      username: document.getElementById("username").value,
      password: document.getElementById("password").value
    }).then(function (response) {
      if (response.status === 401) { showError("Invalid username or password."); return; }
      if (response.status < 200 || response.status > 299) {
        showError("Sign-in failed (" + response.status + ").");
        return;
      }
      return response.json().then(function (data) {
        if (data && data.result === "must_change" && data.token) {
          changeToken = data.token;
          loginForm.classList.add("hidden");
          changeForm.classList.remove("hidden");
          document.getElementById("new-password").focus();
        } else if (data && data.result === "session" && data.token) {
          finish(data.token);
        } else {
          showError("Unexpected server response.");
        }
      });
    }).catch(function (error) {
      showError("Network error: " + error.message);
    }).then(function () {
      loginButton.disabled = false;
    });
  });

  changeForm.addEventListener("submit", function (event) {
    event.preventDefault();
    showError("");
    var fresh = document.getElementById("new-password").value;
    var confirmed = document.getElementById("confirm-password").value;
    if (fresh.length < 8) { showError("Password must be at least 8 characters."); return; }
    if (fresh !== confirmed) { showError("Passwords do not match."); return; }
    changeButton.disabled = true;
    post("/admin/password", { token: changeToken, new_password: fresh }).then(function (response) {
      if (response.status === 401) { showError("Session expired — sign in again."); return; }
      if (response.status === 400) { showError("Password too short (minimum 8 characters)."); return; }
      if (response.status < 200 || response.status > 299) {
        showError("Could not set password (" + response.status + ").");
        return;
      }
      return response.json().then(function (data) {
        if (data && data.token) { finish(data.token); } else { showError("Unexpected server response."); }
      });
    }).catch(function (error) {
      showError("Network error: " + error.message);
    }).then(function () {
      changeButton.disabled = false;
    });
  });
})();
</script>
</body>
</html>
)PAGE";
  // The view points at a literal with static storage, so it stays valid for the whole run.
  return kPage;
}

}  // namespace zelm::ingress

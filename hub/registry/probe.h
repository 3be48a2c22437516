// hub/registry/probe.h: checking one backend from the hub's side.
//
// probe_backend() fills in the backend's credentials, lists its models and,
// unless it is of kind "foundry", sends minimal completion requests (16
// output tokens, prompt "hi") in the "openai-chat" and then the "anthropic"
// dialect to find out which one the upstream speaks. It never fails: every
// failure ends the probe and becomes the Probe's `error`. It changes
// nothing; the caller stores the result.
//
// Bounds: at most three calls, one after another, each 10 s for the whole
// exchange; no redirect is followed, so the credential goes to `base_url`
// only; a listing body is read up to 4 MiB (more counts as not JSON) and a
// refused attempt's body up to 64 KiB. A foundry backend is taken to speak
// "openai-chat" whatever its listing answered (such resources need not
// list, and may refuse to), but for 401 and 403, "unauthorized (<status>)".
//
// Credentials: rows of source "admin" expand only their own reference and
// never a hub-internal variable (auth.h); resolved values are wiped when
// the probe ends.
//
// Threads: a coroutine on any executor; any number may run at once.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/registry/records.h"
#include "hub/secrets/secrets.h"
#include "net/client/http_client.h"

namespace zelm::registry::probe {

inline constexpr std::chrono::milliseconds kCallTimeout{10'000};
inline constexpr std::uint64_t kMaxListingBytes = 4ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxRefusalBytes = 64ull * 1024;

// "timeout after 10000ms", "connection refused", or the client's own text.
[[nodiscard]] std::string error_text(const net::ClientError& error, std::chrono::milliseconds timeout);

[[nodiscard]] boost::asio::awaitable<Probe> probe_backend(const Backend& backend, const net::HttpClient& http,
                                                          const secrets::Secrets& secrets,
                                                          const std::set<std::string, std::less<>>& internal_extra = {},
                                                          const time::Clock& clock = time::system_clock());

}  // namespace zelm::registry::probe

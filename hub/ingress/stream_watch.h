// hub/ingress/stream_watch.h: what ends a stream session from outside its
// messages, shared by the bridge and the inference session.
//
// A session is bound to the standing its principal had at the upgrade:
// while it runs, its credential is authenticated again, the ban list and
// the connector grant are read again, every `check_interval`. A ban,
// a credential that no longer authenticates (a revoked key, an expired
// token) or a grant removed ends the session within about that time: Close
// 1008 with the reason, and one audit event (record_stream_ended). Two
// time bounds end it with Close 1001: no message for `idle` while no call
// runs, and `lifetime` since the session opened, whatever runs.
//
// Threads: on the session's executor; the checks read lock-free snapshots
// and authenticate as any request does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "hub/ingress/stream_route.h"
#include "net/server/websocket.h"

namespace zelm::ingress {

inline constexpr std::string_view kEndedBanned = "principal banned";
inline constexpr std::string_view kEndedRevoked = "credential no longer valid";
inline constexpr std::string_view kEndedNotGranted = "connector not granted";
inline constexpr std::string_view kEndedIdle = "idle timeout";
inline constexpr std::string_view kEndedLifetime = "session lifetime reached";
inline constexpr std::string_view kStreamEndedPrefix = "stream.ended connector=";
inline constexpr std::string_view kAgentStreamEndedPrefix = "stream.ended agent=";

// Why a session ends, as its Close frame says it. Not an aggregate, for
// the reason WsClose is not.
struct StreamEnding {
  StreamEnding(std::uint16_t status, std::string text, bool lost_standing)
      : code(status), reason(std::move(text)), standing(lost_standing) {}
  std::uint16_t code = net::kWsClosePolicy;
  std::string reason;
  // The principal lost its standing: the end is audited.
  bool standing = false;
};

// What the watch reads of the session it watches.
struct StreamActivity {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last = started;  // the last message in or out
  int busy = 0;         // calls under way
  bool closing = false;  // an end has been decided; the watch stays quiet
};

// Counts a call as under way for its scope; its end is activity.
class BusyScope {
 public:
  explicit BusyScope(StreamActivity& activity) : activity_(activity) { ++activity_.busy; }
  ~BusyScope() {
    --activity_.busy;
    activity_.last = std::chrono::steady_clock::now();
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  StreamActivity& activity_;
};

// Nothing while the principal keeps its standing; else the 1008 ending
// (banned, then credential, then grant unless `session.agent`).
[[nodiscard]] boost::asio::awaitable<std::optional<StreamEnding>> check_standing(const StreamSession& session);

// Returns once the session must end and no end has been decided yet;
// cancellable.
[[nodiscard]] boost::asio::awaitable<StreamEnding> watch_stream(const StreamSession& session,
                                                                const StreamActivity& activity,
                                                                StreamBounds bounds);

// Appends the audit event of a session ended for its standing: kind Error,
// the principal, the client's address and "stream.ended connector=<id>
// reason=<reason>" ("stream.ended agent=<id> ..." for an agent session);
// waits for the append, whose outcome is the audit's.
[[nodiscard]] boost::asio::awaitable<void> record_stream_ended(const StreamSession& session,
                                                               const StreamEnding& ending);

}  // namespace zelm::ingress

// hub/store/pg_pool.h: the PostgreSQL connection pool shared by the
// PostgreSQL key-value store, the PostgreSQL keystore, the one-time import
// and the usage roll-up.
//
// `PgPool::connect` (the durable state's `kv::connect_pg`) parses the
// database URL, builds the pool and proves it by taking one connection and
// giving it back, so an unreachable server, refused credentials or a
// missing database fail there. Connections open on demand up to
// `max_connections`; waiting callers are served in arrival order for up to
// `acquire_timeout`; a connection that sat idle for `test_after_idle` or
// longer is tested for liveness before it is handed out (one round trip), a
// recently used one is handed out as it is, so a one-statement caller pays
// one round trip; idle connections are closed after `idle_timeout` idle and
// after `max_lifetime`.
// A connection that broke, or whose session state is unknown, never
// returns to the pool. The database URL gives every connection setting;
// the pool only adds the bounds of bounded_conninfo, so an unreachable host
// and a network that loses the server fail in bounded time. A server whose
// kernel still acknowledges but which never answers (a stopped process, a
// peer that only accepts) is bounded only by `call_deadline`, for the
// pools that set it.
//
// Threads: every method is safe from any thread and blocks (network I/O,
// waiting for a free connection). Servers call through the blocking pool.
// libpqxx throws; everything leaves here as a StoreError (see pg_error).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pqxx/connection>

#include "hub/store/store_error.h"

namespace zelm::store {

namespace internal {
class SocketDeadlines;
}

struct PgPoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  // Idle time from which a connection is probed ("SELECT 1") before it is
  // handed out; none: never probed. A server-side drop within this time of
  // the last use fails the next statement on it once (that connection is
  // then dropped), as any mid-statement loss would.
  std::optional<std::chrono::milliseconds> test_after_idle = std::chrono::milliseconds{5'000};
  // The server's bound on each statement of this pool's sessions (set as
  // statement_timeout on every new connection); none: the server's own
  // setting. A statement held past it (a lock it waits for, a stalled
  // server) fails with "canceling statement due to statement timeout" and
  // the connection stays usable.
  std::optional<std::chrono::milliseconds> statement_timeout{};
  // The client's own bound on each lease, from the call of acquire() to the
  // lease's end; none: unbounded. Waiting for a free connection and
  // opening one (libpq's connect_timeout, whole seconds) end by it, and a
  // lease still held when it passes has its connection cut (the socket is
  // shut down): the statement under way fails at once as a lost
  // connection, reported as kNoAnswerWithin, and the connection is
  // dropped. Unlike statement_timeout it needs no answer from the server,
  // so it also bounds a server that stopped or a network that swallows
  // packets. Longer than statement_timeout, so a live server's own cancel
  // (which keeps the connection) comes first.
  std::optional<std::chrono::milliseconds> call_deadline{};
};

// The cause of a call whose lease outlived PgPoolOptions::call_deadline,
// followed by the bound in milliseconds.
inline constexpr std::string_view kNoAnswerWithin = "no answer from the database within the deadline of ";

// `url` with the time bounds the pool relies on added, each unless the URL
// sets it itself: libpq's connect_timeout (`connect_timeout`, whole seconds,
// at least 1), TCP keep-alive probes after 30 s idle every 10 s, 3 lost
// probes ending the connection, and tcp_user_timeout 60 s (sent data left
// unacknowledged that long ends it). Keep-alives are answered by the
// server's kernel, so a long statement on a live server is never cut; a
// server that is gone without a reset is noticed within about a minute
// instead of the kernel's retransmission limit (many minutes). Works for
// URI ("postgresql://…", query parameters) and keyword/value forms.
[[nodiscard]] std::string bounded_conninfo(const std::string& url, std::chrono::milliseconds connect_timeout);

class PgPool;

// One pooled connection, leased to one caller. Returns to the pool when
// destroyed unless it broke or was detached. Move-only.
class PgConnection {
 public:
  PgConnection(PgConnection&& other) noexcept;
  PgConnection& operator=(PgConnection&&) = delete;
  ~PgConnection();

  [[nodiscard]] pqxx::connection& get() { return *conn_; }
  // Closes the connection instead of pooling it: its session may still
  // hold state (an advisory lock) that must never reach another caller.
  void detach();
  // The StoreError for `error`, thrown while using this lease for
  // `context` (see pg_error); the connection is detached when the
  // exception means it is gone. When the pool's call deadline cut the
  // connection, the cause is kNoAnswerWithin and the bound, whatever the
  // client library said.
  [[nodiscard]] StoreError failure(std::exception_ptr error, std::string_view context);
  // False once the connection was detached.
  [[nodiscard]] bool attached() const { return conn_ != nullptr; }

 private:
  friend class PgPool;
  PgConnection(std::shared_ptr<PgPool> pool, std::unique_ptr<pqxx::connection> conn,
               std::chrono::steady_clock::time_point created, std::uint64_t watch)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), watch_(watch) {}

  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<pqxx::connection> conn_;
  std::chrono::steady_clock::time_point created_;
  std::uint64_t watch_ = 0;  // the call deadline's ticket; 0: not watched
  bool cut_ = false;         // the call deadline shut the socket down
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // Builds the pool and checks one connection. Every failure, a URL that
  // does not parse included, carries "connect to Postgres" (Unavailable or
  // InvalidArgument) over the client's text.
  [[nodiscard]] static StoreResult<std::shared_ptr<PgPool>> connect(const std::string& url,
                                                                    PgPoolOptions options = {});

  // A connection, waiting in arrival order up to the acquire time-out.
  // Errors carry `context` (Unavailable on time-out or refused connection).
  [[nodiscard]] StoreResult<PgConnection> acquire(std::string_view context);

  // Runs `work(pqxx::connection&)` on a pooled connection; any exception
  // becomes a StoreError under `context`. A broken connection is dropped.
  template <class F>
  [[nodiscard]] auto run(std::string_view context, F&& work)
      -> StoreResult<decltype(work(std::declval<pqxx::connection&>()))>;

  // A pool of its own on the same database, with the same connection
  // settings and `options`: for a caller whose session settings must not
  // reach the other callers, or who must not take their connections.
  // Opens nothing until its first acquire.
  [[nodiscard]] std::shared_ptr<PgPool> sibling(PgPoolOptions options) const;

  // "PgPool { size: N, idle: M, max: 10 }" without the URL (it may hold a
  // password).
  [[nodiscard]] std::string debug_string() const;

  // A pool on `url` (bounded_conninfo adds the time bounds, the connect
  // time-out being the acquire time-out or the call deadline, whichever is
  // shorter). Opens nothing; connect() is the checked way in.
  PgPool(std::string url, PgPoolOptions options);
  ~PgPool();

 private:
  friend class PgConnection;
  struct Idle {
    std::unique_ptr<pqxx::connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
  };

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  void release(std::unique_ptr<pqxx::connection> conn, std::chrono::steady_clock::time_point created);
  void forget_one();
  // A new connection, watched from its first statement on when `deadline`
  // is set (`watch` receives the ticket, also on failure).
  [[nodiscard]] StoreResult<std::unique_ptr<pqxx::connection>> open_connection(std::string_view context,
                                                                               Deadline deadline,
                                                                               std::uint64_t& watch);
  // Starts watching `conn` against `deadline`; 0 when there is none.
  std::uint64_t watch(pqxx::connection& conn, Deadline deadline);
  // Ends a watch; answers whether the deadline cut the connection.
  bool unwatch(std::uint64_t ticket);
  [[nodiscard]] StoreError deadline_error(std::string_view context) const;

  const std::string url_;
  const std::string conninfo_;
  const PgPoolOptions options_;
  // Started only for a pool with a call deadline.
  std::unique_ptr<internal::SocketDeadlines> deadlines_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Idle> idle_;              // GUARDED_BY(mutex_)
  std::size_t open_ = 0;               // GUARDED_BY(mutex_): idle, leased and opening
  std::deque<std::uint64_t> waiting_;  // GUARDED_BY(mutex_): tickets in arrival order
  std::uint64_t next_ticket_ = 0;      // GUARDED_BY(mutex_)
};

// The StoreError for an exception thrown by libpqxx (or anything under it)
// while doing `context`: Unavailable for a lost or refused connection,
// Conflict for a unique violation, InvalidArgument for a bad URL, Backend
// otherwise. The cause is the client's message, trimmed of its newline.
[[nodiscard]] StoreError pg_error(std::exception_ptr error, std::string_view context);
// True when the exception means the connection itself is gone.
[[nodiscard]] bool is_broken_connection(std::exception_ptr error);

template <class F>
auto PgPool::run(std::string_view context, F&& work)
    -> StoreResult<decltype(work(std::declval<pqxx::connection&>()))> {
  using T = decltype(work(std::declval<pqxx::connection&>()));
  auto lease = acquire(context);
  if (!lease) return std::unexpected(lease.error());
  try {
    if constexpr (std::is_void_v<T>) {
      work(lease->get());
      return {};
    } else {
      return work(lease->get());
    }
  } catch (...) {
    return std::unexpected(lease->failure(std::current_exception(), context));
  }
}

// Runs `sql` (no parameters) under the session advisory lock `lock_key`,
// taken and released on one connection, so replicas starting together
// never race on the catalog. Errors: "acquire conn for schema", "acquire
// schema advisory lock", or `context` when the statement fails; the lock is
// released whatever the statement's outcome.
[[nodiscard]] StoreResult<void> exec_schema_locked(PgPool& pool, std::int64_t lock_key,
                                                   const std::string& sql, std::string_view context);

}  // namespace zelm::store

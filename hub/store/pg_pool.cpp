/*
 * Lends out Postgres connections, at most max_connections at a time and in the order callers
 * arrive, and turns client exceptions into store errors. acquire() reuses an idle connection or
 * opens one and returns a PgConnection, whose destructor hands it back through release() or drops
 * it when the deadline has cut its socket. mutex_ guards the idle list, the queue of tickets and
 * open_, which counts connections idle, lent or being opened; each one that goes away must lower
 * it exactly once. With a call deadline set, a socket watch covers the whole lease.
 */
#include "hub/store/pg_pool.h"

#include <fmt/format.h>

#include "hub/store/internal/socket_deadlines.h"

#include <pqxx/except>
#include <pqxx/nontransaction>

namespace zelm::store {
namespace {

inline constexpr std::string_view kConnectContext = "connect to Postgres";
inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kUniqueViolation = "23505";

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string bounded_conninfo(const std::string& url, std::chrono::milliseconds connect_timeout) {
  // Whole seconds, rounded down: 2900 ms gives 2. 500 ms would give 0, which libpq takes as no
  // limit, so the floor is 1.
  auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(connect_timeout).count());
  // Idle keepalives give up on a dead peer after about 30 + 3 * 10 = 60 seconds; tcp_user_timeout
  // is in milliseconds, so 60000 is the same span.
  const std::pair<std::string_view, std::string> bounds[] = {
      {"connect_timeout", std::to_string(seconds)},
      {"keepalives_idle", "30"},
      {"keepalives_interval", "10"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "60000"},
  };
  const bool is_uri = url.starts_with("postgresql://") || url.starts_with("postgres://");
  std::string out = url;
  for (const auto& [name, value] : bounds) {
    if (url.find(std::string(name) + "=") != std::string::npos) continue;  // the operator's own setting wins
    if (!is_uri) {
      out += fmt::format("{}{}={}", out.empty() ? "" : " ", name, value);
    } else {
      // Looks in out, not url, so that each addition sees the '?' of an earlier one: a URI without
      // a query gains ?connect_timeout=5 and then &keepalives_idle=30.
      out += fmt::format("{}{}={}", out.find('?') == std::string::npos ? '?' : '&', name, value);
    }
  }
  return out;
}

// in_doubt_error means the connection was lost during a commit; by type it is not a
// broken_connection, so it needs its own handler. The pointer must not be null.
bool is_broken_connection(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const pqxx::broken_connection&) {
    return true;
  } catch (const pqxx::in_doubt_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The std::exception handler has to follow the pqxx ones, which derive from it. A lost connection
// is Unavailable, a unique violation Conflict, and everything else Backend.
StoreError pg_error(std::exception_ptr error, std::string_view context) {
  auto make = [&](StoreErrorCode code, std::string cause) {
    return store_error(code, std::string(context), trimmed(std::move(cause)));
  };
  try {
    std::rethrow_exception(error);
  } catch (const pqxx::broken_connection& e) {
    return make(StoreErrorCode::Unavailable, e.what());
  } catch (const pqxx::in_doubt_error& e) {
    return make(StoreErrorCode::Unavailable, e.what());
  } catch (const pqxx::sql_error& e) {
    return make(e.sqlstate() == kUniqueViolation ? StoreErrorCode::Conflict : StoreErrorCode::Backend,
                e.what());
  } catch (const std::exception& e) {
    return make(StoreErrorCode::Backend, e.what());
  } catch (...) {
    return make(StoreErrorCode::Backend, "unknown database client failure");
  }
}

// Taking the watch ticket and both pointers leaves the source with nothing, so its destructor
// neither ends the watch nor returns the connection.
PgConnection::PgConnection(PgConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      created_(other.created_),
      watch_(std::exchange(other.watch_, 0)),
      cut_(other.cut_) {}

PgConnection::~PgConnection() {
  // The watch ends before the connection goes anywhere: a socket the
  // deadline shut down is never pooled.
  if (pool_ && pool_->unwatch(std::exchange(watch_, 0))) cut_ = true;
  if (!pool_ || !conn_) return;
  if (cut_) {
    detach();
    return;
  }
  pool_->release(std::move(conn_), created_);
}

// Closes the connection instead of pooling it. A second call finds conn_ empty and returns, so
// open_ is lowered once.
void PgConnection::detach() {
  if (pool_ && pool_->unwatch(std::exchange(watch_, 0))) cut_ = true;
  if (!conn_) return;
  conn_->disconnect();
  conn_.reset();
  if (pool_) pool_->forget_one();
}

// A socket shut by the deadline looks like a broken connection to pqxx, so the cut is tested
// before the exception is classed. After an ordinary SQL error the lease stays attached and can
// run more statements.
StoreError PgConnection::failure(std::exception_ptr error, std::string_view context) {
  // Ending the watch first settles whether the deadline cut the socket:
  // after it nothing touches the socket again.
  if (pool_ && pool_->unwatch(std::exchange(watch_, 0))) cut_ = true;
  if (cut_) {
    detach();
    return pool_->deadline_error(context);
  }
  if (is_broken_connection(error)) detach();
  return pg_error(error, context);
}

namespace {

// The socket cannot be watched until the pqxx constructor returns, so connect_timeout has to carry
// the call deadline while connecting: 5000 ms to acquire and a 2000 ms deadline give 2000 ms.
std::chrono::milliseconds connect_bound(const PgPoolOptions& options) {
  if (options.call_deadline) return std::min(options.acquire_timeout, *options.call_deadline);
  return options.acquire_timeout;
}

}  // namespace

PgPool::PgPool(std::string url, PgPoolOptions options)
    : url_(std::move(url)), conninfo_(bounded_conninfo(url_, connect_bound(options))), options_(options) {
  if (options_.call_deadline) deadlines_ = std::make_unique<internal::SocketDeadlines>();
}

PgPool::~PgPool() = default;

StoreResult<std::shared_ptr<PgPool>> PgPool::connect(const std::string& url, PgPoolOptions options) {
  auto pool = std::make_shared<PgPool>(url, options);
  // Opening one connection proves the database answers; the lease then ends and leaves it idle for
  // the first caller.
  auto first = pool->acquire(kConnectContext);
  if (!first) return std::unexpected(first.error());
  return pool;
}

std::uint64_t PgPool::watch(pqxx::connection& conn, Deadline deadline) {
  if (!deadline || !deadlines_) return 0;
  int fd = conn.sock();
  if (fd < 0) return 0;
  return deadlines_->watch(fd, *deadline);
}

bool PgPool::unwatch(std::uint64_t ticket) { return deadlines_ && deadlines_->release(ticket); }

StoreError PgPool::deadline_error(std::string_view context) const {
  const auto bound = options_.call_deadline.value_or(std::chrono::milliseconds(0));
  return store_error(StoreErrorCode::Unavailable, std::string(context),
                     fmt::format("{}{} ms; the connection was closed", kNoAnswerWithin, bound.count()));
}

// watch_ticket is an out parameter so that the catch block can end a watch begun before the
// failure; on success it passes to the lease.
StoreResult<std::unique_ptr<pqxx::connection>> PgPool::open_connection(std::string_view context,
                                                                      Deadline deadline, std::uint64_t& watch_ticket) {
  try {
    auto conn = std::make_unique<pqxx::connection>(conninfo_);
    // The session's first statement is already bounded: a server that
    // answered the handshake may still fall silent.
    watch_ticket = watch(*conn, deadline);
    // A connection that reconnected silently would lose session state (an
    // advisory lock) without anyone noticing: a lost connection must fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    conn->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    if (options_.statement_timeout) {
      pqxx::nontransaction tx(*conn);
      // SET outside a transaction lasts for the whole session, so a reused connection keeps it.
      tx.exec(fmt::format("SET statement_timeout = {}", options_.statement_timeout->count()));
    }
    return conn;
  } catch (...) {
    if (unwatch(std::exchange(watch_ticket, 0))) return std::unexpected(deadline_error(context));
    return std::unexpected(pg_error(std::current_exception(), context));
  }
}

StoreResult<PgConnection> PgPool::acquire(std::string_view context) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Deadline call_deadline;
  if (options_.call_deadline) call_deadline = start + *options_.call_deadline;
  auto deadline = start + options_.acquire_timeout;
  // Waiting in the queue uses up the call's own time: with 5 s to acquire and a 2 s call deadline,
  // the wait ends at 2 s.
  if (call_deadline) deadline = std::min(deadline, *call_deadline);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  while (true) {
    bool my_turn = waiting_.front() == ticket;
    // Only the front ticket may take a connection, even when several are idle, so a newcomer
    // cannot overtake.
    if (my_turn && (!idle_.empty() || open_ < options_.max_connections)) {
      waiting_.pop_front();
      if (idle_.empty()) {
        // Reserves the slot before the lock is dropped, or other callers could pass
        // max_connections during the slow connect; forget_one() returns it if the connect fails.
        ++open_;
        changed_.notify_all();
        lock.unlock();
        std::uint64_t watch_ticket = 0;
        auto conn = open_connection(context, call_deadline, watch_ticket);
        if (!conn) {
          forget_one();
          return std::unexpected(conn.error());
        }
        return PgConnection(shared_from_this(), std::move(*conn), Clock::now(), watch_ticket);
      }
      // Takes the one returned last, so surplus connections stay unused and can reach
      // idle_timeout.
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      changed_.notify_all();
      lock.unlock();
      auto now = Clock::now();
      bool stale = now - idle.last_used >= options_.idle_timeout ||
                   now - idle.created >= options_.max_lifetime || !idle.conn->is_open();
      bool alive = !stale;
      // The watch starts before the probe, so a silent server cannot hold the call past its
      // deadline.
      std::uint64_t watch_ticket = alive ? watch(*idle.conn, call_deadline) : 0;
      if (alive && options_.test_after_idle && now - idle.last_used >= *options_.test_after_idle) {
        try {
          pqxx::nontransaction probe(*idle.conn);
          probe.exec("SELECT 1");
        } catch (...) {
          alive = false;
        }
      }
      bool cut = false;
      if (!alive) cut = unwatch(std::exchange(watch_ticket, 0));
      if (alive) return PgConnection(shared_from_this(), std::move(idle.conn), idle.created, watch_ticket);
      // Closed with the lock free, since closing may touch the network; open_ drops only
      // afterwards, so no replacement opens early.
      idle.conn.reset();
      lock.lock();
      --open_;
      if (cut) {
        // The probe met the deadline: the call has no time left.
        std::erase(waiting_, ticket);
        changed_.notify_all();
        return std::unexpected(deadline_error(context));
      }
      // Take the next turn at once: this caller was first in line.
      waiting_.push_front(ticket);
      changed_.notify_all();
      continue;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      // A ticket left behind would reach the front and block everyone after it.
      std::erase(waiting_, ticket);
      changed_.notify_all();
      return std::unexpected(store_error(StoreErrorCode::Unavailable, std::string(context),
                                         std::string(kPoolTimedOut)));
    }
  }
}

void PgPool::release(std::unique_ptr<pqxx::connection> conn,
                     std::chrono::steady_clock::time_point created) {
  bool reusable = conn->is_open();
  if (!reusable) conn.reset();
  std::lock_guard lock(mutex_);
  if (reusable) {
    // Keeps created but renews last_used, so reuse restarts idle_timeout and not max_lifetime.
    idle_.push_back(Idle{std::move(conn), created, std::chrono::steady_clock::now()});
  } else {
    --open_;
  }
  // Wakes all waiters because only the front ticket can proceed and notify_one might wake another.
  changed_.notify_all();
}

void PgPool::forget_one() {
  std::lock_guard lock(mutex_);
  --open_;
  changed_.notify_all();
}

// Passes url_ and not conninfo_: the latter already holds a connect_timeout, which would count as
// the operator's own and override the bound from the new options.
std::shared_ptr<PgPool> PgPool::sibling(PgPoolOptions options) const {
  return std::make_shared<PgPool>(url_, options);
}

std::string PgPool::debug_string() const {
  std::lock_guard lock(mutex_);
  return fmt::format("PgPool {{ size: {}, idle: {}, max: {} }}", open_, idle_.size(),
                     options_.max_connections);
}

// The lock belongs to the session, so lock, schema and unlock must use one lease. If the SQL fails
// but the connection survives, the unlock still runs and the error is returned after it.
StoreResult<void> exec_schema_locked(PgPool& pool, std::int64_t lock_key, const std::string& sql,
                                     std::string_view context) {
  auto lease = pool.acquire("acquire conn for schema");
  if (!lease) return std::unexpected(lease.error());
  try {
    pqxx::nontransaction tx(lease->get());
    tx.exec_params("SELECT pg_advisory_lock($1)", lock_key);
  } catch (...) {
    return std::unexpected(lease->failure(std::current_exception(), "acquire schema advisory lock"));
  }
  StoreResult<void> outcome;
  try {
    pqxx::nontransaction tx(lease->get());
    tx.exec(sql);
  } catch (...) {
    outcome = std::unexpected(lease->failure(std::current_exception(), context));
    // A connection that is gone took its session, and the lock, with it.
    if (!lease->attached()) return outcome;
  }
  try {
    pqxx::nontransaction tx(lease->get());
    tx.exec_params("SELECT pg_advisory_unlock($1)", lock_key);
  } catch (...) {
    // The session may still hold the lock: it must not serve anyone else.
    lease->detach();
  }
  return outcome;
}

}  // namespace zelm::store

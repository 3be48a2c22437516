/*
 * Supplies store tests with throw-away resources: temporary directories, PostgreSQL databases,
 * pools, ready-made stores, and servers that don't answer. Cleanup runs in destructors, and a
 * scratch directory can also own a pool and its database, so lifetimes follow the test's scope.
 * Setup that depends on a server returns an error text instead of throwing, which lets a test
 * skip.
 */
#include "hub/store/testing/store_fixtures.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <pqxx/connection>
#include <pqxx/nontransaction>

#include "hub/store/embedded_kv.h"
#include "hub/store/mem_kv.h"
#include "hub/store/pg_kv.h"

namespace zelm::store::testing {
namespace {

// Sixteen lowercase hex digits, zero-padded, so the result can go into an SQL name without
// quoting.
std::string random_suffix() {
  std::random_device device;
  std::mt19937_64 rng(device());
  return fmt::format("{:016x}", rng());
}

}  // namespace

Scratch::Scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelm-store-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern's own buffer and returns a pointer into it; dir_ takes
  // a copy before pattern goes away.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  dir_ = made;
}

Scratch::~Scratch() {
  // Released first, so that a held pool and database are gone before the directory is. Left to
  // member destruction, this would happen after the removal.
  keep.reset();
  std::error_code ec;
  // A test may have taken away its own access to the directory, which would block the removal. The
  // error_code overloads keep a failure from throwing out of the destructor.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(dir_, ec);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::optional<std::string> admin_database_url() {
  const char* url = std::getenv("ZELM_TEST_DATABASE_URL");
  // A variable set to an empty value counts as unset.
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

std::string url_with_database(const std::string& url, const std::string& database) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return url + "/" + database;
  auto query = url.find('?', slash);
  return url.substr(0, slash + 1) + database + (query == std::string::npos ? "" : url.substr(query));
}

std::expected<std::shared_ptr<PgTestDatabase>, std::string> PgTestDatabase::create(
    const std::string& admin_url, std::string_view options) {
  std::string name = "zelm_t_" + random_suffix();
  try {
    pqxx::connection conn(admin_url);
    // PostgreSQL refuses CREATE DATABASE inside a transaction block, so this can't be a
    // pqxx::work.
    pqxx::nontransaction tx(conn);
    tx.exec("CREATE DATABASE " + name + " " + std::string(options));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("create test database: {}", e.what()));
  }
  // Built only once the server has created the database, so the destructor never drops one that
  // create() didn't make.
  return std::make_shared<PgTestDatabase>(admin_url, name, url_with_database(admin_url, name));
}

PgTestDatabase::~PgTestDatabase() {
  try {
    // Connects through the admin URL because a session can't drop the database it is connected to.
    // FORCE ends sessions that are still open there.
    pqxx::connection conn(admin_url_);
    pqxx::nontransaction tx(conn);
    tx.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The throw-away server is removed after the run anyway.
  }
}

std::string backend_name(Backend backend) {
  switch (backend) {
    case Backend::Memory: return "Memory";
    case Backend::Embedded: return "Embedded";
    case Backend::Postgres: return "Postgres";
  }
  return "Unknown";
}

std::expected<std::shared_ptr<PgPool>, std::string> make_test_pool(Scratch& scratch,
                                                                   PgPoolOptions options) {
  auto admin = admin_database_url();
  if (!admin) return std::unexpected("ZELM_TEST_DATABASE_URL is not set");
  auto db = PgTestDatabase::create(*admin);
  if (!db) return std::unexpected(db.error());
  auto pool = PgPool::connect((*db)->url(), options);
  if (!pool) return std::unexpected(pool.error().one_line());
  // The pool must close before the database is dropped.
  auto holder = std::make_shared<std::pair<std::shared_ptr<PgTestDatabase>, std::shared_ptr<PgPool>>>();
  // A pair destroys second before first, which gives that order as long as the caller has let go
  // of its own copy of the pool.
  holder->first = *db;
  holder->second = *pool;
  // Replaces what keep held, so a second call with the same scratch releases the earlier pool and
  // database.
  scratch.keep = holder;
  return *pool;
}

std::expected<std::shared_ptr<KvStore>, std::string> make_backend(Backend backend, Scratch& scratch) {
  switch (backend) {
    case Backend::Memory:
      return make_memory_store();
    case Backend::Embedded: {
      // The file name is fixed, so a second call with the same scratch opens the same file, not a
      // fresh store.
      auto store = open_embedded_store(scratch.path("contract.redb"));
      if (!store) return std::unexpected(store.error().one_line());
      return *store;
    }
    case Backend::Postgres: {
      auto pool = make_test_pool(scratch);
      if (!pool) return std::unexpected(pool.error());
      auto store = open_postgres_store(*pool);
      if (!store) return std::unexpected(store.error().one_line());
      return *store;
    }
  }
  return std::unexpected("unknown backend");
}

SilentPeer::SilentPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The kernel completes the handshakes into the backlog; nothing ever
  // accepts or reads, so the peer stays silent.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // port_ stays 0 to show the failure; the destructor still closes a socket that was opened.
    return;
  }
  port_ = ntohs(address.sin_port);
}

SilentPeer::~SilentPeer() {
  if (listener_ >= 0) ::close(listener_);
}

std::string SilentPeer::url() const { return fmt::format("postgresql://nobody@127.0.0.1:{}/silent", port_); }

// The answer holds for the connection that ran the query; a pool with several may use another one
// next.
std::expected<int, std::string> backend_pid(PgPool& pool) {
  auto pid = pool.run("backend pid", [](pqxx::connection& conn) {
    pqxx::nontransaction tx(conn);
    return tx.exec("SELECT pg_backend_pid()")[0][0].as<int>();
  });
  if (!pid) return std::unexpected(pid.error().one_line());
  return *pid;
}

std::expected<std::unique_ptr<StoppedProcess>, std::string> StoppedProcess::stop(int pid) {
  // The pid is the server host's, so this works only when the server shares this process's pid
  // namespace.
  if (::kill(pid, SIGSTOP) != 0) return std::unexpected(fmt::format("cannot stop server process {}", pid));
  return std::make_unique<StoppedProcess>(pid);
}

// A stopped process can't act on a termination request, so this must run before the scratch drops
// the database that process serves. Declare it after the Scratch.
StoppedProcess::~StoppedProcess() { ::kill(pid_, SIGCONT); }

}  // namespace zelm::store::testing

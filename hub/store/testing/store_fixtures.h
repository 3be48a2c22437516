// hub/store/testing/store_fixtures.h: test helpers for the durable state.
//
// `Scratch` is a fresh temporary directory per test, removed afterwards.
// `PgTestDatabase` is a fresh PostgreSQL database per test, created with a
// random name through the server named by ZELM_TEST_DATABASE_URL and
// dropped afterwards, so parallel tests never share the fixed table names.
// Test-only; not linked into the hub.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "hub/store/kv_store.h"
#include "hub/store/pg_pool.h"

namespace zelm::store::testing {

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Keeps `db` alive (and dropped) with the scratch directory.
  std::shared_ptr<void> keep;

 private:
  std::string dir_;
};

// The whole content of a file ("" when it cannot be read), and a file
// replaced by `bytes`.
[[nodiscard]] std::string read_all(const std::string& path);
void write_all(const std::string& path, std::string_view bytes);

// The admin URL from ZELM_TEST_DATABASE_URL, or nullopt when it is unset.
[[nodiscard]] std::optional<std::string> admin_database_url();

class PgTestDatabase {
 public:
  // Creates the database (`options` are appended to CREATE DATABASE).
  // Fails with a message when the server refuses.
  [[nodiscard]] static std::expected<std::shared_ptr<PgTestDatabase>, std::string> create(
      const std::string& admin_url, std::string_view options = "");
  ~PgTestDatabase();

  // The URL of the new database.
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  PgTestDatabase(std::string admin_url, std::string name, std::string url)
      : admin_url_(std::move(admin_url)), name_(std::move(name)), url_(std::move(url)) {}

 private:
  std::string admin_url_, name_, url_;
};

// `url` with its database name replaced by `database`.
[[nodiscard]] std::string url_with_database(const std::string& url, const std::string& database);

enum class Backend { Memory, Embedded, Postgres };
[[nodiscard]] std::string backend_name(Backend backend);

// A fresh, empty store of `backend`, living as long as `scratch`. An error
// text means the backend cannot run here (the test should skip).
[[nodiscard]] std::expected<std::shared_ptr<KvStore>, std::string> make_backend(Backend backend,
                                                                                Scratch& scratch);

// A pool on a fresh database kept alive by `scratch`; error text to skip.
[[nodiscard]] std::expected<std::shared_ptr<PgPool>, std::string> make_test_pool(Scratch& scratch,
                                                                                 PgPoolOptions options = {});

// A loopback TCP listener that accepts every connection and never sends a
// byte: a server that stopped answering, as a client sees it. Accepted
// connections stay open until the listener is destroyed.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // A database URL naming this peer.
  [[nodiscard]] std::string url() const;

 private:
  int listener_ = -1;
  int port_ = 0;
};

// The server process behind `pool`'s next connection (pg_backend_pid), or
// an error text.
[[nodiscard]] std::expected<int, std::string> backend_pid(PgPool& pool);

// Stops one server process (SIGSTOP) until destroyed (SIGCONT): the session
// keeps its socket, whose kernel still acknowledges, but never answers.
class StoppedProcess {
 public:
  // Fails with a message when the process may not be signalled (a server
  // run by another user): the test should skip.
  [[nodiscard]] static std::expected<std::unique_ptr<StoppedProcess>, std::string> stop(int pid);
  ~StoppedProcess();
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  explicit StoppedProcess(int pid) : pid_(pid) {}

 private:
  int pid_;
};

}  // namespace zelm::store::testing

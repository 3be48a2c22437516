#include "hub/plugins/egress_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/testing/test_certificate.h"
#include "hub/plugins/test_support.h"
#include "net/server/test_support.h"
#include "net/server/tls.h"

namespace zelm::plugins {
namespace {

namespace http = wasm::wasi::http;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends one request through `send` (which hands it the exchange) and
// answers what came of it: "status N" (and the first read of the body when
// `with_body`), or the wasi:http error case of a failed send.
std::string exchange_outcome(const std::function<void(std::shared_ptr<http::Exchange>)>& send,
                             bool with_body = true) {
  std::mutex mu;
  std::condition_variable cv;
  auto exchange = std::make_shared<http::Exchange>([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  send(exchange);
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return exchange->head_ready(); })) return "no answer";
  lock.unlock();
  auto head = exchange->take_head();
  if (!head) return "no head";
  if (!*head) return std::string(http::case_name(head->error().code));
  std::string outcome = "status " + std::to_string((*head)->status);
  if (with_body) {
    lock.lock();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return exchange->body_ready(); });
    lock.unlock();
    outcome += " " + exchange->read(1 << 16).data;
  }
  exchange->cancel();
  return outcome;
}

struct PemCount {
  int certificates = 0;
  int authorities = 0;
  bool clean_end = false;  // the text ended after a whole certificate
};

PemCount count_certificates(std::string_view pem) {
  PemCount n;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n.certificates;
    if (X509_check_ca(x) >= 1) ++n.authorities;
    X509_free(x);
  }
  n.clean_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

TEST(WebRootsTest, EveryCompiledInRootIsAWholeAuthorityCertificate) {
  auto n = count_certificates(web_roots_pem());
  EXPECT_TRUE(n.clean_end);
  EXPECT_GE(n.certificates, 100);
  EXPECT_EQ(n.authorities, n.certificates);
}

// A TLS listener whose certificate (made by openssl for this run) is in no
// public root set.
class EgressTlsTest : public testing::ComponentHostTest {
 protected:
  static void SetUpTestSuite() {
    certificate_ = new fakes::TestCertificate();
    // The same certificate as a hashed folder, the form SSL_CERT_DIR names.
    std::filesystem::create_directory(hashed());
    std::filesystem::copy_file(certificate_->cert(), hashed() / "cert.pem");
    ASSERT_EQ(std::system(("openssl rehash '" + hashed().string() + "' 2>/dev/null").c_str()), 0);
  }
  static void TearDownTestSuite() { delete certificate_; }
  static std::filesystem::path hashed() { return std::filesystem::path(certificate_->dir()) / "hashed"; }
  void SetUp() override {
    auto tls = net::make_tls_context(read_text(certificate_->cert()), read_text(certificate_->key()));
    ASSERT_TRUE(tls) << tls.error().message();
    net::ServerOptions options;
    options.tls = *tls;
    server_ = std::make_unique<net::testing::LoopbackServer>(net::testing::echo_service(), options);
  }

  // A client made while `variable` names `value` (nothing set when empty).
  std::shared_ptr<const EgressClient> client_with(const char* variable, const std::string& value) {
    if (!value.empty()) ::setenv(variable, value.c_str(), 1);
    auto c = client();
    ::unsetenv(variable);
    return c;
  }

  // GET https://<host>:<port>/tls through `c`: "status N" or the error case.
  std::string fetch(const EgressClient& c, const std::string& host) {
    return exchange_outcome(
        [&](std::shared_ptr<http::Exchange> exchange) {
          http::Request r;
          r.method = "GET";
          r.scheme = "https";
          r.authority = host + ":" + std::to_string(server_->port());
          r.path_with_query = "/tls";
          r.fields = {{"host", r.authority}};
          c.send(std::move(r), http::SendSettings{}, std::move(exchange));
        },
        false);
  }

  static fakes::TestCertificate* certificate_;
  std::unique_ptr<net::testing::LoopbackServer> server_;
};
fakes::TestCertificate* EgressTlsTest::certificate_ = nullptr;

TEST_F(EgressTlsTest, TrustsTheCompiledInRootsAndTheFileSslCertFileNames) {
  struct Case {
    const char* variable;
    std::string value;
    std::string host;
    std::string outcome;
  };
  const Case cases[] = {
      // Neither the compiled-in roots nor the machine's store hold the
      // test certificate.
      {"SSL_CERT_FILE", "", "127.0.0.1", "TLS-protocol-error"},
      // The folder form of the machine's store is never consulted.
      {"SSL_CERT_DIR", hashed().string(), "localhost", "TLS-protocol-error"},
      {"SSL_CERT_FILE", certificate_->cert(), "127.0.0.1", "status 200"},
      {"SSL_CERT_FILE", certificate_->cert(), "localhost", "status 200"},
  };
  for (const auto& c : cases) {
    auto client = client_with(c.variable, c.value);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(fetch(*client, c.host), c.outcome) << c.variable << "=" << c.value << " " << c.host;
  }
}

TEST_F(EgressTlsTest, AnUnreadableSslCertFileFailsTheClientsCreation) {
  ::setenv("SSL_CERT_FILE", (hashed() / "missing.pem").c_str(), 1);
  auto c = EgressClient::create(io_.get_executor());
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().one_line().starts_with("build component egress client: trust anchors of SSL_CERT_FILE: read "))
      << c.error().one_line();
}

// What one request through `c` came to: "status N body" or the error case,
// the thread that reported its head, and how often the exchange told its
// reader to look again.
struct Outcome {
  std::string text;
  std::thread::id reporter;
  int notifications = 0;
};

Outcome exchange_through(const EgressClient& c, std::string authority, std::string method, std::string body,
                         const boost::asio::any_io_executor& near = {}) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::thread::id> reporter;
  int notifications = 0;
  auto exchange = std::make_shared<http::Exchange>([&] {
    std::lock_guard lock(mu);
    if (!reporter) reporter = std::this_thread::get_id();
    ++notifications;
    cv.notify_all();
  });
  http::Request r;
  r.method = std::move(method);
  r.scheme = "http";
  r.authority = std::move(authority);
  r.path_with_query = "/lanes";
  r.fields = {{"content-type", "text/plain"}, {"host", r.authority}};
  r.body = std::move(body);
  c.send(std::move(r), http::SendSettings{}, exchange, near);
  Outcome out;
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return exchange->head_ready(); })) return {"no answer", {}};
  out.reporter = *reporter;
  lock.unlock();
  auto head = exchange->take_head();
  if (!head || !*head) {
    out.text = head ? std::string(http::case_name(head->error().code)) : "no head";
    lock.lock();
    out.notifications = notifications;
    return out;
  }
  out.text = "status " + std::to_string((*head)->status) + " ";
  for (;;) {
    lock.lock();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return exchange->body_ready(); });
    lock.unlock();
    auto piece = exchange->read(1 << 16);
    out.text += piece.data;
    if (piece.end) {
      if (piece.error) out.text += std::string(" ") + std::string(http::case_name(piece.error->code));
      break;
    }
  }
  lock.lock();
  out.notifications = notifications;
  return out;
}

// An io_context run by one thread; built for one thread (hint 1, as the
// runtime's workers are) or for any number (the default hint).
struct Worker {
  explicit Worker(int hint) : io(hint), guard(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread thread;
  ~Worker() {
    guard.reset();
    thread.join();
  }
};

TEST(EgressLanesTest, TransfersTakeTheWorkersInTurnAndAnswerAsOnAStrand) {
  net::testing::LoopbackServer server(net::testing::echo_service());
  const std::string open = "127.0.0.1:" + std::to_string(server.port());
  // A port nothing listens on.
  std::string closed;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  Worker a(1), b(1), shared(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  auto lanes = EgressClient::create({a.io.get_executor(), b.io.get_executor()});
  // A context built for many threads gets a strand.
  auto stranded = EgressClient::create(shared.io.get_executor());
  ASSERT_TRUE(lanes && stranded);
  struct Case {
    std::string authority;
    std::string method;
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {open, "POST", "hello", "status 200 echo POST /lanes 5\n"},
      {open, "GET", "", "status 200 echo GET /lanes 0\n"},
      {closed, "POST", "hello", "connection-refused"},
      {open, "PUT", std::string(64, 'x'), "status 200 echo PUT /lanes 64\n"},
  };
  std::set<std::thread::id> reporters;
  for (const auto& c : cases) {
    const Outcome through_lanes = exchange_through(**lanes, c.authority, c.method, c.body);
    EXPECT_EQ(through_lanes.text, c.outcome) << c.method << " " << c.authority;
    // A small answer comes in one read, and its reader hears of it once:
    // the head, the whole body and its end together.
    EXPECT_EQ(through_lanes.notifications, 1) << c.method << " " << c.authority;
    EXPECT_EQ(exchange_through(**stranded, c.authority, c.method, c.body).text, c.outcome) << c.method;
    reporters.insert(through_lanes.reporter);
  }
  // Each request ran on one of the two workers, and both had their turn.
  EXPECT_EQ(reporters, (std::set<std::thread::id>{a.thread.get_id(), b.thread.get_id()}));
}

TEST(EgressLanesTest, ATransferRunsOnTheCallersIoThreadWhenItHasOne) {
  net::testing::LoopbackServer server(net::testing::echo_service());
  const std::string open = "127.0.0.1:" + std::to_string(server.port());
  Worker a(1), b(1), caller(1), shared(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  auto lanes = EgressClient::create({a.io.get_executor(), b.io.get_executor()});
  ASSERT_TRUE(lanes);
  const std::set<std::thread::id> workers{a.thread.get_id(), b.thread.get_id()};
  struct Case {
    const char* what;
    boost::asio::any_io_executor near;
    bool on_caller;
  };
  const Case cases[] = {
      {"the caller's own io thread", caller.io.get_executor(), true},
      {"a strand of it", boost::asio::make_strand(caller.io.get_executor()), false},
      {"a context of many threads", shared.io.get_executor(), false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {
      const Outcome got = exchange_through(**lanes, open, "POST", "hi", c.near);
      EXPECT_EQ(got.text, "status 200 echo POST /lanes 2\n") << c.what;
      if (c.on_caller) {
        EXPECT_EQ(got.reporter, caller.thread.get_id()) << c.what;
      } else {
        EXPECT_TRUE(workers.contains(got.reporter)) << c.what;
      }
    }
  }
}

TEST(EgressLanesTest, AnAnswerLargerThanTheWindowArrivesWholeInOrder) {
  std::string large;
  for (std::size_t i = 0; large.size() < 3 * http::kExchangeWindow; ++i) large += std::to_string(i) + ",";
  net::Service service;
  service.body_plan = [](const net::Request&) { return net::BodyPlan{.limit = 100}; };
  service.handle = [large](net::Request) -> boost::asio::awaitable<net::Response> {
    co_return net::make_response(200, "text/plain", large);
  };
  net::testing::LoopbackServer server(std::move(service));
  Worker a(1), shared(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  auto lanes = EgressClient::create(a.io.get_executor());
  auto stranded = EgressClient::create(shared.io.get_executor());
  ASSERT_TRUE(lanes && stranded);
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  for (const auto* c : {&**lanes, &**stranded}) {
    const Outcome got = exchange_through(*c, authority, "GET", "");
    EXPECT_EQ(got.text.size(), large.size() + 11);
    EXPECT_TRUE(got.text == "status 200 " + large) << got.text.substr(0, 40);
  }
}

// A listener that records, per request, the path, the Host field and the
// Authorization field it was given.
struct RecordingServer {
  RecordingServer() : server(service()) {}
  net::Service service() {
    net::Service s = net::testing::echo_service();
    s.handle = [this](net::Request r) -> boost::asio::awaitable<net::Response> {
      {
        std::lock_guard lock(mu);
        seen.push_back(r.target + " host=" + std::string(r.headers.get("host").value_or("")) +
                       " auth=" + std::string(r.headers.get("authorization").value_or("")));
      }
      co_return net::make_response(200, "text/plain", "reached\n");
    };
    return s;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
  net::testing::LoopbackServer server;
};

// A guest's request through a connector's sender: admitted or refused with
// the code, then sent; the connector's bearer goes with whatever is sent.
// Hostile authorities and paths must never reach the listener on
// 127.0.0.1, which is not on the allow-list.
TEST(ComponentSenderTest, HostilePathsAndAuthoritiesReachOnlyTheHostChecked) {
  RecordingServer up;
  const std::string port = std::to_string(up.server.port());
  Worker w(1);
  auto client = EgressClient::create(w.io.get_executor());
  ASSERT_TRUE(client);
  auto egress = std::make_shared<pipeline::egress::EgressState>(
      pipeline::egress::build_state({"allowed.invalid", "localhost"}));
  auto auth = std::make_shared<EgressAuthTable>();
  auth->emplace("conn", BearerAuth{"sekrit"});
  struct Case {
    std::string authority;
    std::string path;
    std::string method;
    std::string outcome;  // a wasi:http error case, or "status 200 ..."
  };
  const std::string loop = "127.0.0.1:" + port;
  const Case cases[] = {
      // The control: an allowed host reaches the listener with the bearer.
      {"localhost:" + port, "/ok?q=1", "GET", "status 200 reached\n"},
      // A path that does not begin with "/" would continue the authority.
      {"allowed.invalid", "@" + loop + "/at", "GET", "HTTP-request-URI-invalid"},
      {"allowed.invalid:80", "@" + loop + "/at", "GET", "HTTP-request-URI-invalid"},
      {"localhost", ":" + port + "@" + loop + "/at", "GET", "HTTP-request-URI-invalid"},
      {"allowed.invalid", "." + loop + "/suffix", "GET", "HTTP-request-URI-invalid"},
      {"allowed.invalid", "\\@" + loop + "/bs", "GET", "HTTP-request-URI-invalid"},
      {"allowed.invalid", "%40" + loop + "/pct", "GET", "HTTP-request-URI-invalid"},
      {"allowed.invalid", "?@" + loop + "/q", "GET", "HTTP-request-URI-invalid"},
      {"allowed.invalid", "#@" + loop + "/f", "GET", "HTTP-request-URI-invalid"},
      {"allowed.invalid", "", "GET", "HTTP-request-URI-invalid"},
      {"localhost:" + port, "*", "OPTIONS", "HTTP-request-URI-invalid"},
      {"", "/x", "GET", "HTTP-request-URI-invalid"},
      // User information, encoded or not, and hosts that are not names.
      {"allowed.invalid@" + loop, "/ui", "GET", "destination-not-found"},
      {"user:pw@localhost:" + port, "/ui", "GET", "destination-not-found"},
      {"allowed.invalid%40" + loop, "/ui", "GET", "destination-not-found"},
      {"allowed.invalid%2f@" + loop, "/ui", "GET", "destination-not-found"},
      {"allowed.invalid\\@" + loop, "/ui", "GET", "destination-not-found"},
      {"allowed.invalid/" + loop, "/ui", "GET", "destination-not-found"},
      {"[::1%25lo]:" + port, "/zone", "GET", "destination-not-found"},
      {"[::ffff:127.0.0.1]:" + port, "/v6", "GET", "destination-not-found"},
      {loop + ".allowed.invalid", "/dot", "GET", "destination-not-found"},
      {"localhost:" + port + ":" + port, "/port", "GET", "destination-not-found"},
  };
  for (const auto& c : cases) {
    ConnectorGate gate{"conn", std::nullopt, egress, nullptr, nullptr};
    ComponentSender sender(*client, "conn", auth, std::move(gate));
    http::Request r;
    r.method = c.method;
    r.scheme = "http";
    r.authority = c.authority;
    r.path_with_query = c.path;
    r.fields = {{"host", r.authority}};
    std::string outcome;
    if (auto refused = sender.admit(r, http::SendSettings{})) {
      outcome = std::string(http::case_name(refused->code));
    } else {
      outcome = exchange_outcome([&](std::shared_ptr<http::Exchange> exchange) {
        sender.send(std::move(r), http::SendSettings{}, std::move(exchange));
      });
    }
    EXPECT_EQ(outcome, c.outcome) << c.authority << " " << c.path;
    const auto seen = up.take();
    if (c.outcome.starts_with("status")) {
      EXPECT_EQ(seen, std::vector<std::string>{c.path + " host=" + c.authority + " auth=Bearer sekrit"});
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{}) << c.authority << " " << c.path;
    }
  }
}

// Without an allow-list gate (a bench's sender) the transfer still parses
// the target itself and refuses what it cannot dial as checked.
TEST(ComponentSenderTest, TheTransferRefusesATargetItCannotParse) {
  RecordingServer up;
  Worker w(1);
  auto client = EgressClient::create(w.io.get_executor());
  ASSERT_TRUE(client);
  const std::string loop = "127.0.0.1:" + std::to_string(up.server.port());
  struct Case {
    std::string authority;
    std::string path;
    std::string outcome;
  };
  const Case cases[] = {
      {loop, "/fine", "status 200 reached\n"},
      {"x.invalid", "@" + loop + "/at", "HTTP-request-URI-invalid"},
      {"x.invalid@" + loop, "/ui", "destination-not-found"},
      // A name that never resolves.
      {"x.invalid", "/dns", "DNS-error"},
  };
  for (const auto& c : cases) {
    const std::string got = exchange_outcome([&](std::shared_ptr<http::Exchange> exchange) {
      http::Request r;
      r.method = "GET";
      r.scheme = "http";
      r.authority = c.authority;
      r.path_with_query = c.path;
      (*client)->send(std::move(r), http::SendSettings{}, std::move(exchange));
    });
    EXPECT_EQ(got, c.outcome) << c.authority << " " << c.path;
    EXPECT_EQ(up.take().size(), c.outcome.starts_with("status") ? 1u : 0u) << c.authority << " " << c.path;
  }
}

}  // namespace
}  // namespace zelm::plugins

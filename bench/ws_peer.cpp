// bench/ws_peer.cpp: the far end and the load of the WebSocket session
// benchmarks (bench/ws_sessions.sh), written on Beast directly.
//
//   ws_peer serve [THREADS]
//     Listens on 127.0.0.1 (a free port, printed as "PORT <n>"). A
//     WebSocket upgrade gets an echo of every message, as it came (the
//     direct Beast echo, and the upstream the hub bridges to); any other
//     request gets 200 with a small fixed chat-completion JSON body (the
//     fake model upstream of the inference session and of /v1/infer).
//   ws_peer ws URL SIZE CONNS SECONDS [text|binary|file:PATH] [THREADS]
//     CONNS WebSocket connections to URL, each sending one message and
//     waiting for one answer, back to back, for SECONDS. The message is
//     SIZE bytes (Binary, not UTF-8; or Text), or the text of PATH.
//   ws_peer http URL BODYFILE CONNS SECONDS [HEADER] [THREADS]
//     CONNS keep-alive HTTP/1.1 connections POSTing BODYFILE to URL back
//     to back for SECONDS, with an optional "Name: value" header.
//
// The load modes print one line:
//   done=<answers> errors=<n> seconds=<s> rate=<answers/s> mbps=<MB/s sent> p50_us=<µs> p99_us=<µs>
// MB/s counts the bytes of the messages (or bodies) sent, 10^6 a MB.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes each awaited operation return its error code as the first element of a tuple instead of
// throwing, so the coroutines below can end or count a failure with a plain test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 1 GiB, applied to WebSocket messages on both sides and to request bodies in serve mode. Beast's
// default limits are far lower and would turn large benchmark messages into read errors.
constexpr std::uint64_t kLargest = 1ULL << 30;
constexpr std::string_view kReply =
    R"({"id":"bench","object":"chat.completion","model":"m1","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// ---- serve -------------------------------------------------------------------

asio::awaitable<void> echo(websocket::stream<beast::tcp_stream> ws) {
  ws.read_message_max(kLargest);
  // Sends each message as a single frame instead of splitting it at the size of the write buffer.
  ws.auto_fragment(false);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    // A normal close by the peer also arrives here as an error. Returning destroys the stream,
    // which closes the socket.
    if (ec) co_return;
    // Has to run between the read and the write: it copies the type of the message just received
    // to the one about to be sent, and the setting would otherwise stay as the previous message
    // left it.
    ws.binary(!ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec) co_return;
    // Reads append to the buffer, so without this the next echo would repeat the earlier messages.
    // It must wait for the write to finish, because the write sends straight from this memory.
    buffer.consume(buffer.size());
  }
}

// Owns one accepted connection and answers its requests in turn until an error, a request without
// keep-alive, or an upgrade that hands the connection to echo.
asio::awaitable<void> serve_one(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may already take in the first bytes of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so every request gets a new one, and the body limit has
    // to be set on it each time.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kLargest);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    http::request<http::string_body> request = parser.release();
    if (websocket::is_upgrade(request)) {
      // The connection moves into the WebSocket stream and the old variable is no longer usable,
      // which is why this branch returns instead of going round the loop again.
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      // The upgrade request has already been read off the socket, so it is passed in; an accept
      // without it would wait for a second handshake.
      auto [aec] = co_await ws.async_accept(request, kTuple);
      if (aec) co_return;
      co_await echo(std::move(ws));
      co_return;
    }
    http::response<http::string_body> answer{http::status::ok, request.version()};
    answer.set(http::field::content_type, "application/json");
    answer.body() = std::string(kReply);
    answer.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is assigned. On a
    // connection that stays open the client needs the length to know where the answer ends.
    answer.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, answer, kTuple);
    if (wec || !request.keep_alive()) co_return;
  }
}

// Takes the acceptor by reference; it lives in the frame of serve, which stays in io.run while
// this loop exists.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    // Without this, small messages could be held back by the TCP stack to be merged with later
    // ones, and that delay would show up as latency.
    socket.set_option(tcp::no_delay(true));
    // Connections run in parallel on the pool's threads. Each is one chain of awaits with a single
    // operation at a time, so it needs no strand.
    asio::co_spawn(acceptor.get_executor(), serve_one(std::move(socket)), asio::detached);
  }
}

int serve(int threads) {
  asio::io_context io(threads);
  // Port 0 lets the system pick a free port, which is read back from the acceptor for the line
  // below.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  // Output to a pipe is buffered and the server does not exit by itself, so a script waiting for
  // the port would otherwise see nothing.
  std::fflush(stdout);
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread runs the context too: with 4 threads, 3 are
  // created here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- load --------------------------------------------------------------------

struct Url {
  std::string host;
  std::string port;
  std::string target;
};

// Splits a URL into the parts a connection needs. The port must be written out, and a URL without
// a scheme or a port gives nullopt. The scheme is skipped without being checked; the mode on the
// command line decides the protocol. Given host:9000/v1 after the scheme, the parts are host, 9000
// and /v1.
std::optional<Url> parse_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  url.remove_prefix(scheme + 3);
  // Without a slash, find returns npos and the minimum becomes the full length, so the whole rest
  // is the authority and the target falls back to "/".
  std::size_t slash = std::min(url.find('/'), url.size());
  std::string_view authority = url.substr(0, slash);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Url out{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
          slash < url.size() ? std::string(url.substr(slash)) : std::string("/")};
  return out;
}

// Collects the results of all connections. Each one keeps its own counts and calls add once at its
// end, so the lock is never taken inside a measured round trip. load reads the fields without the
// lock, after the threads have been joined.
struct Tally {
  std::mutex mutex;
  std::vector<std::uint32_t> latencies_us;
  std::uint64_t done = 0;
  std::uint64_t errors = 0;
  std::uint64_t bytes = 0;

  void add(const std::vector<std::uint32_t>& mine, std::uint64_t n, std::uint64_t failed, std::uint64_t sent) {
    std::lock_guard lock(mutex);
    latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
    done += n;
    errors += failed;
    bytes += sent;
  }
};

// Drops fractions of a microsecond; 32 bits hold about 71 minutes.
std::uint32_t micros(Clock::duration d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Runs one client connection and reports to the tally exactly once on every path, also when
// resolving, connecting or the handshake fails. The URL and the payload pointer are held by value,
// so they live in the coroutine's frame; the tally must outlive it, which load ensures.
asio::awaitable<void> ws_connection(Url url, std::shared_ptr<const std::string> payload, bool text,
                                    Clock::time_point end, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  std::vector<std::uint32_t> mine;
  std::uint64_t n = 0, failed = 0, sent = 0;
  auto [rec, found] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  websocket::stream<beast::tcp_stream> ws(executor);
  if (!rec) {
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(found, kTuple);
    if (!cec) {
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
      ws.read_message_max(kLargest);
      ws.auto_fragment(false);
      // A client has to mask its frames, and Beast does so through this buffer. At 1 MiB a large
      // message goes out in fewer, larger writes.
      ws.write_buffer_bytes(1 << 20);
      auto [hec] = co_await ws.async_handshake(url.host + ":" + url.port, url.target, kTuple);
      if (!hec) {
        ws.text(text);
        beast::flat_buffer buffer;
        // The deadline is checked only between round trips, so an answer already awaited may still
        // arrive after it and is counted.
        while (Clock::now() < end) {
          auto start = Clock::now();
          auto [wec, wn] = co_await ws.async_write(asio::buffer(*payload), kTuple);
          if (wec) break;
          auto [aec, an] = co_await ws.async_read(buffer, kTuple);
          if (aec) break;
          buffer.consume(buffer.size());
          // Reached only when both the write and the read succeeded, so the sample, the answer
          // count and the bytes grow together. The echoed content is not compared with what was
          // sent.
          mine.push_back(micros(Clock::now() - start));
          ++n;
          sent += payload->size();
        }
        // Before the deadline the loop can only be left through a break, so time remaining here
        // means that a write or read failed. A failure past the deadline is not counted.
        if (Clock::now() < end) ++failed;
        (void)co_await ws.async_close(websocket::close_code::normal, kTuple);
      } else {
        ++failed;
      }
    } else {
      ++failed;
    }
  } else {
    ++failed;
  }
  tally.add(mine, n, failed, sent);
}

asio::awaitable<void> http_connection(Url url, std::shared_ptr<const std::string> body, std::string header,
                                      Clock::time_point end, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  std::vector<std::uint32_t> mine;
  std::uint64_t n = 0, failed = 0, sent = 0;
  beast::tcp_stream stream(executor);
  auto [rec, found] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  if (!rec) {
    auto [cec, ep] = co_await stream.async_connect(found, kTuple);
    if (!cec) {
      stream.socket().set_option(tcp::no_delay(true));
      // The number 11 is Beast's notation for HTTP/1.1.
      http::request<http::string_body> request{http::verb::post, url.target, 11};
      request.set(http::field::host, url.host + ":" + url.port);
      request.set(http::field::content_type, "application/json");
      // An empty header, or one without a colon, adds nothing. Otherwise the name is the text
      // before the first colon, and spaces in front of the value are dropped. Since set replaces a
      // field, a Content-Type given here overrides the one above.
      if (std::size_t colon = header.find(':'); colon != std::string::npos) {
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.set(header.substr(0, colon), value);
      }
      request.body() = *body;
      request.keep_alive(true);
      // Computed once, because the same request object is sent again in every round.
      request.prepare_payload();
      beast::flat_buffer buffer;
      while (Clock::now() < end) {
        auto start = Clock::now();
        auto [wec, wn] = co_await http::async_write(stream, request, kTuple);
        if (wec) break;
        http::response<http::string_body> answer;
        auto [aec, an] = co_await http::async_read(stream, buffer, answer, kTuple);
        if (aec) break;
        // Any status but 200 ends this connection's run, and its status and body are printed so
        // that the cause can be seen.
        if (answer.result_int() != 200) {
          ++failed;
          if (failed == 1) std::cerr << "ws_peer: status " << answer.result_int() << ": " << answer.body() << "\n";
          break;
        }
        mine.push_back(micros(Clock::now() - start));
        ++n;
        sent += body->size();
      }
      if (Clock::now() < end) ++failed;
    } else {
      ++failed;
    }
  } else {
    ++failed;
  }
  tally.add(mine, n, failed, sent);
}

// Runs one load and prints its result. Spawn is called once per connection and should only queue a
// coroutine on the context; nothing executes until run, which returns once every connection has
// finished.
template <class Spawn>
int load(int conns, double seconds, int threads, Spawn spawn) {
  asio::io_context io(threads);
  Tally tally;
  // All connections share one start and one deadline, so the time for resolving, connecting and
  // handshakes counts as part of the run.
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < conns; ++i) spawn(io, end, tally);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // Taken after the joins, so it includes answers that came in after the deadline; the rates
  // divide by this time and not by the requested one.
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  auto& l = tally.latencies_us;
  std::sort(l.begin(), l.end());
  // Picks a percentile from the sorted samples: of 200, 0.5 takes index 100 and 0.99 index 198.
  // The minimum keeps the index inside the array, and no samples give 0.
  auto at = [&l](double q) -> unsigned {
    return l.empty() ? 0U : l[std::min(l.size() - 1, static_cast<std::size_t>(q * static_cast<double>(l.size())))];
  };
  std::printf("done=%llu errors=%llu seconds=%.2f rate=%.1f mbps=%.1f p50_us=%u p99_us=%u\n",
              static_cast<unsigned long long>(tally.done), static_cast<unsigned long long>(tally.errors), took,
              static_cast<double>(tally.done) / took, static_cast<double>(tally.bytes) / took / 1e6, at(0.5),
              at(0.99));
  // A run without a single answer also exits with 1, even if no error was counted.
  return tally.errors == 0 && tally.done > 0 ? 0 : 1;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int usage() {
  std::cerr << "usage: ws_peer serve [THREADS]\n"
               "       ws_peer ws URL SIZE CONNS SECONDS [text|binary|file:PATH] [THREADS]\n"
               "       ws_peer http URL BODYFILE CONNS SECONDS [HEADER] [THREADS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "serve") return serve(args.size() > 1 ? std::atoi(args[1].c_str()) : 2);
  // Both load modes need the mode, the URL, the size or body file, the connections and the
  // seconds.
  if (args.size() < 5) return usage();
  auto url = parse_url(args[1]);
  if (!url) return usage();
  int conns = std::atoi(args[3].c_str());
  double seconds = std::atof(args[4].c_str());
  if (args[0] == "ws") {
    std::string kind = args.size() > 5 ? args[5] : "binary";
    int threads = args.size() > 6 ? std::atoi(args[6].c_str()) : 2;
    std::string payload;
    // Everything except the word binary is sent as Text, including the contents of a file.
    bool text = kind != "binary";
    if (kind.starts_with("file:")) {
      auto got = read_whole(kind.substr(5));
      if (!got) return usage();
      payload = std::move(*got);
    } else {
      // The byte 0xff never occurs in valid UTF-8, so the binary payload cannot pass for text,
      // while the letter a is valid in a Text message.
      payload.assign(static_cast<std::size_t>(std::strtoull(args[2].c_str(), nullptr, 10)), text ? 'a' : '\xff');
    }
    // Constant and shared, so all connections on all threads read the same bytes without a lock or
    // a copy each.
    auto shared = std::make_shared<const std::string>(std::move(payload));
    return load(conns, seconds, threads, [&](asio::io_context& io, Clock::time_point end, Tally& tally) {
      asio::co_spawn(io, ws_connection(*url, shared, text, end, tally), asio::detached);
    });
  }
  if (args[0] == "http") {
    auto body = read_whole(args[2]);
    if (!body) return usage();
    // The options are positional, so a thread count can be given only after a header; an empty
    // header argument leaves the request without one.
    std::string header = args.size() > 5 ? args[5] : "";
    int threads = args.size() > 6 ? std::atoi(args[6].c_str()) : 2;
    auto shared = std::make_shared<const std::string>(std::move(*body));
    return load(conns, seconds, threads, [&](asio::io_context& io, Clock::time_point end, Tally& tally) {
      asio::co_spawn(io, http_connection(*url, shared, header, end, tally), asio::detached);
    });
  }
  return usage();
}

/*
 * Runs a small TCP and UDP responder on loopback until standard input ends. set_up binds both
 * sockets and prints their ports before a worker exists; early clients simply wait in the kernel's
 * queues. Each worker then takes over one descriptor and closes it when it leaves its loop. The
 * main thread blocks in drain_stdin, sets the shared stop flag and joins both workers. Neither
 * worker may block for good, so the listener is non-blocking and the UDP socket has a receive
 * timeout.
 */
#include "sandbox/launcher/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "sandbox/launcher/posix_io.h"
#include "sandbox/launcher/text.h"

namespace zelm::sbx::listen {
namespace {

constexpr std::string_view kPrefix = "quor-sbx listen: ";
constexpr std::string_view kPayload = "QUOR-TCP-PAYLOAD";
constexpr int kBacklog = 128;
constexpr int kSetupFailure = 125;
// Sleep between accept attempts; it bounds both the delay before a waiting client is served and
// the time an idle worker takes to see the stop flag.
constexpr auto kAcceptPause = std::chrono::milliseconds(20);
// 50 ms. The value goes into tv_usec, so it must stay below 1000000.
constexpr suseconds_t kReceiveTimeoutMicros = 50000;
// Also the echo limit: recvfrom cuts a 100-byte datagram to its first 64 bytes and the rest is
// lost.
constexpr std::size_t kBufferSize = 64;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Closes the descriptor unless ownership was handed on.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // The source is left at -1, so just one of the two destructors closes the descriptor.
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Call it straight after the failing call, before anything else can change errno. In the return
// statements below, the text is built before the Socket destructor runs close.
std::string last_error() { return os_error_text(errno); }

std::expected<Socket, std::string> bind_tcp() {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::unexpected(last_error());
  const int on = 1;
  if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(last_error());
  // Port 0 lets the kernel choose a free port; local_port reads it back later.
  const sockaddr_in address = loopback_address(0);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(last_error());
  }
  // The leading :: is needed because a plain `listen` here would find the enclosing namespace.
  if (::listen(s.get(), kBacklog) != 0) return std::unexpected(last_error());
  return s;
}

// Adds O_NONBLOCK to the flags already set. With a blocking listener, tcp_worker would sit in
// accept4 and not notice the stop flag until another client connected.
std::expected<void, std::string> make_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<Socket, std::string> bind_udp() {
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::unexpected(last_error());
  const sockaddr_in address = loopback_address(0);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(last_error());
  }
  return s;
}

// A timeout rather than O_NONBLOCK lets udp_worker sleep in the kernel, wake at once for a
// datagram and still look at the stop flag regularly.
std::expected<void, std::string> set_receive_timeout(int fd) {
  const timeval timeout{0, kReceiveTimeoutMicros};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::uint16_t, std::string> local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::unexpected(last_error());
  return ntohs(address.sin_port);
}

// Unlike write_all, this reports failure, since a listener whose ports cannot be read is of no
// use.
std::expected<void, std::string> write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(STDOUT_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(last_error());
    // A zero write sets no errno, so EIO stands in for it; repeating the call could loop forever.
    if (put == 0) return std::unexpected(os_error_text(EIO));
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

void send_payload(int fd) {
  std::string_view rest = kPayload;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; SIGPIPE would by
    // default end the whole process.
    const ssize_t put = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
}

void tcp_worker(const StopFlag& stop, int listener) {
  while (!stop->load()) {
    // On Linux the accepted socket does not inherit O_NONBLOCK, so send_payload works with
    // blocking sends.
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Usually this just means that no client is waiting; other errors get the same pause and
    // retry.
    if (connection < 0) {
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    send_payload(connection);
    close(connection);
  }
  close(listener);
}

void udp_worker(const StopFlag& stop, int fd) {
  char buffer[kBufferSize];
  while (!stop->load()) {
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
    // Covers the timeout, after which the flag is checked again. An empty datagram gives 0, not a
    // negative value, and is echoed as an empty one.
    if (got < 0) continue;
    (void)sendto(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sender),
                 size);
  }
  close(fd);
}

// The bytes read are discarded; only end of input or a read error matters, and both end the wait.
void drain_stdin() {
  char buffer[kBufferSize];
  while (true) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

int setup_failure(std::string_view error) {
  const std::string line = std::string(kPrefix) + std::string(error) + "\n";
  write_all(STDERR_FILENO, line);
  return kSetupFailure;
}

struct Sockets {
  Socket tcp;
  Socket udp;
};

// Steps up to the two port lines; the sockets close themselves on failure.
std::expected<Sockets, std::string> set_up() {
  auto tcp = bind_tcp();
  if (!tcp) return std::unexpected(tcp.error());
  if (auto r = make_non_blocking(tcp->get()); !r) return std::unexpected(r.error());
  auto udp = bind_udp();
  if (!udp) return std::unexpected(udp.error());
  if (auto r = set_receive_timeout(udp->get()); !r) return std::unexpected(r.error());
  const auto tcp_port = local_port(tcp->get());
  if (!tcp_port) return std::unexpected(tcp_port.error());
  // Goes out before the UDP port is looked up, so a reader can see the "tcp" line and still get
  // status 125.
  if (auto r = write_stdout("tcp " + std::to_string(*tcp_port) + "\n"); !r) return std::unexpected(r.error());
  const auto udp_port = local_port(udp->get());
  if (!udp_port) return std::unexpected(udp_port.error());
  if (auto r = write_stdout("udp " + std::to_string(*udp_port) + "\n"); !r) return std::unexpected(r.error());
  return Sockets{std::move(*tcp), std::move(*udp)};
}

}  // namespace

int listen_command(std::span<const std::string> /*args*/) {
  auto sockets = set_up();
  if (!sockets) return setup_failure(sockets.error());
  // Each lambda holds its own copy of the pointer, so the flag lives as long as any thread uses
  // it.
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> tcp_thread;
  std::optional<std::thread> udp_thread;
  // A worker that cannot start is a set-up failure too: the other one is
  // stopped and joined, and the listener reports and ends with 125.
  try {
    // From here the worker closes the descriptor, so the Socket must give it up first or it would
    // be closed twice.
    const int listener = sockets->tcp.release();
    tcp_thread.emplace([stop, listener] { tcp_worker(stop, listener); });
    const int udp = sockets->udp.release();
    udp_thread.emplace([stop, udp] { udp_worker(stop, udp); });
  } catch (const std::system_error& error) {
    stop->store(true);
    // Only the TCP worker can be running here, since starting the UDP one is the last step of the
    // try block. Destroying a thread that is still joinable would call std::terminate.
    if (tcp_thread) tcp_thread->join();
    return setup_failure(os_error_text(error.code().value()));
  }
  drain_stdin();
  // Must come before the joins, which would otherwise wait forever.
  stop->store(true);
  tcp_thread->join();
  udp_thread->join();
  return 0;
}

}  // namespace zelm::sbx::listen

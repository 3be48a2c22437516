/*
 * Provides a retrying write for raw descriptors and an IPv4 loopback address builder, both working
 * only on the stack and the caller's data.
 */
#include "sandbox/launcher/posix_io.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

namespace zelm::sbx {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address are stored in network byte order.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace zelm::sbx

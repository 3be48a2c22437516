// Small POSIX helpers shared by the sandbox programs quor-sbx and
// quor-canary. Neither allocates, so both may be used between fork and exec
// and after the launcher's point of no return. Callable from any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

namespace zelm::sbx {

// Writes all of `text`, repeating after interrupted and partial writes.
// Stops silently at an error or a write that takes nothing: callers use it
// for reports whose delivery they cannot improve on.
void write_all(int fd, std::string_view text);

// 127.0.0.1 at `port`.
[[nodiscard]] sockaddr_in loopback_address(std::uint16_t port);

}  // namespace zelm::sbx

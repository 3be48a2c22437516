// `quor-sbx listen`: the far end of the isolation probe's network checks.
//
// Binds a TCP listener and a UDP socket to 127.0.0.1 on system-chosen
// ports, prints "tcp PORT" and "udp PORT" on standard output, answers every
// TCP connection with the 16 bytes "QUOR-TCP-PAYLOAD" and closes it, echoes
// every UDP datagram (at most 64 bytes) to its sender, and ends with status
// 0 when its standard input ends. Set-up failures: "quor-sbx listen: ERROR"
// on standard error, status 125.
//
// Three threads: the main thread (standard input and output) and one worker
// per socket; the only shared state is an atomic stop flag.
#pragma once

#include <span>
#include <string>

namespace zelm::sbx::listen {

// Arguments are ignored. Returns the exit status.
[[nodiscard]] int listen_command(std::span<const std::string> args);

}  // namespace zelm::sbx::listen

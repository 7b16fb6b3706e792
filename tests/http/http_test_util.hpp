// Loopback helpers for the HTTP tests: a connected pair of real TCP sockets (a raw client end and the
// accepted end as a SocketStream), and raw writes and reads with time limits.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/http_lowlevel_socket.hpp"

namespace tarnwick::test {

struct LoopbackPair {
  Fd client;                               // the peer, raw
  std::shared_ptr<SocketStream> accepted;  // our end
};

LoopbackPair makeLoopbackPair();
void sendRaw(int fd, std::string_view bytes);
// Reads until the peer closes, at most `limit`.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Closes with a reset (SO_LINGER 0).
void resetClose(Fd& fd);

}  // namespace tarnwick::test

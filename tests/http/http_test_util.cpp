/*
 * Socket helpers for tests that work below the HTTP layer: a connected loopback pair, a full send,
 * a read with a time limit and an abrupt close.
 */
#include "http_test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace tarnwick::test {

LoopbackPair makeLoopbackPair() {
  Fd listener = newTCPSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 picks a free port, and getsockname writes it back into addr for the client
  // to connect to.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback listen failed");
  }
  Fd client = newTCPSocket();
  connectSocket(client, addr, "loopback");
  Fd accepted = acceptSocket(listener);
  return {std::move(client), std::make_shared<SocketStream>(std::move(accepted), "???")};
}

void sendRaw(int fd, std::string_view bytes) {
  // send may take only part of the data, so the rest is offered again.
  while (!bytes.empty()) {
    ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) throw std::runtime_error("sendRaw failed");
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  // One deadline covers the whole read; slow pieces do not extend it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

void resetClose(Fd& fd) {
  // Lingering for zero seconds makes the close send a reset instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

}  // namespace tarnwick::test

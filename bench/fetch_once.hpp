// One browser request to a server on 127.0.0.1, on a new connection, as a browser talks to tarnwick:
// sends the request and reads the answer to the end of its Content-Length body (or to the close).
// Header-only and free of the project's libraries, so that tools/bench-road/road_client.cpp can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tarnwick::bench {

// The whole answer (head and body); empty when the connection failed.
inline std::string fetchOnce(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "";
  }
  std::string data;
  char buffer[65536];
  size_t bodyStart = std::string::npos;
  size_t length = std::string::npos;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (bodyStart == std::string::npos && (bodyStart = data.find("\r\n\r\n")) != std::string::npos) {
      bodyStart += 4;
      size_t at = data.find("Content-Length: ");
      if (at != std::string::npos && at < bodyStart) length = std::stoul(data.substr(at + 16));
    }
    if (bodyStart != std::string::npos && length != std::string::npos && data.size() >= bodyStart + length)
      break;
  }
  ::close(fd);
  return data;
}

// The body of an answer of fetchOnce; empty when it has no complete head.
inline std::string answerBody(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace tarnwick::bench

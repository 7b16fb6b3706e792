/*
 * Keeps one TCP connection to a loopback port open for the life of the object, written to by the
 * test or by a trickle thread. That thread uses the descriptor, so the destructor stops and joins
 * it before closing.
 */
#include "support/held_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnwick::test {

HeldConnection::HeldConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A constructor that throws runs no destructor, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

HeldConnection::~HeldConnection() {
  stop_ = true;
  if (trickle_.joinable()) trickle_.join();
  ::close(fd_);
}

void HeldConnection::send(const std::string& bytes) const {
  ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void HeldConnection::trickle(std::string bytes, std::chrono::milliseconds every) {
  // Call this at most once per object: assigning to a thread that is still joinable ends the
  // program.
  trickle_ = std::thread([this, bytes = std::move(bytes), every] {
    for (size_t i = 0; i < bytes.size() && !stop_; ++i) {
      ::send(fd_, bytes.data() + i, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(every);
    }
  });
}

std::string HeldConnection::answer(std::chrono::milliseconds limit) const {
  std::string got;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Waiting in slices of 50 ms keeps the limit checked while the peer is silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace tarnwick::test

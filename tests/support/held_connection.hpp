// A client connection to a local port that a test holds open without finishing its request: silent,
// with a part of a request, or trickling it in one byte at a time.
//
//   HeldConnection slow(port);
//   slow.trickle("GET / HTTP/1.1\r\n", 100ms);   // one byte every 100 ms until the connection goes
//   std::string answer = slow.answer();           // what the peer sent until it closed
//
// Use from one test thread; the trickle runs on a thread of its own, stopped by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tarnwick::test {

class HeldConnection {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  explicit HeldConnection(int port);
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  void send(const std::string& bytes) const;
  // Sends one more byte of `bytes` every `every`, until they are sent or the connection goes.
  void trickle(std::string bytes, std::chrono::milliseconds every);
  // What the peer sent until it closed the connection, at most `limit`.
  std::string answer(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

}  // namespace tarnwick::test

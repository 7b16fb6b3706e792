/*
 * Builds canned redirect and login answers, and starts a TLS server on the fixed port 443,
 * retrying while it cannot be had.
 */
#include "support/login_fixtures.hpp"

#include <chrono>
#include <exception>
#include <thread>

namespace tarnwick::test {

Answer redirectAnswer(const std::string& location, const std::string& body) {
  Answer a = Answer::text(body, 302);
  a.headers.emplace_back("Location", location);
  return a;
}

Answer loginAnswer() {
  Answer a = redirectAnswer("/main.php", kLoginPage);
  a.headers.emplace_back("Set-Cookie", std::string("PHPSESSID=") + kNewSessionValue + "; path=/; httponly");
  // A second entry with the same name, so each cookie goes out in its own header.
  a.headers.emplace_back("Set-Cookie", std::string("appserver=") + kSecondCookieValue);
  return a;
}

std::unique_ptr<TestServer> tlsServerOn443(const TlsIdentity& identity, std::string& why) {
  TestServerOptions options;
  options.port = 443;
  options.tls = identity;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    try {
      return std::make_unique<TestServer>(options);
    } catch (const std::exception& e) {
      // Also set when a later try succeeds, so only a null result means failure.
      why = e.what();
    }
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tarnwick::test

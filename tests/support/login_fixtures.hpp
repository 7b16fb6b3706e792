// Pieces of a game server for the login tests: redirects, the canned answer to a login POST, and a TLS
// server on port 443 (where the https login always goes).
#pragma once

#include <memory>
#include <string>

#include "support/test_server.hpp"

namespace tarnwick::test {

inline constexpr const char* kLoginPage = "<html>welcome back</html>";
// The cookie value the login answer sets, and the one of its second cookie.
inline constexpr const char* kNewSessionValue = "newsess42";
inline constexpr const char* kSecondCookieValue = "www3";

// 302 with a Location header.
Answer redirectAnswer(const std::string& location, const std::string& body = "");
// 302 to "/main.php" with the body kLoginPage and two cookies: "PHPSESSID=newsess42; path=/; httponly"
// and "appserver=www3".
Answer loginAnswer();

// A TLS test server on 127.0.0.1:443, trying for five seconds while another test holds the port; none
// (and the reason in `why`) when it cannot be had.
std::unique_ptr<TestServer> tlsServerOn443(const TlsIdentity& identity, std::string& why);

}  // namespace tarnwick::test

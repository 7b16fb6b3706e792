// TLS client connections (OpenSSL 3): RAII owners for SSL_CTX and SSL, the session opener, and
// `SslConnection`, the TLS implementation of ConnFunctionsBundle.
//
// The client offers exactly TLS_RSA_WITH_AES_256_CBC_SHA256 (0x003D) then TLS_RSA_WITH_AES_256_CBC_SHA
// (0x0035), at most TLS 1.2 (so no TLS 1.3 suites are offered), sends SNI, verifies the chain against
// the system trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured, read at every connection) and
// checks that the certificate names the host. Random numbers come from OpenSSL's generator, which seeds
// itself from the operating system.
//
// Threads: every SslConnection operation holds its lock for its whole duration, so any thread may call
// any of them. Throws: IoError (ReadError for reads) with the TLS library's error text.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency.hpp"
#include "core/http_types.hpp"
#include "http/http_lowlevel_socket.hpp"

namespace tarnwick {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

// Throws IoError "<operation>: " + the TLS error (SSL_get_error, the error queue, the verification
// result), emptying the error queue. The one conversion of TLS library failures.
[[noreturn]] void throwSslError(std::string_view operation, SSL* ssl, int result, bool reading);

// A TLS session with the socket it runs on.
struct TlsSession {
  Fd socket;
  Ssl ssl;
};

// The client context described above.
SslCtx makeTlsClientContext();

// Connects to host:port, performs the handshake with SNI and host-name verification, and gives the
// session. Used by openTlsConnection (always port 443) and by tests on other ports.
TlsSession openTlsSession(const std::string& host, int port);

// The host of the request: its "Host" header, else its URI's authority, without any port.
std::string tlsHostOfRequest(const HttpRequest& request);

// openTlsSession(tlsHostOfRequest(request), 443).
TlsSession openTlsConnection(const HttpRequest& request);

// A TLS session with its pending writes and its read buffer, kept together under one lock.
struct SslConn {
  TlsSession sslContext;
  std::vector<std::string> sslPending;  // handed over, not yet sent
  std::string sslReadBuffer;            // received, not yet consumed, from sslReadPos on
  size_t sslReadPos = 0;
};

class SslConnection final : public ConnFunctionsBundle {
 public:
  explicit SslConnection(TlsSession session);
  ~SslConnection() override;

  // Gathers exactly n bytes (fewer only when the session ends first).
  size_t connReadBlockAppend(std::string& out, size_t n) override;
  std::string connReadLineUpTo(size_t maxLength) override;
  // Appends to the pending list; nothing is sent.
  void connWrite(std::string_view bytes) override;
  // Sends the pending list as application data, in order, and empties it.
  void connFlush() override;
  // Always fails: "SslConn:connGetContents should not be called".
  std::string connGetContents() override;
  // Sends the close notification and closes the socket.
  void connClose() noexcept override;

 private:
  Cell<SslConn> conn_;
};

}  // namespace tarnwick

/*
 * Opens TLS client sessions and runs a connection's reads, writes and close over them. A request's
 * host decides the address to connect to and the identity the certificate must carry; the session
 * then goes to an SslConnection, which keeps it in one cell with the pending writes and the read
 * buffer. Writes only queue until connFlush, and both read methods share the buffer, so lines and
 * blocks can be mixed. A null ssl pointer marks a closed connection.
 */
#include "http/http_lowlevel_tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "http/http_lowlevel_conn.hpp"
#include "http/http_lowlevel_headers.hpp"

namespace tarnwick {

namespace {

// OpenSSL names of TLS_RSA_WITH_AES_256_CBC_SHA256 (0x003D) and TLS_RSA_WITH_AES_256_CBC_SHA (0x0035).
constexpr const char* kCipherList = "AES256-SHA256:AES256-SHA";
constexpr size_t kTlsReadChunk = 16 * 1024;

std::string errorQueueText() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

bool isDottedIPv4(const std::string& host) {
  in_addr ignored{};
  return ::inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

// One SSL_read: >0 bytes, or 0 at the end of the session.
size_t sslRead(SSL* ssl, char* into, size_t n) {
  int got = SSL_read(ssl, into, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
  if (got > 0) return static_cast<size_t>(got);
  // Only the peer's close notification counts as the end; a connection cut without one throws, so
  // truncated data is not taken for complete.
  if (SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN) return 0;
  throwSslError("TLS read", ssl, got, true);
}

void sslWriteAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int put = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX)));
    if (put <= 0) throwSslError("TLS write", ssl, put, false);
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

}  // namespace

void throwSslError(std::string_view operation, SSL* ssl, int result, bool reading) {
  // Saved first, because the library calls below may change errno.
  int savedErrno = errno;
  // Must run before errorQueueText, since SSL_get_error consults the same queue that
  // errorQueueText empties.
  int kind = ssl != nullptr ? SSL_get_error(ssl, result) : SSL_ERROR_SSL;
  std::string text = errorQueueText();
  int code = 0;
  if (kind == SSL_ERROR_SYSCALL && text.empty()) {
    // Only this branch gives a nonzero code; a read error with ECONNRESET thus becomes ErrorReset
    // in readFailureOf instead of ErrorMisc.
    code = savedErrno;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      text = "timed out";
      code = ETIMEDOUT;
    } else {
      text = code != 0 ? std::strerror(code) : "connection ended unexpectedly";
    }
  }
  if (text.empty()) text = "SSL error " + std::to_string(kind);
  if (ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK) {
    text += std::string(" (") + X509_verify_cert_error_string(SSL_get_verify_result(ssl)) + ")";
  }
  std::string message = std::string(operation) + ": " + text;
  if (reading) throw ReadError(message, code);
  throw IoError(message, code);
}

SslCtx makeTlsClientContext() {
  // TLS writes go through write(2) on the socket, which raises SIGPIPE when the peer has gone (a close
  // notification after the server closed, say); a failed write must be an error, not the process's end.
  [[maybe_unused]] static const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throwSslError("SSL_CTX_new", nullptr, 0, false);
  if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throwSslError("TLS client set-up", nullptr, 0, false);
  }
  // With a null callback the library's verdict stands: a chain that does not verify makes
  // SSL_connect fail.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

TlsSession openTlsSession(const std::string& host, int port) {
  TlsSession session;
  session.socket = newTCPSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr = resolveHost(host, "openTlsConnection");
  connectSocket(session.socket, address, host + ":" + std::to_string(port));
  setIoTimeouts(session.socket.get(), kIoTimeout);

  SslCtx ctx = makeTlsClientContext();
  session.ssl.reset(SSL_new(ctx.get()));  // the session keeps its own reference to the context
  SSL* ssl = session.ssl.get();
  if (ssl == nullptr) throwSslError("SSL_new", nullptr, 0, false);
  bool ip = isDottedIPv4(host);
  // SNI carries host names, not addresses, so an IP host only sets the address the certificate
  // must contain. Either way the identity has to be set before SSL_connect, which checks it.
  bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                  : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  if (!named || SSL_set_fd(ssl, session.socket.get()) != 1) throwSslError("TLS set-up", nullptr, 0, false);
  int rc = SSL_connect(ssl);
  if (rc != 1) throwSslError("TLS handshake with " + host, ssl, rc, false);
  return session;
}

std::string tlsHostOfRequest(const HttpRequest& request) {
  // The Host header wins over the URI and loses its port: "example.org:8443" gives "example.org",
  // which openTlsConnection then reaches on 443.
  if (const std::string* host = findHeader(request.headers, "Host")) {
    if (auto hostPort = parseHostPort(*host)) return hostPort->first;
    return *host;
  }
  return std::string(request.uri.host());
}

TlsSession openTlsConnection(const HttpRequest& request) {
  return openTlsSession(tlsHostOfRequest(request), 443);
}

// ----- SslConnection -------------------------------------------------------------------------------------

SslConnection::SslConnection(TlsSession session) : conn_(SslConn{std::move(session), {}, {}, 0}) {}

SslConnection::~SslConnection() { connClose(); }

size_t SslConnection::connReadBlockAppend(std::string& out, size_t n) {
  return conn_.modify([&](SslConn& c) {
    if (!c.sslContext.ssl) return size_t{0};
    // After a line read of "A\r\n" from the chunk "A\r\nBC", sslReadPos is 3 of 5; a request for 5
    // bytes takes "BC" here and reads the other 3 below.
    size_t take = std::min(n, c.sslReadBuffer.size() - c.sslReadPos);
    out.append(c.sslReadBuffer, c.sslReadPos, take);
    c.sslReadPos += take;
    size_t have = take;
    char chunk[kTlsReadChunk];
    while (have < n) {
      size_t got = sslRead(c.sslContext.ssl.get(), chunk, std::min(n - have, sizeof chunk));
      if (got == 0) break;
      out.append(chunk, got);
      have += got;
    }
    return have;
  });
}

std::string SslConnection::connReadLineUpTo(size_t maxLength) {
  return conn_.modify([&](SslConn& c) {
    std::string line;
    if (!c.sslContext.ssl) return line;
    for (;;) {
      size_t lf = c.sslReadBuffer.find('\n', c.sslReadPos);
      if (lf != std::string::npos) {
        line.append(c.sslReadBuffer, c.sslReadPos, lf + 1 - c.sslReadPos);
        c.sslReadPos = lf + 1;
        return line;
      }
      // No LF yet: the remainder moves into line and the buffer is emptied, so the next chunk can
      // replace it without losing bytes.
      line.append(c.sslReadBuffer, c.sslReadPos);
      c.sslReadBuffer.clear();
      c.sslReadPos = 0;
      if (line.size() >= maxLength)
        throw ReadError("TLS line longer than " + std::to_string(maxLength), EMSGSIZE);
      char chunk[kTlsReadChunk];
      size_t got = sslRead(c.sslContext.ssl.get(), chunk, sizeof chunk);
      if (got == 0) {
        // The last line may lack its LF; adding one keeps "" as the sole sign of the end, so a
        // final "abc" comes back as "abc\n".
        if (!line.empty()) line += '\n';
        return line;
      }
      c.sslReadBuffer.assign(chunk, got);
    }
  });
}

void SslConnection::connWrite(std::string_view bytes) {
  conn_.modify([&](SslConn& c) { c.sslPending.emplace_back(bytes); });
}

void SslConnection::connFlush() {
  conn_.modify([&](SslConn& c) {
    if (!c.sslContext.ssl) throw IoError("TLS write: connection closed", EPIPE);
    std::string out;
    // Joining the chunks lets head and body travel in one SSL_write. The list is cleared before
    // the write, so a later flush does not send the bytes of a failed one again.
    for (const auto& chunk : c.sslPending) out += chunk;
    c.sslPending.clear();
    sslWriteAll(c.sslContext.ssl.get(), out);
  });
}

std::string SslConnection::connGetContents() {
  throw std::logic_error("SslConn:connGetContents should not be called");
}

void SslConnection::connClose() noexcept {
  conn_.modify([](SslConn& c) {
    if (!c.sslContext.ssl) return;
    SSL_shutdown(c.sslContext.ssl.get());  // our close notification; the peer's is not waited for
    // A failed shutdown may leave entries in the thread's queue, which would otherwise turn up in
    // the next connection's error text.
    ERR_clear_error();
    // The session goes before the socket it runs on. From here reads report the end of input,
    // connFlush throws EPIPE and a second close returns at once.
    c.sslContext.ssl.reset();
    c.sslContext.socket.reset();
  });
}

}  // namespace tarnwick

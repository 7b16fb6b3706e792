/*
 * Runs a small HTTP/1.1 server on threads inside the test process, over plain TCP or TLS,
 * recording what clients send and answering as the test scripts it. The constructor binds and
 * starts the accept thread, which gives an accepted connection its own thread unless refusal is
 * on. That thread reads a request, records it, picks an answer, writes its bytes and decides
 * whether to go on. Tests steer it through queued answers, a handler and switches, which are
 * looked up per request. The destructor stops the accept thread before it wakes and joins the
 * connection threads.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace tarnwick::test {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// One accepted connection: plain bytes or TLS on the descriptor.
class ConnIo {
 public:
  ConnIo(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // >0 bytes, 0 at the end of input or on any failure.
  size_t read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
  }
  bool writeAll(std::string_view bytes) {
    // One call may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of SIGPIPE.
    while (!bytes.empty()) {
      ssize_t put;
      if (ssl_ != nullptr) {
        put = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (put <= 0) return false;
      } else {
        put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
      }
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads requests off one connection with its own buffer.
class RequestReader {
 public:
  explicit RequestReader(ConnIo& io) : io_(io) {}

  // A whole request, or none when the connection ends first.
  std::optional<RecordedRequest> next() {
    RecordedRequest r;
    // Nothing is dropped from the buffer until the request is complete, so start stays valid
    // however often the buffer grows, and raw can be cut out as received, with blank lines before
    // it and chunk framing included.
    size_t start = pos_;
    std::optional<std::string> line;
    do {
      line = readLine();
      if (!line) return std::nullopt;
    } while (trim(*line).empty());
    if (!parseRequestLine(*line, r)) return std::nullopt;
    for (;;) {
      line = readLine();
      if (!line) return std::nullopt;
      std::string t = trim(*line);
      if (t.empty()) break;
      // Split at the first colon only: "Host: a:80" gives "Host" and "a:80". Lines without one are
      // left out of headers but stay in raw.
      size_t colon = line->find(':');
      if (colon == std::string::npos) continue;
      r.headers.emplace_back(trim(line->substr(0, colon)), trim(line->substr(colon + 1)));
    }
    if (!readBody(r)) return std::nullopt;
    r.raw = buffer_.substr(start, pos_ - start);
    compact();
    return r;
  }

 private:
  bool fill() {
    char chunk[65536];
    size_t got = io_.read(chunk, sizeof chunk);
    if (got == 0) return false;
    buffer_.append(chunk, got);
    return true;
  }
  void compact() {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  // Gives the line with its line end and moves pos_ past it. A bare \n is enough; an unfinished
  // line at the end of input counts as none.
  std::optional<std::string> readLine() {
    for (;;) {
      size_t nl = buffer_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> readBytes(size_t n) {
    while (buffer_.size() - pos_ < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  static bool parseRequestLine(const std::string& line, RecordedRequest& r) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      size_t b = line.find_first_not_of(" \t\r\n", i);
      if (b == std::string::npos) break;
      size_t e = line.find_first_of(" \t\r\n", b);
      if (e == std::string::npos) e = line.size();
      words.push_back(line.substr(b, e - b));
      i = e;
    }
    if (words.size() < 2) return false;
    r.method = words[0];
    r.target = words[1];
    if (words.size() > 2) r.version = words[2];
    return true;
  }
  // Transfer-Encoding: chunked takes precedence over Content-Length, and without either header the
  // request is taken to have no body.
  bool readBody(RecordedRequest& r) {
    auto te = r.header("Transfer-Encoding");
    if (te && equalsNoCase(trim(*te), "chunked")) return readChunked(r);
    auto cl = r.header("Content-Length");
    if (!cl) return true;
    size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    auto body = readBytes(n);
    if (!body) return false;
    r.body = std::move(*body);
    return true;
  }
  bool readChunked(RecordedRequest& r) {
    for (;;) {
      auto sizeLine = readLine();
      if (!sizeLine) return false;
      // Base 16 parsing stops at the first other character, so the line end and chunk extensions
      // are ignored: "1a;x=1" gives 26.
      size_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
      if (size == 0) break;
      auto data = readBytes(size);
      if (!data || !readLine()) return false;
      r.body += *data;
    }
    for (;;) {  // trailers
      auto line = readLine();
      if (!line) return false;
      if (trim(*line).empty()) return true;
    }
  }

  ConnIo& io_;
  std::string buffer_;
  size_t pos_ = 0;
};

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Ends the sending side, then reads and drops what the peer still sends (requests pipelined behind the
// last answer) for a short while, so that closing does not reset the connection before the peer has
// read the answer.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  // Each round waits up to 100 ms and the first quiet one ends the loop; the cap of 50 rounds
  // bounds it to about 5 s against a peer that keeps sending. On a TLS connection this drops
  // encrypted bytes undecoded, as it works on the descriptor.
  for (int rounds = 0; rounds < 50; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  closeFd(fd);
}

}  // namespace

// What the TLS side needs: the context and what its hello callback notes. The callback keeps a raw
// pointer to this object, so it must stay at one address while the context is in use. Both lists
// are filled from connection threads.
struct TestServer::Impl {
  SslCtxPtr ctx;
  Cell<std::vector<std::vector<unsigned>>> ciphers;
  Cell<std::vector<std::string>> serverNames;
};

namespace {

std::string serverNameOfHello(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 0 || len < 5) return "";
  // list length (2), name type (1), name length (2), name
  size_t nameLen = (static_cast<size_t>(p[3]) << 8) | p[4];
  // Refuses a name length that reaches beyond the extension. For "example.com" the extension is 00
  // 0e 00 00 0b and 11 name bytes, so nameLen is 11 and 5 + 11 equals len, 16.
  if (5 + nameLen > len) return "";
  return std::string(reinterpret_cast<const char*>(p + 5), nameLen);
}

// OpenSSL calls this when a ClientHello has arrived and before it picks a cipher, so handshakes
// that fail later are noted too. Returning success lets the handshake go on.
int recordClientHello(SSL* ssl, int*, void* arg) {
  auto* impl = static_cast<TestServer::Impl*>(arg);
  const unsigned char* bytes = nullptr;
  size_t len = SSL_client_hello_get0_ciphers(ssl, &bytes);
  std::vector<unsigned> codes;
  // Cipher codes are two bytes, high byte first: c0 2f becomes 0xc02f. The i + 1 test keeps an odd
  // last byte from being read as half a pair.
  for (size_t i = 0; i + 1 < len; i += 2) codes.push_back((unsigned{bytes[i]} << 8) | bytes[i + 1]);
  impl->ciphers.modify([&](auto& all) { all.push_back(codes); });
  std::string name = serverNameOfHello(ssl);
  impl->serverNames.modify([&](auto& all) { all.push_back(name); });
  return SSL_CLIENT_HELLO_SUCCESS;
}

SslCtxPtr makeServerContext(const TlsIdentity& id, const std::string& ciphers, TestServer::Impl* impl) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  // SSL_CTX_set_cipher_list does not govern TLS 1.3 suites, so TLS 1.2 as the top version makes
  // the list below apply to whatever is negotiated.
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1)
    throw std::runtime_error("bad cipher list");
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(id.certificatePem.data(), static_cast<int>(id.certificatePem.size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx.get(), leaf) != 1)
    throw std::runtime_error("bad certificate");
  // SSL_CTX_use_certificate took its own reference, so this one is released; the chain
  // certificates below are handed over instead and must not be freed.
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx.get(), extra);  // the context owns it now
  }
  // The loop ends when PEM_read_bio_X509 finds no further certificate, which leaves an error in
  // this thread's OpenSSL queue; it is cleared so that it is not taken for a later failure.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(id.privateKeyPem.data(), static_cast<int>(id.privateKeyPem.size())), BIO_free);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (pkey == nullptr || SSL_CTX_use_PrivateKey(ctx.get(), pkey) != 1)
    throw std::runtime_error("bad private key");
  EVP_PKEY_free(pkey);
  SSL_CTX_set_client_hello_cb(ctx.get(), recordClientHello, impl);
  return ctx;
}

std::string reasonOrDefault(const Answer& a) { return a.reason; }

}  // namespace

// ----- RecordedRequest, Answer ---------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

std::string RecordedRequest::path() const {
  std::string_view t = target;
  size_t scheme = t.find("://");
  if (scheme != std::string_view::npos && t.find('/') > scheme) {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find_first_of("?#");
  return std::string(t.substr(0, q));
}

Answer Answer::text(std::string body, int status) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Length", std::to_string(body.size())}};
  a.body = std::move(body);
  return a;
}

Answer Answer::chunkedBody(std::string body, size_t chunkSize, TestHeaders trailers) {
  Answer a;
  a.body = std::move(body);
  a.chunked = true;
  a.chunkSize = chunkSize;
  a.trailers = std::move(trailers);
  return a;
}

Answer Answer::untilClose(std::string body) {
  Answer a;
  a.body = std::move(body);
  a.closeAfter = true;
  return a;
}

// answerBytes sends these bytes as they are, without a status line of its own. Empty bytes still
// count as raw, so with close true the connection ends unanswered.
Answer Answer::raw(std::string bytes, bool close) {
  Answer a;
  a.rawBytes = std::move(bytes);
  a.closeAfter = close;
  return a;
}

Answer Answer::silence() {
  Answer a;
  a.noAnswer = true;
  return a;
}

std::string answerBytes(const Answer& a) {
  if (a.rawBytes) return *a.rawBytes;
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonOrDefault(a) + "\r\n";
  bool hasTe = false;
  for (const auto& [n, v] : a.headers) {
    out += n + ": " + v + "\r\n";
    hasTe = hasTe || equalsNoCase(n, "Transfer-Encoding");
  }
  if (a.chunked && !hasTe) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  if (!a.chunked) return out + a.body;
  // Size 0 means one chunk for the whole body. With an empty body step is 0 too, but the loop then
  // does not run. "abcdefg" in steps of 3 goes out as chunks of 3, 3 and 1.
  size_t step = a.chunkSize == 0 ? a.body.size() : a.chunkSize;
  for (size_t i = 0; i < a.body.size(); i += step) {
    size_t n = std::min(step, a.body.size() - i);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(a.body, i, n);
    out += "\r\n";
  }
  out += "0\r\n";
  for (const auto& [n, v] : a.trailers) out += n + ": " + v + "\r\n";
  return out + "\r\n";
}

// ----- TestServer ----------------------------------------------------------------------------------------

TestServer::TestServer() : TestServer(TestServerOptions{}) {}

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
  impl_ = std::make_shared<Impl>();
  std::signal(SIGPIPE, SIG_IGN);  // TLS writes to a gone client must fail, not end the test
  if (options_.tls) impl_->ctx = makeServerContext(*options_.tls, options_.tlsCiphers, impl_.get());
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    // errno is saved first because closing may overwrite it. The descriptor is closed by hand
    // since a constructor that throws does not reach the destructor.
    std::string why = std::strerror(errno);
    closeFd(listenFd_);
    throw std::runtime_error("cannot listen on " + options_.address + ":" + std::to_string(options_.port) +
                             ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  // The order matters. The flag goes up first so that loops see it on waking; the shutdown ends
  // the blocked accept; after the join no new connection can appear while the open ones are shut
  // down and joined.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  openFds_.modify([](auto& fds) {
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  });
  std::map<int, std::thread> threads;
  connectionThreads_.modify([&](auto& all) { threads.swap(all); });
  for (auto& [number, t] : threads) t.join();
  closeFd(listenFd_);
}

std::string TestServer::baseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" +
         std::to_string(port_);
}

void TestServer::onRequest(Handler handler) { handler_.write(std::move(handler)); }
void TestServer::enqueue(Answer answer) {
  canned_.modify([&](auto& all) { all.push_back(std::move(answer)); });
}
void TestServer::closeAfterAnswers(int n) {
  switches_.modify([&](Switches& s) { s.closeAfter = n; });
}
void TestServer::answerConnectionClose(bool on) {
  switches_.modify([&](Switches& s) { s.connectionClose = on; });
}
void TestServer::delayAnswers(std::chrono::milliseconds delay) {
  switches_.modify([&](Switches& s) { s.delay = delay; });
}
void TestServer::refuseConnections(bool on) {
  switches_.modify([&](Switches& s) { s.refuse = on; });
}

std::vector<RecordedRequest> TestServer::requests() const { return requests_.read(); }
size_t TestServer::requestCount() const {
  return requests_.modify([](auto& r) { return r.size(); });
}

namespace {
template <typename F>
bool waitUntil(std::chrono::milliseconds timeout, F&& done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}
}  // namespace

bool TestServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return requestCount() >= n; });
}
bool TestServer::waitForConnections(int n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return connections_.load() >= n; });
}
std::vector<std::vector<unsigned>> TestServer::clientHelloCiphers() const { return impl_->ciphers.read(); }
std::vector<std::string> TestServer::clientHelloServerNames() const { return impl_->serverNames.read(); }

void TestServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    if (stopping_) {
      closeFd(fd);
      return;
    }
    // Answers go out at once, as a web server's do: without this, pipelined answers wait for the
    // client's delayed ACK (about 40 ms per connection) under Nagle's algorithm.
    int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    // Refused connections are counted too, so waitForConnections sees them. The number is also the
    // key of the thread map.
    int number = ++connections_;
    if (switches_.read().refuse) {
      closeFd(fd);
      continue;
    }
    openFds_.modify([&](auto& fds) { fds.push_back(fd); });
    joinEndedConnections();
    // Adding entries and joining ended ones both happen on this thread, so a connection that ends
    // at once is not looked up before its entry is in the map.
    connectionThreads_.modify([&](auto& all) {
      all.emplace(number, std::thread([this, fd, number] { serveConnection(fd, number); }));
    });
  }
}

// Queued answers go first, oldest first and shared by the connections, then the handler, then a
// plain "ok".
Answer TestServer::nextAnswer(const RecordedRequest& request) {
  std::optional<Answer> canned = canned_.modify([](auto& all) -> std::optional<Answer> {
    if (all.empty()) return std::nullopt;
    Answer a = std::move(all.front());
    all.erase(all.begin());
    return a;
  });
  if (canned) return *canned;
  // The handler is copied out and called outside modify, so it may itself queue answers or replace
  // the handler. Several connections can run it at the same time.
  Handler handler = handler_.read();
  if (handler) return handler(request);
  return Answer::text("ok");
}

void TestServer::serveConnection(int fd, int number) {
  SslPtr ssl;
  if (impl_->ctx) {
    ssl.reset(SSL_new(impl_->ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    // A failed handshake leaves ssl null, which skips the request loop but still goes through the
    // closing steps below.
    if (SSL_accept(ssl.get()) != 1) ssl.reset();
  }
  if (!impl_->ctx || ssl) {
    ConnIo io(fd, ssl.get());
    RequestReader reader(io);
    int answered = 0;
    while (!stopping_) {
      std::optional<RecordedRequest> request = reader.next();
      if (!request) break;
      request->connection = number;
      request->sequence = answered + 1;
      // Recorded before the answer is chosen or sent, so a client that has its answer can already
      // find the request in requests().
      requests_.modify([&](auto& all) { all.push_back(*request); });
      Answer answer = nextAnswer(*request);
      // Read after the handler has run, so a switch it changes applies to this same answer.
      Switches sw = switches_.read();
      if (answer.noAnswer) {
        while (!stopping_) std::this_thread::sleep_for(5ms);
        break;
      }
      auto delay = answer.delay.count() > 0 ? answer.delay : sw.delay;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      if (sw.connectionClose && !answer.rawBytes) answer.headers.emplace_back("Connection", "close");
      if (!io.writeAll(answerBytes(answer))) break;
      ++answered;
      if (answer.closeAfter || sw.connectionClose || (sw.closeAfter > 0 && answered >= sw.closeAfter)) break;
    }
    if (ssl) SSL_shutdown(ssl.get());
  }
  // The descriptor leaves the list before it is closed: the system may reuse the number at once,
  // and the destructor would then shut down an unrelated socket.
  openFds_.modify([&](auto& fds) { std::erase(fds, fd); });
  lingeringClose(fd);
  endedConnections_.modify([&](auto& ended) { ended.push_back(number); });
}

// Keeps finished threads from piling up while the server runs. Threads are moved out of the map
// inside modify and joined after it; connections that end after the last call are left to the
// destructor.
void TestServer::joinEndedConnections() {
  std::vector<int> ended;
  endedConnections_.modify([&](auto& all) { ended.swap(all); });
  std::vector<std::thread> threads;
  connectionThreads_.modify([&](auto& all) {
    for (int number : ended) {
      threads.push_back(std::move(all.at(number)));
      all.erase(number);
    }
  });
  for (auto& t : threads) t.join();  // each has reached its last step or is about to
}

}  // namespace tarnwick::test

// Fuzzes the browser-side request reader: arbitrary bytes from the peer of a real stream socket must
// give a request or a failure value, never a crash, an exception or a hang.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARNWICK_FUZZ=ON
//   cmake --build build-fuzz --target receive_http_fuzz
//   build-fuzz/fuzz/receive_http_fuzz -max_len=65536 -max_total_time=300
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http_lowlevel_server.hpp"
#include "http/http_lowlevel_socket.hpp"

using namespace tarnwick;

namespace {

constexpr size_t kMaxInput = 96 * 1024;  // below the socket buffer: the whole input is written first

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int buffer = 4 * kMaxInput;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  Fd peer(fds[0]);
  SocketStream stream(Fd(fds[1]), "???");
  if (!writeAll(peer.get(), std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  ::shutdown(peer.get(), SHUT_WR);

  Result<HttpRequest> request = receiveHTTP(stream);  // must not throw
  if (request) {
    std::string_view uri = request->uri.buffer();
    if (uri.find('[') != std::string_view::npos || uri.find(']') != std::string_view::npos) std::abort();
    if (request->body.size() > size) std::abort();
  } else if (show(request.failure()).empty()) {
    std::abort();
  }
  respondHTTP(stream, HttpResponse{{2, 0, 0}, "OK", {}, "x"});
  closeStream(stream);
  return 0;
}

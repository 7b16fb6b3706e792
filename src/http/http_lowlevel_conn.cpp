/*
 * Turns host texts into connected streams. The two parsers split a URI or an authority into host
 * and port and give no value for a port that is malformed or out of range. openTCPConnection
 * resolves the host to one IPv4 address and connects to that address alone.
 */
#include "http/http_lowlevel_conn.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>

#include "core/show.hpp"

namespace tarnwick {

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

// Gives -1 for a port that cannot be used. The range is tested after each digit, so a long text
// cannot overflow `value`: "65536" is refused at its last digit, "8080" gives 8080.
int portOrDefault(bool hasPort, std::string_view port) {
  if (!hasPort || port.empty()) return 80;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > 65535) return -1;
  }
  return value;
}

}  // namespace

in_addr resolveHost(const std::string& host, std::string_view label) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Takes the list before any throw below, so it is freed on every path.
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  if (rc == EAI_NODATA || (rc == 0 && found == nullptr)) {
    throw UserError(std::string(label) + ": no addresses in host entry for " + showString(host));
  }
  if (rc != 0) throw UserError(std::string(label) + ": host lookup failure for " + showString(host));
  // The cast holds because the hints ask for AF_INET only. The address is copied out before
  // `owner` frees the list.
  return reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
}

std::shared_ptr<SocketStream> openTCPConnection(const std::string& host, int port) {
  Fd socket = newTCPSocket();  // closed by its owner if anything below fails
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr = resolveHost(host, "openTCPConnection");
  std::string label = host + ":" + std::to_string(port);
  connectSocket(socket, address, label);
  return std::make_shared<SocketStream>(std::move(socket), label);
}

std::optional<std::pair<std::string, int>> authorityHostPort(std::string_view uriText) {
  auto parsed = boost::urls::parse_absolute_uri(uriText);
  // Without an authority there is no host to connect to, even if the text parses.
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  int port = portOrDefault(parsed->has_port(), parsed->port());
  if (port < 0) return std::nullopt;
  return std::pair{std::string(parsed->host()), port};
}

std::optional<std::pair<std::string, int>> parseHostPort(std::string_view authority) {
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return std::nullopt;
  int port = portOrDefault(parsed->has_port(), parsed->port());
  if (port < 0) return std::nullopt;
  return std::pair{std::string(parsed->host()), port};
}

std::shared_ptr<SocketStream> openTargetConnection(const std::string& connectionTarget) {
  auto hostPort = authorityHostPort(connectionTarget);
  if (!hostPort) {
    throw InternalError("openTargetConnection: no URI with an authority in " + showString(connectionTarget));
  }
  return openTCPConnection(hostPort->first, hostPort->second);
}

}  // namespace tarnwick

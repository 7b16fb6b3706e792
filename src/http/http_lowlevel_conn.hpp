// Outgoing plain connections: to a host and port, or to the authority of a connection target (the game
// server's base URI, or "proxy://" + the upstream proxy + "/").
//
// Any thread may call these; each call opens its own socket. Throws: UserError with the two look-up
// texts below; IoError for socket and connect failures (connect waits at most kConnectTimeout);
// InternalError for a connection target that is not a URI with an authority. The socket is closed
// before any failure passes on.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/uri.hpp"
#include "http/http_lowlevel_socket.hpp"

namespace tarnwick {

// The address of a host: a dotted IPv4 address as it is, otherwise the first IPv4 address the name
// resolves to. `label` begins the failure texts: label + ": host lookup failure for " + quoted host, and
// label + ": no addresses in host entry for " + quoted host.
in_addr resolveHost(const std::string& host, std::string_view label);

// Resolves (label "openTCPConnection"), connects, and gives the connection as a stream.
std::shared_ptr<SocketStream> openTCPConnection(const std::string& host, int port);

// Host and port (80 when the authority has none) of an absolute URI text with an authority; none for a
// text that does not parse as one.
std::optional<std::pair<std::string, int>> authorityHostPort(std::string_view uriText);
// Host and port of an authority text such as a Host header ("host", "host:8080").
std::optional<std::pair<std::string, int>> parseHostPort(std::string_view authority);

// openTCPConnection to the target's host and port.
std::shared_ptr<SocketStream> openTargetConnection(const std::string& connectionTarget);

}  // namespace tarnwick

// HttpLowlevel: the HTTP/1.1 transport of the proxy, on both sides.
//
//   http_lowlevel_types.hpp    ReadFailure, Result, IoError/ReadError, ConnFunctionsBundle
//   http_lowlevel_headers.hpp  header names and lines, chunked bodies
//   http_lowlevel_socket.hpp   Fd, newTCPSocket, acceptSocket, SocketStream (plain connections)
//   http_lowlevel_conn.hpp     openTCPConnection, openTargetConnection, host look-up
//   http_lowlevel_tls.hpp      SslCtx, Ssl, openTlsConnection, SslConnection (TLS connections)
//   http_lowlevel_server.hpp   receiveHTTP, parseRequestHead, respondHTTP, closeStream (browser side)
//   http_lowlevel_client.hpp   mkRequest, readAnswerHead, switchResponse, doHTTPreq, doHTTPSreq
//
// Each header states its own threading and failure contract.
#pragma once

#include "http/http_lowlevel_client.hpp"
#include "http/http_lowlevel_conn.hpp"
#include "http/http_lowlevel_headers.hpp"
#include "http/http_lowlevel_server.hpp"
#include "http/http_lowlevel_socket.hpp"
#include "http/http_lowlevel_tls.hpp"
#include "http/http_lowlevel_types.hpp"

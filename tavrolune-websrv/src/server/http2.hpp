#pragma once

#include <string_view>

#include "tavrolune-websrv/src/server/http2_limits.hpp"
#include "tavrolune-websrv/src/server/server.hpp"

// HTTP/2 (RFC 9113) on nghttp2, for TLS connections whose ALPN chose "h2". Each stream is one
// exchange of the application, taken through the same layers, routes, body rules and handlers as
// an HTTP/1.1 request, and answered with the same status, fields and body. Bodies are produced
// only when flow control lets them out, so a stream whose reader is slow holds back no other.
// No extended CONNECT is announced: browsers open WebSockets on HTTP/1.1 connections of their own.
namespace tavrolune_websrv::server {

// The ALPN name of the protocol.
inline constexpr std::string_view kHttp2Alpn = "h2";

// Serves HTTP/2 on a connection whose handshake is done.
void serve_http2(AcceptedTls&& accepted);
// serve_http2 as Server::add_protocol takes it for kHttp2Alpn.
ProtocolStarter http2_starter();

}  // namespace tavrolune_websrv::server

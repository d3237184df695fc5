#pragma once

#include <cstdint>
#include <string_view>

#include "tavrolune-websrv/src/server/server.hpp"

// HTTP/2 (RFC 9113) on nghttp2, for TLS connections whose ALPN chose "h2". Each stream is one
// exchange of the application, taken through the same layers, routes, body rules and handlers as
// an HTTP/1.1 request, and answered with the same status, fields and body. Bodies are produced
// only when flow control lets them out, so a stream whose reader is slow holds back no other.
// No extended CONNECT is announced: browsers open WebSockets on HTTP/1.1 connections of their own.
namespace tavrolune_websrv::server {

// The ALPN name of the protocol.
inline constexpr std::string_view kHttp2Alpn = "h2";

// The streams a peer may have open at once, announced in the connection's SETTINGS; more are
// refused. The header list a request may carry is announced there too: the head bound of
// HTTP/1.1 (kHeadLimit), and a larger one is answered 431 as it is there.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 100;

// The request bodies that one connection keeps while they arrive, all streams together: a stream
// whose body would pass it while others hold some is refused (REFUSED_STREAM, so that the client
// may send it again), so one peer costs what a few HTTP/1.1 connections would.
inline constexpr std::size_t kHttp2BodyBudget = 4u << 20;

// Serves HTTP/2 on a connection whose handshake is done.
void serve_http2(AcceptedTls&& accepted);
// serve_http2 as Server::add_protocol takes it for kHttp2Alpn.
ProtocolStarter http2_starter();

}  // namespace tavrolune_websrv::server

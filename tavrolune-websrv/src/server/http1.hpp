#pragma once

#include "tavrolune-websrv/src/server/connection.hpp"

// HTTP/1.1 connections (RFC 9112): requests one after another on a keep-alive connection, each
// routed, its body read by its route's rule and answered, and a 101 answer handing the
// connection to a WebSocket.
namespace tavrolune_websrv::server {

// Serves HTTP/1.1 (and WebSockets) on a plain socket or on a TLS stream.
void serve_http1(Tcp::socket socket, ConnectionEnv env);
void serve_http1(AcceptedTls&& accepted);

}  // namespace tavrolune_websrv::server

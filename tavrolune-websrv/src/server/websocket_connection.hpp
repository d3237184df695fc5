#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tavrolune-websrv/src/server/connection.hpp"
#include "tavrolune-websrv/src/server/websocket.hpp"

// A WebSocket connection: what an HTTP/1.1 connection becomes once its 101 answer is written.
namespace tavrolune_websrv::server {

// Serves `session` on the stream, starting with `already_read` (what the client sent behind its
// request). The connection, running on the environment's worker.
template <class Stream>
std::shared_ptr<Connection> serve_websocket(Stream stream, ConnectionEnv env,
                                            std::shared_ptr<WebSocketSession> session,
                                            std::vector<std::uint8_t> already_read);

extern template std::shared_ptr<Connection> serve_websocket<Tcp::socket>(Tcp::socket, ConnectionEnv,
                                                                         std::shared_ptr<WebSocketSession>,
                                                                         std::vector<std::uint8_t>);
extern template std::shared_ptr<Connection> serve_websocket<TlsStream>(TlsStream, ConnectionEnv,
                                                                       std::shared_ptr<WebSocketSession>,
                                                                       std::vector<std::uint8_t>);

}  // namespace tavrolune_websrv::server

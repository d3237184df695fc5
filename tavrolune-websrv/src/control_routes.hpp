#pragma once

#include <memory>

#include "tavrolune-websrv/src/context.hpp"
#include "tavrolune-websrv/src/control_support.hpp"
#include "tavrolune-websrv/src/server/http.hpp"

// The control routes' side of the server layer: their replies as responses, and the three routes
// that need more of the layer than a reply (a file streamed from the blocking pool, a settings
// page, the recording-list WebSocket).
namespace tavrolune_websrv::control_routes {

// The reply as a response: its status, its Content-Type when it has one, its body.
server::Response response_of(Reply reply);

// GET /download/{file:.*}: the checks in the request, then the open, the size and every read
// of the body on the blocking pool.
void download_recording(const std::shared_ptr<AppState>& state, const std::shared_ptr<ServerContext>& context,
                        server::Request& request, server::Responder respond);

// GET /config/{service}: the service's page as a static file.
server::Response serve_service_page(const ServerContext& context, const server::Request& request);

// GET /mcap/: a session that answers each text message with the recording list.
server::Response mcap_ws(const server::Request& request, const std::shared_ptr<AppState>& state,
                         const std::shared_ptr<ServerContext>& context);

}  // namespace tavrolune_websrv::control_routes

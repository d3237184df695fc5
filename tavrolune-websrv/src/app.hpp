#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/context.hpp"
#include "tavrolune-websrv/src/server/json.hpp"
#include "tavrolune-websrv/src/server/router.hpp"

// The application the server runs: the route table (in its two variants), the handlers it
// binds, and the redirect-to-HTTPS layer in front of them.
namespace tavrolune_websrv::app {

// What a route takes from the request body before its handler runs.
struct BodyShape {
    enum class Kind : std::uint8_t { None, Record, AnyJson } kind = Kind::None;
    std::string_view record;                  // the record's name, for Record
    std::vector<server::RecordField> fields;  // its fields, in order
};

// One row of the route table. A WebSocket row matches on the path alone.
struct RouteRow {
    enum class Kind : std::uint8_t { Get, Post, WebSocket } kind;
    std::string_view pattern;
    std::string_view system_handler;   // with the system option
    std::string_view process_handler;  // without it
    BodyShape body;
};

// The route table in registration order: the first row that takes a request wins.
const std::vector<RouteRow>& route_table();

// What a handler is built with.
struct HandlerEnv {
    std::shared_ptr<AppState> state;
    std::shared_ptr<ServerContext> context;
};

// The handlers this build has, by the names of the route table, one map per body shape. A row
// whose handler is not among them answers 501 (after its body was read as the row says).
struct Handlers {
    std::map<std::string_view, std::function<server::Handler(const HandlerEnv&)>> plain;
    std::map<std::string_view, std::function<std::function<server::Response(
                                   server::Request&, server::RecordValues)>(const HandlerEnv&)>>
        record;
    std::map<
        std::string_view,
        std::function<std::function<server::Response(server::Request&, nlohmann::json)>(const HandlerEnv&)>>
        any_json;
};
const Handlers& handlers();

// The head check of a handler that takes path parameters: a parameter that is not UTF-8 once
// decoded is answered 404 after a debug line naming the path.
std::optional<server::Response> admit_path_parameters(const server::Request& request);

// The redirect-to-HTTPS layer: requests whose scheme is not "https" get 307 to the same host
// (without its port) and path on HTTPS. The scheme and host of forwarding headers ("forwarded",
// "x-forwarded-proto", "x-forwarded-host") count only on connections from this machine, where a
// proxy of the device can stand; anyone else could claim "https" with them.
std::optional<server::Response> redirect_to_https(const server::Request& request);

// The check in front of every route that changes state or streams (every POST and WebSocket):
// a request from another site's page, which names an Origin other than the scheme, host and port
// the request itself addressed (its Host or :authority, or what a proxy on this machine
// forwarded) or says "Sec-Fetch-Site: cross-site", is answered 403 before its body or handler is
// touched. Requests that name neither (tools, scripts) pass.
std::optional<server::Response> refuse_cross_site(const server::Request& request);

// One application instance with a ServerContext of its own.
std::shared_ptr<server::App> build_app(const args::Args& args, const std::shared_ptr<AppState>& state);

}  // namespace tavrolune_websrv::app

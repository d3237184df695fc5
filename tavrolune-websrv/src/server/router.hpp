#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-websrv/src/server/http.hpp"

// Routing of requests to handlers, and the application a connection serves: its layers and its
// route table. Nothing here knows any route of the program; the program fills the table.
namespace tavrolune_websrv::server {

// A path pattern: literal text with captures. "{name}" matches one non-empty segment (no '/'),
// "{name:.*}" matches the rest of the path, '/' included, possibly empty, and must come last.
class PathPattern {
public:
    // The pattern text is the program's own; a malformed one is a bug and aborts.
    explicit PathPattern(std::string_view pattern);

    // The captures, raw, when the whole path matches; nothing otherwise.
    std::optional<std::vector<std::pair<std::string, std::string>>> match(std::string_view path) const;
    const std::string& text() const noexcept { return text_; }

private:
    struct Piece {
        enum class Kind : std::uint8_t { Literal, Segment, Rest } kind;
        std::string text;  // the literal, or the capture's name
    };
    bool match_from(std::size_t piece, std::string_view rest,
                    std::vector<std::pair<std::string, std::string>>& captures) const;

    std::string text_;
    std::vector<Piece> pieces_;
};

// What a route does with a request body. The connection applies the rule after routing and
// before the handler runs, so a refused body is never read.
struct BodyRule {
    // The most body bytes the handler takes; 0: the handler takes no body (what comes is read
    // and dropped, up to a bound, and a larger body closes the connection after the answer).
    std::size_t limit = 0;
    // The answer for the request's body over the limit: `declared` is the announced length when
    // that was already too large, nothing when the body outgrew the limit while it arrived.
    std::function<Response(const Request& request, std::optional<std::uint64_t> declared)> too_large;
};

// Looks at a routed request's head (its params filled) before any body is read: an answer
// refuses it, and neither its body nor its handler is touched.
using Admit = std::function<std::optional<Response>(const Request&)>;

struct Route {
    std::string method;  // "GET", "POST"; a WebSocket entry takes GET only and answers 405 else
    bool websocket = false;
    PathPattern pattern;
    std::string name;  // names the handler in logs and tests
    Handler handler;
    BodyRule body;
    Admit admit;
};

// Routes in registration order; the first entry that takes a request wins.
class Router {
public:
    Route& get(std::string_view pattern, std::string name, Handler handler);
    Route& post(std::string_view pattern, std::string name, Handler handler);
    // An entry that matches on the path alone: GET reaches its handler, other methods get 405.
    Route& websocket(std::string_view pattern, std::string name, Handler handler);

    struct Match {
        const Route* route = nullptr;  // null: answer `status` with an empty body
        int status = 404;
        std::vector<std::pair<std::string, std::string>> params;  // percent-decoded captures
    };
    // A plain entry takes a request whose path matches and whose method is its own; an entry
    // whose path matches under another method is skipped.
    Match match(std::string_view method, std::string_view path) const;

    const std::vector<Route>& routes() const noexcept { return routes_; }

private:
    std::vector<Route> routes_;
};

// Sees every request on its head, before routing and before the body is read: answers it, or
// passes it on (nothing).
using Layer = std::function<std::optional<Response>(const Request&)>;

// One application instance: layers around a router. Built once per worker and listener; used
// only on that worker's thread, so it needs no lock of its own.
class App {
public:
    // Layers run in the order added: the first added is the outermost.
    void add_layer(Layer layer) { layers_.push_back(std::move(layer)); }
    Router& router() noexcept { return router_; }
    const Router& router() const noexcept { return router_; }

    // What serves the request: an answer of a layer or of the router (404, 405), or a route, in
    // which case the request's params are filled.
    struct Dispatch {
        std::optional<Response> answer;
        const Route* route = nullptr;
    };
    Dispatch dispatch(Request& request) const;

private:
    std::vector<Layer> layers_;
    Router router_;
};

// Which listener an application is built for.
struct ListenerInfo {
    std::size_t index = 0;  // binding order
    std::string address;    // as given: "[::]:443"
    bool tls = false;
};

// Builds one application for a worker and listener; called on the worker's thread when it starts.
using AppFactory = std::function<std::shared_ptr<App>(const ListenerInfo& listener, std::size_t worker)>;

}  // namespace tavrolune_websrv::server

/*
 * Builds the recorder's web application from a fixed route table and a registry of handler
 * factories looked up by name. build_app walks route_table(), picks each row's system or process
 * handler name by args.system, finds its factory in handlers() under the row's body shape, and
 * registers the result with the router under the row's kind. Every factory receives one HandlerEnv
 * that carries the shared AppState and a ServerContext made once per build, so all routes of an
 * instance see the same state. Every request goes through redirect_to_https, and each route also
 * gets admission checks. Those checks judge the addressed scheme and host, and they honour
 * forwarding headers only when the peer is on loopback.
 */
#include "tavrolune-websrv/src/app.hpp"

#include <cctype>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/control_routes.hpp"
#include "tavrolune-websrv/src/log_target.hpp"
#include "tavrolune-websrv/src/pages.hpp"
#include "tavrolune-websrv/src/recorder_control.hpp"
#include "tavrolune-websrv/src/recordings.hpp"
#include "tavrolune-websrv/src/replay_control.hpp"
#include "tavrolune-websrv/src/server/document_root.hpp"
#include "tavrolune-websrv/src/service_config.hpp"
#include "tavrolune-websrv/src/services.hpp"
#include "tavrolune-websrv/src/storage.hpp"
#include "tavrolune-websrv/src/topics.hpp"
#include "tavrolune-websrv/src/upload.hpp"

namespace tavrolune_websrv::app {

namespace {

using Kind = RouteRow::Kind;

// The handlers that take their path parameters as such (the others read the request's match).
bool takes_path_parameters(std::string_view handler) {
    // build_app gives these two names admit_path_parameters in place of the extractor's admit
    // check, so their path values are checked for UTF-8 before the handler runs.
    return handler == "serve_service_page" || handler == "service_details_from_file";
}

// The sizes are compared first so that std::equal, which is given only b's start, never reads past
// b. The unsigned char casts keep std::tolower defined for bytes above 127.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Only spaces and tabs are removed, the whitespace allowed around header values; " \thttps "
// becomes "https".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A parameter of the first element of a Forwarded header (RFC 7239): proto=https;host=x.
std::optional<std::string> forwarded_param(std::string_view header, std::string_view name) {
    std::string_view first = header.substr(0, header.find(','));
    while (!first.empty()) {
        const auto semicolon = first.find(';');
        const std::string_view pair = trim(first.substr(0, semicolon));
        // When no semicolon is left, the last pair is taken and first becomes empty, which ends
        // the loop.
        first = semicolon == std::string_view::npos ? std::string_view{} : first.substr(semicolon + 1);
        const auto eq = pair.find('=');
        // Pairs with no '=' or with another name are skipped. The name is matched without regard
        // to case, but the value is returned as written.
        if (eq == std::string_view::npos || !equal_nocase(trim(pair.substr(0, eq)), name)) continue;
        std::string_view value = trim(pair.substr(eq + 1));
        // A quoted value loses its surrounding quotes, so host="box:8080" gives box:8080.
        // Backslash escapes inside the quotes are left as they are.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

// A host without its port suffix: "name:80" -> "name", "[::1]:443" -> "[::1]".
std::string_view without_port(std::string_view host) {
    // For a bracketed IPv6 host, everything through ']' is kept and whatever follows is dropped. A
    // '[' with no matching ']' leaves the host unchanged.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return host;
    const std::string_view port = host.substr(colon + 1);
    // A suffix is removed only when all of it is digits, so "name:http" stays whole. An empty
    // suffix passes all_of, so "name:" becomes "name".
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return host;
    return host.substr(0, colon);
}

// The scheme and host (with its port, when it names one) that a request addressed: the scheme
// of its connection and its Host field (HTTP/2's :authority becomes that field), or what a proxy
// on this machine says they were.
struct Addressed {
    std::string scheme;
    std::string host;
};

Addressed addressed(const server::Request& request) {
    const server::ConnectionInfo& connection = *request.connection;
    // The Forwarded and X-Forwarded-* headers are believed only from a loopback peer. From any
    // other peer, the scheme comes from the connection's TLS and the host from the Host field.
    const bool trusted = connection.peer_is_loopback();
    const auto forwarded = trusted ? request.headers.get("forwarded") : std::nullopt;

    Addressed out{connection.tls ? "https" : "http", {}};
    // Forwarded takes precedence over X-Forwarded-*. Scheme and host are chosen separately, so a
    // Forwarded header without a host falls through to X-Forwarded-Host.
    if (auto proto = forwarded ? forwarded_param(*forwarded, "proto") : std::nullopt) {
        out.scheme = *proto;
    } else if (auto x_proto = trusted ? request.headers.get("x-forwarded-proto") : std::nullopt) {
        // The whole X-Forwarded-Proto value is used after trimming. A comma-separated list is not
        // split.
        out.scheme = trim(*x_proto);
    }
    if (auto h = forwarded ? forwarded_param(*forwarded, "host") : std::nullopt) {
        out.host = *h;
    } else if (auto x_host = trusted ? request.headers.get("x-forwarded-host") : std::nullopt) {
        out.host = trim(*x_host);
    } else if (auto plain_host = request.headers.get("host")) {
        out.host = trim(*plain_host);
    } else {
        // An HTTP/1.0 request may name no host: the address it reached stands in.
        const bool v6 = connection.local_address.find(':') != std::string::npos;
        out.host = (v6 ? "[" + connection.local_address + "]" : connection.local_address) + ":" +
                   std::to_string(connection.local_port);
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "scheme://host:port" in one form for an origin's parts: lower case, the scheme's default port
// written out. Nothing for a host that no origin can have (empty, a path, user or bad port in it).
std::optional<std::string> origin_text(std::string_view scheme, std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        // After the closing bracket only ":port" or nothing may follow. "[::1]x" names no origin.
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        // "host:" has an empty port and is rejected, unlike in without_port.
        if (port.empty()) return std::nullopt;
    }
    const bool v6 = name.starts_with('[');
    // '@' rules out user information, and '/', '?' and '#' rule out a path or query. Brackets are
    // allowed only in the bracketed IPv6 form.
    if (name.empty() || (!v6 && name.find_first_of("/?#@ \t[]") != std::string_view::npos))
        return std::nullopt;
    // A scheme other than http or https has no default port, so it gets 0 unless a port is
    // written.
    unsigned number = equal_nocase(scheme, "https") ? 443 : equal_nocase(scheme, "http") ? 80 : 0;
    if (!port.empty()) {
        // The length check runs before stoul, so a long run of digits is rejected here and never
        // overflows. "00080" is still accepted and gives the same text as "80".
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        number = static_cast<unsigned>(std::stoul(std::string(port)));
        if (number == 0 || number > 65535) return std::nullopt;
    }
    return lower(scheme) + "://" + lower(name) + ":" + std::to_string(number);
}

}  // namespace

// Each row holds the method kind, the path pattern, the handler name used with --system, the name
// used otherwise, and the body shape. Names missing from handlers() still get a route, one that
// answers 501.
const std::vector<RouteRow>& route_table() {
    using BK = BodyShape::Kind;
    const BodyShape json{BK::AnyJson, {}, {}};
    // A record's fields are listed in the order the record handlers read them with field(v, i).
    // For DeleteParams, index 0 is file and index 1 is directory.
    static const std::vector<RouteRow> table = {
        {Kind::Get, "/", "serve_index", "serve_index", {}},
        {Kind::Get, "/settings", "serve_settings", "serve_settings", {}},
        {Kind::Get, "/check-storage", "check_storage", "check_storage", {}},
        {Kind::Post, "/start", "start_recorder_service", "start_recorder_process", {}},
        {Kind::Post, "/stop", "stop_recorder_service", "stop_recorder_process", {}},
        {Kind::Post,
         "/delete",
         "delete_recording",
         "delete_recording",
         {BK::Record,
          "DeleteParams",
          {{"file"}, {"directory"}, {"url", true}, {"jwt", true}, {"topic", true}}}},
        {Kind::Post,
         "/replay",
         "start_replay",
         "start_replay",
         {BK::Record, "PlaybackParams", {{"directory"}, {"file"}}}},
        {Kind::Post, "/replay-end", "end_replay", "end_replay", {}},
        {Kind::Get, "/replay-status", "replay_status_service", "replay_status_process", {}},
        {Kind::Post, "/live-run", "live_run", "live_run", {BK::Record, "IsolateParams", {{"target"}}}},
        {Kind::Get, "/download/{file:.*}", "download_recording", "download_recording", {}},
        {Kind::Get, "/get-upload-credentials", "get_upload_credentials", "get_upload_credentials", {}},
        {Kind::Get, "/recorder-status", "recorder_status_service", "recorder_status_process", {}},
        {Kind::Get, "/current-recording", "current_recording", "current_recording", {}},
        {Kind::WebSocket, "/ws/dropped", "dropped_frames_ws", "dropped_frames_ws", {}},
        {Kind::WebSocket, "/rt/detect/mask", "detect_mask_ws", "detect_mask_ws", {}},
        {Kind::WebSocket, "/rt/{tail:.*}", "rt_topic_ws", "rt_topic_ws", {}},
        {Kind::Post, "/config/service/status", "service_status", "service_status", json},
        {Kind::Post,
         "/config/services/update",
         "update_service",
         "update_service",
         {BK::Record, "ServiceAction", {{"service"}, {"action"}}}},
        {Kind::WebSocket, "/mcap/", "mcap_ws", "mcap_ws", {}},
        {Kind::Get, "/config/{service}", "serve_service_page", "serve_service_page", {}},
        {Kind::Get,
         "/config/{service}/details",
         "service_details_from_file",
         "service_details_from_args",
         {}},
        {Kind::Post, "/config/{service}", "save_service_config", "save_service_config", json},
        {Kind::Get, "/{file:.*}", "serve_static_file", "serve_static_file", {}},
    };
    return table;
}

namespace {

using server::Request;
using server::Response;
using PlainHandlers = decltype(Handlers::plain);
using RecordHandlers = decltype(Handlers::record);
using JsonHandlers = decltype(Handlers::any_json);

// Handlers that answer from the instance's context and the request.
PlainHandlers::mapped_type with_context(Response (*handler)(const ServerContext&, const Request&)) {
    // The factory copies the context's shared_ptr into the handler, which keeps the context alive
    // for as long as the route holds the handler.
    return [handler](const HandlerEnv& env) {
        return server::sync([handler, c = env.context](Request& r) { return handler(*c, r); });
    };
}

// The WebSocket handlers, which keep the context for their sessions.
PlainHandlers::mapped_type with_shared_context(Response (*handler)(const Request&,
                                                                   const std::shared_ptr<ServerContext>&)) {
    return [handler](const HandlerEnv& env) {
        return server::sync([handler, c = env.context](Request& r) { return handler(r, c); });
    };
}

// The control routes: a reply from the process-wide state, the instance's options and the
// request.
using ControlHandler = std::function<Reply(AppState&, const args::Args&, Request&)>;
PlainHandlers::mapped_type control(ControlHandler handler) {
    return [handler = std::move(handler)](const HandlerEnv& env) {
        // Control handlers are built with server::waiting, while the page handlers use
        // server::sync. The reply is turned into a Response by control_routes::response_of.
        return server::waiting([handler, s = env.state, c = env.context](Request& r) {
            return control_routes::response_of(handler(*s, c->args, r));
        });
    };
}

// The same for the routes whose body is a record of texts.
using RecordHandler = std::function<Reply(AppState&, const args::Args&, const server::RecordValues&)>;
RecordHandlers::mapped_type record(RecordHandler handler) {
    return [handler = std::move(handler)](const HandlerEnv& env) {
        return std::function<Response(Request&, server::RecordValues)>(
            [handler, s = env.state, c = env.context](Request&, const server::RecordValues& values) {
                return control_routes::response_of(handler(*s, c->args, values));
            });
    };
}

using JsonHandler = std::function<Reply(AppState&, const Request&, const nlohmann::json&)>;
JsonHandlers::mapped_type any_json(JsonHandler handler) {
    return [handler = std::move(handler)](const HandlerEnv& env) {
        return std::function<Response(Request&, nlohmann::json)>(
            [handler, s = env.state](Request& r, const nlohmann::json& body) {
                return control_routes::response_of(handler(*s, r, body));
            });
    };
}

// A record's field, which the extractor has checked to be there unless it is optional.
std::string field(const server::RecordValues& values, std::size_t i) { return values.at(i).value_or(""); }

// The pages, the WebSockets and the file answers.
PlainHandlers page_handlers() {
    return {
        {"serve_index", with_context(pages::serve_index)},
        {"serve_settings", with_context(pages::serve_settings)},
        {"serve_static_file", with_context(pages::serve_static_file)},
        {"dropped_frames_ws", with_shared_context(topics::dropped_frames_ws)},
        {"detect_mask_ws", with_shared_context(topics::detect_mask_ws)},
        {"rt_topic_ws", with_shared_context(topics::rt_topic_ws)},
        {"serve_service_page", with_context(control_routes::serve_service_page)},
        {"download_recording",
         [](const HandlerEnv& env) {
             // download_recording gets the raw Handler form with a Responder. It answers through
             // respond instead of returning a Response.
             return server::Handler([s = env.state, c = env.context](Request& r, server::Responder respond) {
                 control_routes::download_recording(s, c, r, std::move(respond));
             });
         }},
        {"mcap_ws",
         [](const HandlerEnv& env) {
             return server::sync(
                 [s = env.state, c = env.context](Request& r) { return control_routes::mcap_ws(r, s, c); });
         }},
    };
}

// The control routes without a body.
PlainHandlers control_handlers() {
    return {
        {"check_storage", control([](AppState& s, const args::Args& a, Request&) {
             return check_storage(a, s.control.root);
         })},
        {"start_recorder_service",
         control([](AppState& s, const args::Args&, Request&) { return start_recorder_service(s.control); })},
        {"stop_recorder_service",
         control([](AppState& s, const args::Args&, Request&) { return stop_recorder_service(s.control); })},
        {"recorder_status_service", control([](AppState& s, const args::Args&, Request&) {
             return recorder_status_service(s.control);
         })},
        {"start_recorder_process", control([](AppState& s, const args::Args& a, Request&) {
             return start_recorder_process(s.control, a);
         })},
        {"stop_recorder_process",
         control([](AppState& s, const args::Args&, Request&) { return stop_recorder_process(s.control); })},
        {"recorder_status_process", control([](AppState& s, const args::Args&, Request&) {
             return recorder_status_process(s.control);
         })},
        {"current_recording",
         control([](AppState& s, const args::Args&, Request&) { return current_recording(s.control); })},
        {"end_replay",
         control([](AppState& s, const args::Args&, Request&) { return end_replay(s.control); })},
        {"replay_status_service",
         control([](AppState& s, const args::Args&, Request&) { return replay_status_service(s.control); })},
        {"replay_status_process",
         control([](AppState& s, const args::Args&, Request&) { return replay_status_process(s.control); })},
        {"get_upload_credentials", control([](AppState& s, const args::Args&, Request&) {
             return get_upload_credentials(s.control.root);
         })},
        {"service_details_from_file", control([](AppState& s, const args::Args&, Request& r) {
             // The service name comes from the {service} segment of /config/{service}/details. The
             // process-mode counterpart ignores the path and answers from the options.
             return service_details_from_file(s.control, r.param("service"));
         })},
        {"service_details_from_args",
         control([](AppState&, const args::Args& a, Request&) { return service_details_from_args(a); })},
    };
}

RecordHandlers record_handlers() {
    return {
        {"delete_recording", record([](AppState& s, const args::Args& a, const server::RecordValues& v) {
             // Only file and directory reach the handler. The optional url, jwt and topic fields
             // of DeleteParams are read by the extractor but passed to nothing.
             return delete_recording(s.control, a, field(v, 0), field(v, 1));
         })},
        {"start_replay", record([](AppState& s, const args::Args& a, const server::RecordValues& v) {
             return start_replay(s.control, a, field(v, 0), field(v, 1));
         })},
        {"live_run", record([](AppState& s, const args::Args&, const server::RecordValues& v) {
             return live_run(s.control, field(v, 0));
         })},
        {"update_service", record([](AppState& s, const args::Args&, const server::RecordValues& v) {
             return update_service(s.control, field(v, 0), field(v, 1));
         })},
    };
}

JsonHandlers json_handlers() {
    return {
        {"service_status", any_json([](AppState& s, const Request& r, const nlohmann::json& body) {
             // The callback lets service_status check, while it waits, whether the client has gone
             // away.
             return service_status(s.control, body, [&r] { return r.abandoned(); });
         })},
        {"save_service_config", any_json([](AppState& s, const Request&, const nlohmann::json& body) {
             return save_service_config(s.control, body);
         })},
    };
}

}  // namespace

const Handlers& handlers() {
    // The table is built once, on the first call, under C++'s thread-safe static initialisation.
    // All later calls return the same object.
    static const Handlers table = [] {
        Handlers made{page_handlers(), record_handlers(), json_handlers()};
        // If a name were in both maps, merge would keep the page handler and leave the control one
        // behind in the temporary. The names are distinct here, so every control handler is moved
        // in.
        made.plain.merge(control_handlers());
        return made;
    }();
    return table;
}

std::optional<server::Response> admit_path_parameters(const server::Request& request) {
    // The first parameter that is not valid UTF-8 ends the check with a 404 that names it. The
    // path is logged with control characters escaped.
    for (const auto& [name, value] : request.params) {
        if (tavrolune::is_valid_utf8(value)) continue;
        tavrolune::log::debug(kLogTarget, "Failed during Path extractor deserialization. Request path: {}",
                              tavrolune::escape_controls(request.path));
        return server::Response::with_type(404, "text/plain; charset=utf-8",
                                           "path parameter `" + name + "` is not valid UTF-8");
    }
    return std::nullopt;
}

std::optional<server::Response> redirect_to_https(const server::Request& request) {
    // Behind a loopback proxy that reports proto=https, no redirect is made even though the
    // connection itself is plain.
    const Addressed to = addressed(request);
    if (equal_nocase(to.scheme, "https")) return std::nullopt;
    // 307 tells the client to repeat the same method and body at the new location.
    server::Response redirect(307);
    redirect.headers.set("location", "https://" + std::string(without_port(to.host)) + request.path);
    return redirect;
}

std::optional<server::Response> refuse_cross_site(const server::Request& request) {
    const auto site = request.headers.get("sec-fetch-site");
    const auto origin = request.headers.get("origin");
    // Only a Sec-Fetch-Site of "cross-site" counts here, matched without regard to case.
    // "same-site", "same-origin" and "none" do not.
    const bool cross_site = site && equal_nocase(trim(*site), "cross-site");
    // A request with neither header, as from command-line tools, is let through untouched.
    if (!cross_site && !origin) return std::nullopt;
    const Addressed to = addressed(request);
    const auto own = origin_text(to.scheme, to.host);
    std::optional<std::string> theirs;
    if (origin) {
        const std::string_view text = trim(*origin);
        // An Origin with no "://", such as "null", leaves theirs empty, and the request is
        // refused.
        if (const auto separator = text.find("://"); separator != std::string_view::npos)
            theirs = origin_text(text.substr(0, separator), text.substr(separator + 3));
    }
    if (!cross_site && own && theirs == own) return std::nullopt;
    tavrolune::log::debug(
        kLogTarget, "Refused {} {} from another site: origin {}, sec-fetch-site {}, own {}",
        tavrolune::escape_controls(request.method), tavrolune::escape_controls(request.path),
        tavrolune::escape_controls(origin.value_or("none")),
        tavrolune::escape_controls(site.value_or("none")), tavrolune::escape_controls(own.value_or(to.host)));
    return server::Response::with_type(403, "text/plain; charset=utf-8",
                                       "Refused: the request comes from another site's page");
}

std::shared_ptr<server::App> build_app(const args::Args& args, const std::shared_ptr<AppState>& state) {
    // Each build gets its own context, holding a copy of the options, a new dropped-frames feed,
    // the state's live handle and a document root at args.docroot.
    auto context = std::make_shared<ServerContext>();
    context->args = args;
    context->dropped_feed = topics::make_dropped_feed();
    context->live = state->live;
    context->files = std::make_shared<server::DocumentRoot>(args.docroot);
    const HandlerEnv env{state, context};

    auto app = std::make_shared<server::App>();
    // The redirect is installed as an app-wide layer before any route is added. Every request that
    // is not addressed as https gets a 307.
    app->add_layer(redirect_to_https);
    server::Router& router = app->router();
    for (const RouteRow& row : route_table()) {
        // For example, /start calls start_recorder_service with --system and
        // start_recorder_process otherwise.
        const std::string_view name = args.system ? row.system_handler : row.process_handler;
        // The fallback answer takes a copy of name, which points into the static route table, so
        // it stays valid.
        auto not_built = [name] {
            return server::Response::with_type(501, "text/plain; charset=utf-8",
                                               std::string(name) + " is not part of this build");
        };
        server::RouteSpec spec;
        switch (row.body.kind) {
            case BodyShape::Kind::None:
                // Both calls to handlers() return the same static table, so comparing the iterator
                // against end() is valid.
                if (const auto found = handlers().plain.find(name); found != handlers().plain.end()) {
                    spec.handler = found->second(env);
                } else {
                    spec.handler = server::sync([not_built](server::Request&) { return not_built(); });
                }
                break;
            case BodyShape::Kind::Record: {
                std::function<server::Response(server::Request&, server::RecordValues)> handler =
                    [not_built](server::Request&, const server::RecordValues&) { return not_built(); };
                if (const auto found = handlers().record.find(name); found != handlers().record.end())
                    handler = found->second(env);
                // The routes with a body are all control routes, which wait on commands and files.
                spec = server::json_record_route(std::string(row.body.record), row.body.fields,
                                                 std::move(handler), {server::kJsonLimit, true});
                break;
            }
            case BodyShape::Kind::AnyJson: {
                std::function<server::Response(server::Request&, nlohmann::json)> handler =
                    [not_built](server::Request&, const nlohmann::json&) { return not_built(); };
                if (const auto found = handlers().any_json.find(name); found != handlers().any_json.end())
                    handler = found->second(env);
                // service_status has its own body limit, while every other JSON route uses
                // kJsonLimit.
                const std::size_t limit = name == "service_status" ? kStatusBodyLimit : server::kJsonLimit;
                spec = server::json_value_route(std::move(handler), {limit, true});
                break;
            }
        }
        // A copy is made because the router keeps the name, while name is only a view into the
        // row.
        std::string route_name(name);
        server::Route& route =
            row.kind == Kind::Get ? router.get(row.pattern, std::move(route_name), std::move(spec.handler))
            : row.kind == Kind::Post
                ? router.post(row.pattern, std::move(route_name), std::move(spec.handler))
                : router.websocket(row.pattern, std::move(route_name), std::move(spec.handler));
        route.body = std::move(spec.body);
        // The routes that take path parameters are bodiless GET routes, so this replaces an admit
        // check that is otherwise left empty.
        server::Admit admit = takes_path_parameters(name) ? admit_path_parameters : std::move(spec.admit);
        // GET routes get no cross-site check, and their admit may be empty.
        if (row.kind == Kind::Get) {
            route.admit = std::move(admit);
        } else if (!admit) {
            // A POST or WebSocket route without its own check still refuses other sites' pages.
            route.admit = refuse_cross_site;
        } else {
            // What changes state or streams is for the device's own page (and tools that name no
            // origin): another site's page is refused before anything else is looked at.
            route.admit = [admit = std::move(admit)](const server::Request& request) {
                if (auto refused = refuse_cross_site(request)) return refused;
                return admit(request);
            };
        }
    }
    return app;
}

}  // namespace tavrolune_websrv::app

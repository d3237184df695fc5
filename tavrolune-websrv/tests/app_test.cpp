// The application: the route table in both variants, the redirect layer, the static pages and
// the JSON bodies, through the real application (and its real server where lengths matter).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/src/program.hpp"
#include "tavrolune-websrv/tests/harness.hpp"

namespace tavrolune_websrv::testing {
namespace {

using server::Request;
using server::Response;
using tavrolune_testing::TempDir;
using ::testing::HasSubstr;

// The peer defaults to loopback, the one kind of peer whose forwarding headers the redirect and
// cross-site cases honour.
std::shared_ptr<const server::ConnectionInfo> connection(bool tls, std::string peer = "127.0.0.1") {
    auto info = std::make_shared<server::ConnectionInfo>();
    info->tls = tls;
    info->peer_address = std::move(peer);
    info->local_address = "127.0.0.1";
    return info;
}

Request request(std::string method, std::string target, bool tls = true,
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::string peer = "127.0.0.1") {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return void and cannot stand in a
    // function returning a Request. Headers are added in the order given.
    EXPECT_TRUE(server::split_target(r.target, r.path, r.query));
    for (auto& [k, v] : headers) r.headers.add(k, v);
    r.connection = connection(tls, std::move(peer));
    return r;
}

// Runs the request through the application as a connection would, for a body already read.
Response serve(const server::App& app, Request r) {
    // dispatch answers alone for unmatched paths and methods and for undecodable parameters.
    // Otherwise admission runs first, and the handler runs only if admission lets the request in.
    auto dispatch = app.dispatch(r);
    if (dispatch.answer) return std::move(*dispatch.answer);
    if (dispatch.route->admit)
        if (auto refused = dispatch.route->admit(r)) return std::move(*refused);
    std::optional<Response> out;
    // out is set only if the handler answers before returning. A handler that answered later would
    // leave it empty, failing the check below and giving status 0.
    dispatch.route->handler(r, server::Responder([&](Response answer) { out = std::move(answer); }));
    EXPECT_TRUE(out);
    return out ? std::move(*out) : Response(0);
}

// The default docroot does not exist, so static pages find no file unless a test passes a root.
args::Args options(bool system, std::string docroot = "/nonexistent") {
    args::Args a;
    a.system = system;
    a.docroot = std::move(docroot);
    return a;
}

TEST(RouteTable, EachMethodAndPathReachesItsHandlerInBothVariants) {
    struct Case {
        const char* method;
        const char* path;
        const char* system;  // handler name, or a status for a request no entry takes
        const char* process;
    };
    // Among the expectations: GET /start is only a static file, /rt/detect/mask/ with its slash
    // goes to the generic rt handler, and /rt and /mcap without a slash fall to static files.
    const Case cases[] = {
        {"GET", "/", "serve_index", "serve_index"},
        {"GET", "/settings", "serve_settings", "serve_settings"},
        {"POST", "/settings", "404", "404"},
        {"GET", "/check-storage", "check_storage", "check_storage"},
        {"POST", "/start", "start_recorder_service", "start_recorder_process"},
        {"GET", "/start", "serve_static_file", "serve_static_file"},
        {"POST", "/stop", "stop_recorder_service", "stop_recorder_process"},
        {"POST", "/delete", "delete_recording", "delete_recording"},
        {"POST", "/replay", "start_replay", "start_replay"},
        {"POST", "/replay-end", "end_replay", "end_replay"},
        {"GET", "/replay-status", "replay_status_service", "replay_status_process"},
        {"POST", "/live-run", "live_run", "live_run"},
        {"GET", "/download/a/b.mcap", "download_recording", "download_recording"},
        {"GET", "/download/", "download_recording", "download_recording"},
        {"GET", "/get-upload-credentials", "get_upload_credentials", "get_upload_credentials"},
        {"GET", "/recorder-status", "recorder_status_service", "recorder_status_process"},
        {"GET", "/current-recording", "current_recording", "current_recording"},
        {"GET", "/ws/dropped", "dropped_frames_ws", "dropped_frames_ws"},
        {"PUT", "/ws/dropped", "405", "405"},
        {"POST", "/rt/camera/h264", "405", "405"},
        {"GET", "/rt/detect/mask", "detect_mask_ws", "detect_mask_ws"},
        {"GET", "/rt/detect/mask/", "rt_topic_ws", "rt_topic_ws"},
        {"GET", "/rt/camera/h264", "rt_topic_ws", "rt_topic_ws"},
        {"GET", "/rt/", "rt_topic_ws", "rt_topic_ws"},
        {"GET", "/rt", "serve_static_file", "serve_static_file"},
        {"POST", "/config/service/status", "service_status", "service_status"},
        {"POST", "/config/services/update", "update_service", "update_service"},
        {"GET", "/mcap/", "mcap_ws", "mcap_ws"},
        {"GET", "/mcap", "serve_static_file", "serve_static_file"},
        {"GET", "/config/camera", "serve_service_page", "serve_service_page"},
        {"GET", "/config/recorder/details", "service_details_from_file", "service_details_from_args"},
        {"GET", "/config/recorder/", "serve_static_file", "serve_static_file"},
        {"POST", "/config/model", "save_service_config", "save_service_config"},
        {"POST", "/config/a/b", "404", "404"},
        {"GET", "/js/app.js", "serve_static_file", "serve_static_file"},
        {"DELETE", "/", "404", "404"},
        {"HEAD", "/", "404", "404"},
        {"POST", "/nothing", "404", "404"},
    };
    // Both variants share one state, so the two columns differ by the system flag alone.
    auto state = std::make_shared<AppState>();
    const auto system_app = app::build_app(options(true), state);
    const auto process_app = app::build_app(options(false), state);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Each app is paired with its own column of the case.
        for (const auto& [app, expected] :
             {std::pair{system_app, c.system}, std::pair{process_app, c.process}}) {
            // The router is asked directly, without dispatch, so a miss shows as a null route
            // carrying a status.
            const auto found = app->router().match(c.method, c.path);
            if (found.route != nullptr) {
                EXPECT_EQ(found.route->name, expected);
            } else {
                EXPECT_EQ(std::to_string(found.status), expected);
            }
        }
    }
    // The row count is pinned: adding or removing a route fails here until the number follows.
    EXPECT_EQ(app::route_table().size(), 24u);
}

TEST(RouteTable, UnmatchedAnswersHaveEmptyBodiesAndCapturesAreDecoded) {
    const auto app = app::build_app(options(false), std::make_shared<AppState>());
    for (const auto& [method, path, status] :
         {std::tuple{"POST", "/settings", 404}, std::tuple{"PUT", "/ws/dropped", 405},
          std::tuple{"DELETE", "/", 404}}) {
        // Dispatch answers these itself, with the status and an empty body.
        Response r = serve(*app, request(method, path));
        EXPECT_EQ(r.status, status) << path;
        EXPECT_EQ(r.body, "") << path;
    }
    // %20 decodes to a space and %2F to a slash inside the capture, so a%20b%2Fc.mcap gives a
    // b/c.mcap.
    Request r = request("GET", "/download/a%20b%2Fc.mcap");
    ASSERT_FALSE(app->dispatch(r).answer);
    EXPECT_EQ(r.param("file"), "a b/c.mcap");
    // A path parameter that is not text once decoded is refused before its handler.
    tavrolune::log::Capture capture;
    // %FF decodes to the single byte 0xFF, which is never valid UTF-8, so the capture is not text
    // and the answer is 404.
    Response refused = serve(*app, request("GET", "/config/%FF"));
    EXPECT_EQ(refused.status, 404);
    // The debug note quotes the raw, undecoded request path.
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Debug,
                                 "Failed during Path extractor deserialization. Request path: /config/%FF"));
}

TEST(Redirect, PlainRequestsGoToHttpsAndOnlyLoopbackMayForward) {
    struct Case {
        const char* name;
        bool tls;
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> location;  // nothing: passed on
    };
    // Forwarding headers count only from a loopback peer, v4-mapped or not. Forwarded's proto=http
    // wins over X-Forwarded-Proto, and a loopback proxy can send even a TLS request to https.
    const Case cases[] = {
        {"host with port, query dropped",
         false,
         "10.0.0.7",
         {{"Host", "device:80"}},
         "https://device/settings"},
        {"host without port", false, "10.0.0.7", {{"Host", "device"}}, "https://device/settings"},
        {"IPv6 host", false, "::1", {{"Host", "[fe80::1]:8080"}}, "https://[fe80::1]/settings"},
        {"TLS passes", true, "10.0.0.7", {{"Host", "device"}}, std::nullopt},
        {"x-forwarded-proto from loopback",
         false,
         "127.0.0.1",
         {{"X-Forwarded-Proto", "https"}},
         std::nullopt},
        {"x-forwarded-proto from a v4-mapped loopback",
         false,
         "::ffff:127.0.0.1",
         {{"x-forwarded-proto", "https"}},
         std::nullopt},
        {"x-forwarded-proto from elsewhere",
         false,
         "10.0.0.7",
         {{"Host", "device"}, {"X-Forwarded-Proto", "https"}},
         "https://device/settings"},
        {"forwarded proto from loopback",
         false,
         "::1",
         {{"Forwarded", "for=10.0.0.9;proto=https;host=a"}},
         std::nullopt},
        {"forwarded proto http wins over x-forwarded-proto",
         false,
         "127.0.0.1",
         {{"Forwarded", "proto=http;host=\"outside:8080\""},
          {"X-Forwarded-Proto", "https"},
          {"Host", "inside"}},
         "https://outside/settings"},
        {"x-forwarded-host from loopback",
         false,
         "127.0.0.1",
         {{"X-Forwarded-Host", "proxy.example:81"}, {"Host", "inside"}},
         "https://proxy.example/settings"},
        {"x-forwarded-host from elsewhere",
         false,
         "10.0.0.7",
         {{"X-Forwarded-Host", "evil.example"}, {"Host", "device"}},
         "https://device/settings"},
        {"TLS told it is plain by a loopback proxy",
         true,
         "127.0.0.1",
         {{"X-Forwarded-Proto", "http"}, {"Host", "h"}},
         "https://h/settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case asks for /settings?x=1, so each expected location also shows the query
        // dropped and any port removed from the host.
        auto answer = app::redirect_to_https(request("GET", "/settings?x=1", c.tls, c.headers, c.peer));
        // A case with no location expects the request to be passed on with no answer at all.
        ASSERT_EQ(answer.has_value(), c.location.has_value());
        if (!answer) continue;
        // A 307 keeps the method and body when the browser follows it.
        EXPECT_EQ(answer->status, 307);
        EXPECT_EQ(answer->headers.get("location"), c.location);
        EXPECT_EQ(answer->body, "");
        EXPECT_FALSE(answer->headers.get("strict-transport-security"));
    }
}

TEST(CrossSite, AnotherSitesPageIsRefusedAndTheOwnOriginOrNoneServed) {
    struct Case {
        const char* name;
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        bool refused;
    };
    // An Origin matches only with scheme https, a host equal ignoring case, and an equal port with
    // 443 implied. Sec-Fetch-Site cross-site refuses whatever the Origin, and X-Forwarded-Host
    // names the host only from loopback.
    const Case cases[] = {
        {"a tool that names no origin", "10.0.0.7", {{"Host", "device"}}, false},
        {"the page through a forwarder on another port",
         "127.0.0.1",
         {{"Host", "127.0.0.1:8443"}, {"Origin", "https://127.0.0.1:8443"}},
         false},
        {"default port written or not, any case",
         "10.0.0.7",
         {{"Host", "Device:443"}, {"Origin", "https://dEVICE"}},
         false},
        {"IPv6 host", "::1", {{"Host", "[::1]:8443"}, {"Origin", "https://[::1]:8443"}}, false},
        {"same origin says so",
         "10.0.0.7",
         {{"Host", "device"}, {"Origin", "https://device"}, {"Sec-Fetch-Site", "same-origin"}},
         false},
        {"another site", "10.0.0.7", {{"Host", "device"}, {"Origin", "https://evil.example"}}, true},
        {"another loopback address",
         "127.0.0.1",
         {{"Host", "127.0.0.1:4443"}, {"Origin", "https://127.0.0.2:4443"}},
         true},
        {"another port", "10.0.0.7", {{"Host", "device"}, {"Origin", "https://device:8443"}}, true},
        {"another scheme", "10.0.0.7", {{"Host", "device"}, {"Origin", "http://device"}}, true},
        {"an opaque origin", "10.0.0.7", {{"Host", "device"}, {"Origin", "null"}}, true},
        {"an origin with a path", "10.0.0.7", {{"Host", "device"}, {"Origin", "https://device/x"}}, true},
        {"an origin with a user", "10.0.0.7", {{"Host", "device"}, {"Origin", "https://a@device"}}, true},
        {"cross-site without an origin",
         "10.0.0.7",
         {{"Host", "device"}, {"Sec-Fetch-Site", "cross-site"}},
         true},
        {"cross-site whatever the origin",
         "10.0.0.7",
         {{"Host", "device"}, {"Origin", "https://device"}, {"Sec-Fetch-Site", "Cross-Site"}},
         true},
        {"a proxy of the device names the host the page addressed",
         "127.0.0.1",
         {{"Host", "127.0.0.1:443"},
          {"X-Forwarded-Host", "proxy.example"},
          {"Origin", "https://proxy.example"}},
         false},
        {"forwarding headers from elsewhere count for nothing",
         "10.0.0.7",
         {{"Host", "device"}, {"X-Forwarded-Host", "evil.example"}, {"Origin", "https://evil.example"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each request is a TLS POST /stop, so only the origin rules decide.
        const auto answer = app::refuse_cross_site(request("POST", "/stop", true, c.headers, c.peer));
        ASSERT_EQ(answer.has_value(), c.refused);
        if (answer) {
            EXPECT_EQ(answer->status, 403);
        }
    }
}

TEST(CrossSite, EveryRouteThatChangesStateOrStreamsRefusesBeforeItsHandler) {
    using Kind = app::RouteRow::Kind;
    auto state = std::make_shared<AppState>();
    // Admission is expected to be the same in both variants.
    for (const bool system : {false, true}) {
        const auto app = app::build_app(options(system), state);
        for (const app::RouteRow& row : app::route_table()) {
            // A path of the row: each capture stands for one segment.
            std::string path(row.pattern);
            // "/rt/{tail:.*}" finds { at 4 and } at 12, so 12 - 4 + 1 = 9 characters are replaced,
            // giving "/rt/camera".
            for (std::size_t open = 0; (open = path.find('{')) != std::string::npos;)
                path.replace(open, path.find('}', open) - open + 1, "camera");
            SCOPED_TRACE(path + (system ? " (system)" : " (process)"));
            // Post rows are sent as POST and all others as GET, each with a foreign Origin.
            Request r = request(row.kind == Kind::Post ? "POST" : "GET", path, true,
                                {{"Host", "device"}, {"Origin", "https://evil.example"}});
            const auto dispatch = app->dispatch(r);
            // Dispatch must not answer on its own, or the admission under test would never be
            // asked.
            ASSERT_FALSE(dispatch.answer);
            ASSERT_EQ(dispatch.route->name, system ? row.system_handler : row.process_handler);
            // The admission is what the connection asks before the body and the handler.
            const auto refused = dispatch.route->admit ? dispatch.route->admit(r) : std::nullopt;
            // Every row whose kind is not Get must be refused with 403 by its admission; Get rows
            // must not be.
            EXPECT_EQ(refused && refused->status == 403, row.kind != Kind::Get);
        }
    }
}

TEST(StaticPages, FilesOfTheDocumentRootAndNothingOutsideIt) {
    TempDir root;
    root.write("index.html", "<h1>index</h1>");
    root.write("about.html", "about page");
    root.write("both", "the file named both");
    root.write("both.html", "both.html");
    std::filesystem::create_directories(root / "js");
    root.write("js/app.js", "export {};");
    std::filesystem::create_directories(root / "config");
    root.write("config/settings.html", "settings");
    // secret.html exists in the root, so the 404 for /js%2F..%2Fsecret, which would reach it if
    // decoded, shows a refusal rather than a missing file.
    root.write("secret.html", "x");
    TempDir outside;
    // This file sits outside the root; the last check confirms its text is unchanged.
    const auto target = outside.write("passwd", "outside");
    // deep gives /deep/../../passwd a real first directory.
    std::filesystem::create_directory(root / "deep");
    const auto app = app::build_app(options(false, root.path().string()), std::make_shared<AppState>());
    struct Case {
        const char* target;
        int status;
        std::string body;
        std::optional<std::string> type = std::nullopt;
    };
    // Paths without an extension find name.html (/about), an exact name wins over it (/both),
    // /settings serves config/settings.html, and a directory such as /js is 404.
    const Case cases[] = {
        {"/", 200, "<h1>index</h1>", "text/html; charset=utf-8"},
        {"/index.html", 200, "<h1>index</h1>"},
        {"/settings", 200, "settings"},
        {"/about", 200, "about page"},
        {"/both", 200, "the file named both"},
        {"/js/app.js", 200, "export {};", "text/javascript; charset=utf-8"},
        {"/js", 404, "File not found"},
        {"/missing.png", 404, "File not found"},
        {"/start", 404, "File not found"},
        {"/../etc/passwd", 404, "File not found"},
        {"//etc/passwd", 404, "File not found"},
        {"/deep/../../passwd", 404, "File not found"},
        {"/%2e%2e/secret.html", 404, "File not found"},
        {"/js%2F..%2Fsecret", 404, "File not found"},
        {"/a%00b", 404, "File not found"},
        {"/config/recorder/", 404, "File not found"},
        {"/mcap", 404, "File not found"},
    };
    tavrolune::log::Capture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = serve(*app, request("GET", c.target));
        EXPECT_EQ(r.status, c.status);
        std::string body = r.body;
        // File answers carry a source instead of a body. It is read up to its announced length, or
        // not at all when the length is unknown.
        if (r.source) {
            body.assign(r.source->length().value_or(0), '\0');
            // The cast only views the string's bytes as uint8_t for the read; n is how many were
            // filled, and the body is cut to that.
            auto n = r.source->read({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
            ASSERT_TRUE(n);
            body.resize(*n);
        }
        EXPECT_EQ(body, c.body);
        if (c.type) {
            EXPECT_EQ(r.headers.get("content-type"), c.type);
        }
    }
    // The served index path is logged at debug level, in quotes.
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Debug, "\"" + (root / "index.html").string() + "\""));
    // An entity tag of the first answer makes the second one 304.
    const std::string tag(*serve(*app, request("GET", "/")).headers.get("etag"));
    EXPECT_EQ(serve(*app, request("GET", "/", true, {{"If-None-Match", tag}})).status, 304);
    // The outside file still holds its text after every traversal attempt.
    EXPECT_EQ(tavrolune_testing::read_file(target), "outside");
}

TEST(StaticPages, MissingPagesAndDocumentRoots) {
    TempDir root;
    tavrolune::log::Capture capture;
    {
        // A document root that does not exist.
        const auto app =
            app::build_app(options(false, (root / "none").string()), std::make_shared<AppState>());
        // Without a root, the index answers its own text and logs it at error level, while other
        // pages answer the operating system's error text.
        Response index = serve(*app, request("GET", "/"));
        EXPECT_EQ(index.status, 404);
        EXPECT_EQ(index.body, "Index file not found");
        EXPECT_TRUE(capture.contains(tavrolune::log::Level::Error, "Index file not found"));
        Response settings = serve(*app, request("GET", "/settings"));
        EXPECT_EQ(settings.status, 404);
        EXPECT_EQ(settings.body, "No such file or directory (os error 2)");
    }
    {
        // A document root that names a file: that file is every page.
        const auto page = root.write("single.html", "single");
        const auto app = app::build_app(options(false, page.string()), std::make_shared<AppState>());
        EXPECT_EQ(serve(*app, request("GET", "/")).status, 200);
        EXPECT_EQ(serve(*app, request("GET", "/settings")).status, 200);
    }
    if (::geteuid() != 0) {  // root reads every file
        std::filesystem::create_directories(root / "ro" / "config");
        const auto settings = root.write("ro/config/settings.html", "s");
        ::chmod(settings.c_str(), 0);
        const auto app = app::build_app(options(false, (root / "ro").string()), std::make_shared<AppState>());
        Response r = serve(*app, request("GET", "/settings"));
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "Permission denied (os error 13)");
    }
}

TEST(JsonBodies, RefusedBeforeTheHandlerWithTheExtractorsTexts) {
    TempDir dir;
    const Identity& id = test_identity();
    // The docroot is an empty directory, and TLS takes the test identity's certificate and key.
    args::Args a = options(false, dir.path().string());
    a.tls_cert = id.cert;
    a.tls_key = id.key;
    server::ServerSettings settings = test_settings();
    // Both listen addresses use port 0, so the system picks free ports.
    auto started = program::start_server(a, {{"127.0.0.1:0"}, {"127.0.0.1:0"}}, settings);
    ASSERT_TRUE(started) << started.error().to_string();
    TestServer server(std::move(*started));
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        int status;
        std::vector<std::string> words;
    };
    const std::string json = "Content-Type: application/json\r\n";
    // The content type must be JSON: application/json, or a +json type even with parameters.
    // Errors name the struct or the member, a member given twice is refused, and a two-element
    // array stands for the two members in order.
    const Case cases[] = {
        {"no content type", "", "{}", 400, {"Content type error"}},
        {"text content type", "Content-Type: text/plain\r\n", "{}", 400, {"Content type error"}},
        {"a number", json, "5", 400, {"Json deserialize error: ", "struct PlaybackParams"}},
        {"a missing member", json, "{\"directory\":\"/d\"}", 400, {"Json deserialize error: ", "`file`"}},
        {"a member of the wrong type", json, "{\"directory\":1,\"file\":\"a\"}", 400, {"`directory`"}},
        {"a member twice",
         json,
         "{\"directory\":\"a\",\"file\":\"b\",\"file\":\"c\"}",
         400,
         {"\"file\" appears twice"}},
        {"not JSON", json, "{dir", 400, {"Json deserialize error: ", "syntax error"}},
        {"trailing text", json, "{\"directory\":\"a\",\"file\":\"b\"} x", 400, {"Json deserialize error: "}},
        // Bodies that read reach the handler, which finds no such recording.
        {"an array of two",
         "Content-Type: application/vnd.x+json; charset=utf-8\r\n",
         "[\"/d\",\"a.mcap\"]",
         404,
         {"File not found"}},
        {"an object with more members",
         json,
         " {\"file\":\"a\",\"extra\":[1],\"directory\":\"/d\"} ",
         404,
         {"File not found"}},
    };
    // Every body refused before the handler is noted at debug level with the path.
    tavrolune::log::Capture capture;
    const auto noted = [&] {
        return capture.contains(tavrolune::log::Level::Debug,
                                "Failed to deserialize Json from payload. Request path: /replay");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so noted() sees only this request's log.
        capture.clear();
        // A fresh TLS connection for each case.
        auto client = Client::connect(server.tls_port(), http11_tls());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("POST /replay HTTP/1.1\r\nHost: a\r\n" + c.headers +
                                 "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
        auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        // The body is printed when the status differs.
        EXPECT_EQ(reply->status, c.status) << reply->body;
        for (const auto& w : c.words) EXPECT_THAT(reply->body, HasSubstr(w));
        // Only bodies refused before the handler (400) leave the debug note; the 404 cases came
        // from the handler.
        EXPECT_EQ(noted(), c.status == 400);
    }
    {
        capture.clear();
        // The announced length alone is too much.
        auto client = Client::connect(server.tls_port(), http11_tls());
        ASSERT_TRUE(client && client->send("POST /replay HTTP/1.1\r\nHost: a\r\n" + json +
                                           "Content-Length: 2097153\r\n\r\n"));
        auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->body, "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
        EXPECT_TRUE(noted());
    }
    {
        capture.clear();
        // A body without announced length outgrows the limit while it arrives.
        auto client = Client::connect(server.tls_port(), http11_tls());
        ASSERT_TRUE(client && client->send("POST /replay HTTP/1.1\r\nHost: a\r\n" + json +
                                           "Transfer-Encoding: chunked\r\n\r\n"));
        // Exactly the limit in 32 chunks, then 16 bytes more.
        std::string chunks;
        // Chunk size 10000 hex is 65536, so 32 chunks make 2097152, exactly the limit; the
        // following 10 hex (16-byte) chunk takes it to 2097168.
        for (int i = 0; i < 32; ++i) chunks += "10000\r\n" + std::string(65536, ' ') + "\r\n";
        ASSERT_TRUE(client->send(chunks + "10\r\n" + std::string(16, ' ') + "\r\n0\r\n\r\n"));
        auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        // This refusal has a different text: no length was announced, so none is quoted.
        EXPECT_EQ(reply->body, "JSON payload has exceeded limit (2097152 bytes).");
        EXPECT_TRUE(noted());
    }
}

}  // namespace
}  // namespace tavrolune_websrv::testing

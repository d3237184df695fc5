/*
 * Builds and runs the web server: start_server loads the TLS identity, makes the one AppState that
 * every app shares, checks every listen address, creates the server with a factory that builds an
 * app for each call, then binds plain HTTP, registers HTTP/2 under its ALPN name and binds HTTPS.
 * async_main runs that server with signal handling on and waits for queued jobs before returning,
 * and diagnostic chooses how main prints a failure.
 */
#include "tavrolune-websrv/src/program.hpp"

#include <unistd.h>

#include <climits>
#include <string>
#include <system_error>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/src/log_target.hpp"
#include "tavrolune-websrv/src/server/http.hpp"
#include "tavrolune-websrv/src/server/http2.hpp"

namespace tavrolune_websrv::program {

namespace {

std::string host_name() {
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
    // NUL-terminated even when it is truncated.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
    return tavrolune::utf8_lossy(name);
}

}  // namespace

tavrolune::Result<server::Server> start_server(const args::Args& args, const Listeners& listeners,
                                               server::ServerSettings settings) {
    TAVROLUNE_TRY(auto tls, server::TlsAcceptor::create());
    TAVROLUNE_TRY_VOID(tls.load_identity(args.tls_cert, args.tls_key));
    tavrolune::log::info(kLogTarget, "To visualize navigate to https://{} ", host_name());
    auto state = std::make_shared<AppState>(SystemRoot{}, args.units);
    // Every address of both groups is parsed before anything is bound, so a malformed one fails
    // start-up before any socket is taken.
    for (const auto& group : {listeners.plain, listeners.tls})
        for (const auto& address : group) TAVROLUNE_TRY_VOID(server::parse_listen_address(address));
    // The factory copies the options and shares the one state, so every app it builds sees the
    // same AppState.
    auto factory = [args, state](const server::ListenerInfo&, std::size_t) {
        return app::build_app(args, state);
    };
    TAVROLUNE_TRY(auto server, server::Server::create(std::move(settings), std::move(factory)));
    TAVROLUNE_TRY_VOID(server.bind(listeners.plain));
    server.add_protocol(std::string(server::kHttp2Alpn), server::http2_starter());
    TAVROLUNE_TRY_VOID(server.bind_tls(listeners.tls, std::move(tls)));
    return server;
}

tavrolune::Result<void> async_main(const args::Args& args) {
    try {
        server::ServerSettings settings;
        settings.handle_signals = true;
        TAVROLUNE_TRY(auto server, start_server(args, Listeners{}, std::move(settings)));
        // The result is held rather than returned, so the job threads are joined whether serving
        // succeeded or failed.
        tavrolune::Result<void> served = server.run();
        // The jobs still queued may read from the server's connections: they end before it goes.
        server::join_job_threads();
        return served;
    } catch (const std::system_error& e) {
        // Event loops or their signal set that could not be made.
        return tavrolune::Error{tavrolune::kind_of_errno(e.code().value()),
                                std::string("Failed building the Runtime: ") + e.what(), e.code().value()};
    }
}

std::string diagnostic(const tavrolune::Error& error) {
    // An operating-system error with no source error beneath it gets its detailed form; every
    // other error gets its plain text.
    if (error.os_error != 0 && !error.source) return error.detailed();
    return error.to_string();
}

}  // namespace tavrolune_websrv::program

#pragma once

#include <string>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/server/server.hpp"

// The web server's start-up after its options are parsed and its logger installed.
namespace tavrolune_websrv::program {

// The listening sockets, bound in this order: the plain pair, then the HTTPS pair. Each pair
// needs one address bound. The program binds the defaults; tests bind ephemeral loopback ports.
struct Listeners {
    std::vector<std::string> plain = {"[::]:80", "0.0.0.0:80"};
    std::vector<std::string> tls = {"[::]:443", "0.0.0.0:443"};
};

// Builds the TLS acceptor with the certificate and key of the options, logs the address to
// visit, makes the one AppState and binds the listeners (HTTPS only when plain HTTP could be
// bound). The errors are the start-up failures, with their texts.
tavrolune::Result<server::Server> start_server(const args::Args& args, const Listeners& listeners,
                                               server::ServerSettings settings);

// start_server, then serve until stopped: the body of the program. "Failed building the Runtime"
// with the system's error when an event loop cannot be made.
tavrolune::Result<void> async_main(const args::Args& args);

// How main writes a failure after "Error: ": an operating-system error in its detailed form,
// any other as its text.
std::string diagnostic(const tavrolune::Error& error);

}  // namespace tavrolune_websrv::program

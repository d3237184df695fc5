/*
 * Builds the servers the tests run against. test_settings gives their base settings, test_identity
 * the certificate and key made once per process, and app_of turns a route setup into an
 * application factory. TestServer binds a plain and then a TLS listener, records their ports, and
 * runs the server on a thread of its own until stop or destruction joins it.
 */
#include "tavrolune-websrv/tests/harness.hpp"

#include <gtest/gtest.h>

#include "tavrolune-websrv/src/server/http2.hpp"

namespace tavrolune_websrv::testing {

server::ServerSettings test_settings() {
    server::ServerSettings s;
    s.workers = 2;
    s.shutdown_timeout = std::chrono::milliseconds(3000);
    // A browser on a loaded machine can take longer than the device's bound to finish its
    // handshake; the tests of that bound set their own.
    s.tls_handshake_timeout = std::chrono::milliseconds(30000);
    return s;
}

const Identity& test_identity() {
    static tavrolune_testing::TempDir* dir =
        new tavrolune_testing::TempDir();  // lives as long as the process
    // The static local is made on the first call, so every later call returns the same certificate
    // and key.
    static const Identity identity = make_identity(dir->path());
    return identity;
}

server::AppFactory app_of(RouterSetup setup) {
    // Each call of the factory builds a fresh App and runs the setup on its router.
    return [setup = std::move(setup)](const server::ListenerInfo&, std::size_t) {
        auto app = std::make_shared<server::App>();
        setup(app->router());
        return app;
    };
}

TestServer::TestServer(server::AppFactory factory, server::ServerSettings settings) {
    auto created = server::Server::create(std::move(settings), std::move(factory));
    EXPECT_TRUE(created);
    server_.emplace(std::move(*created));
    auto tls = server::TlsAcceptor::create();
    EXPECT_TRUE(tls);
    auto loaded = tls->load_identity(test_identity().cert, test_identity().key);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    // The plain listener is bound first, so ports() lists it at index 0 and the TLS one at index
    // 1, as plain_port and tls_port expect.
    EXPECT_TRUE(server_->bind({"127.0.0.1:0"}));
    server_->add_protocol(std::string(server::kHttp2Alpn), server::http2_starter());
    EXPECT_TRUE(server_->bind_tls({"127.0.0.1:0"}, std::move(*tls)));
    start();
}

TestServer::TestServer(server::Server server) {
    server_.emplace(std::move(server));
    start();
}

void TestServer::start() {
    // The ports are copied before the thread starts, so the port accessors read this copy rather
    // than the running server.
    ports_ = server_->ports();
    thread_ = std::thread([this] { EXPECT_TRUE(server_->run()); });
}

void TestServer::stop(bool graceful) {
    // A second stop, or the destructor after a stop, finds the thread already joined and returns
    // here.
    if (!thread_.joinable()) return;
    server_->stop(graceful);
    thread_.join();
}

TestServer::~TestServer() { stop(false); }

}  // namespace tavrolune_websrv::testing

#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavrolune-core/src/result.hpp"

using SSL_CTX = struct ssl_ctx_st;

// The TLS side of the HTTPS listeners, on OpenSSL: one context shared by every HTTPS socket,
// read-only once the server runs.
namespace tavrolune_websrv::server {

// The cipher list of the HTTPS listeners: the intermediate profile of the published server-side
// TLS guidelines (version 4), with DSS left out.
extern const char* const kCipherList;

// The text of OpenSSL's queued errors ("error:0480006C:PEM routines::no start line"), oldest
// first, joined by "; "; the queue is emptied. "unknown error" when it was empty.
std::string take_openssl_errors();

class TlsAcceptor {
public:
    // A context from the version-flexible method with the listeners' settings: SSL_OP_ALL but
    // SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, no compression, no SSL 3 and no TLS 1.3, the server's
    // cipher order; partial writes, moving write buffers, automatic retry, released buffers; the
    // RFC 7919 group ffdhe2048 for DHE; the cipher list above. Vendor with the library's error
    // when it refuses one of them.
    static tavrolune::Result<TlsAcceptor> create();

    // Reads the first certificate of `cert` and the first private key of `key` (unencrypted; both
    // may be one file) and installs key, then certificate. Errors, whose messages are the start-up
    // lines: "Failed to parse certificate", "Failed to load private key", "Failed to set private
    // key", "Failed to set certificate" (also when the two do not belong together), each followed
    // by ": " and the cause. No message holds anything of the files' contents.
    tavrolune::Result<void> load_identity(const std::filesystem::path& cert,
                                          const std::filesystem::path& key);

    // The application protocols offered by ALPN, in the server's order of preference. A client
    // that offers none of them gets the no_application_protocol alert; one that offers no ALPN at
    // all gets the first of them.
    void set_alpn(const std::vector<std::string>& protocols);

    // The context, for a stream to be built on; owned by this acceptor.
    SSL_CTX* native() const noexcept;

private:
    struct State;
    explicit TlsAcceptor(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tavrolune_websrv::server

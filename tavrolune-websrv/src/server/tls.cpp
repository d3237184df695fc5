#include "tavrolune-websrv/src/server/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <string_view>

#include "tavrolune-core/src/fd.hpp"

namespace tavrolune_websrv::server {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

const char* const kCipherList =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:"
    "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:"
    "AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

namespace {

// The 2048-bit finite-field group of RFC 7919 (generator 2) as PEM DH parameters.
constexpr std::string_view kFfdhe2048 =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

struct BioFree {
    void operator()(BIO* b) const noexcept { ::BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { ::X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { ::EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Error vendor(const std::string& what) {
    return Error{ErrorKind::Vendor, what + ": " + take_openssl_errors()};
}

// A PEM file of the size a certificate or key has; anything far larger is not one.
constexpr std::size_t kMaxPemFileBytes = std::size_t{16} << 20;

Bio memory_bio(const std::string& content) {
    return Bio(::BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

// Keys are read without a pass phrase: an encrypted one is refused.
int refuse_pass_phrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

}  // namespace

std::string take_openssl_errors() {
    std::string out;
    while (const unsigned long code = ::ERR_get_error()) {
        char text[256];
        ::ERR_error_string_n(code, text, sizeof text);
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out.empty() ? "unknown error" : out;
}

struct TlsAcceptor::State {
    SSL_CTX* ctx = nullptr;
    std::string alpn;  // the wire form: each protocol preceded by its length
    ~State() {
        if (ctx != nullptr) ::SSL_CTX_free(ctx);
    }
};

namespace {

int select_alpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
    const auto* ours = static_cast<const std::string*>(arg);
    // Our protocols in our order; the client's list is checked item by item against its length.
    for (std::size_t i = 0; i < ours->size(); i += 1 + static_cast<unsigned char>((*ours)[i])) {
        const auto len = static_cast<unsigned char>((*ours)[i]);
        const std::string_view want(ours->data() + i + 1, len);
        for (unsigned int j = 0; j < inlen;) {
            const unsigned int their_len = in[j];
            if (j + 1 + their_len > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;  // malformed list
            if (std::string_view(reinterpret_cast<const char*>(in + j + 1), their_len) == want) {
                *out = in + j + 1;
                *outlen = static_cast<unsigned char>(their_len);
                return SSL_TLSEXT_ERR_OK;
            }
            j += 1 + their_len;
        }
    }
    // A client that offers nothing we speak still gets HTTP/1.1: the handshake goes on without a
    // protocol chosen, as for a client that offers none.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<TlsAcceptor> TlsAcceptor::create() {
    auto state = std::make_shared<State>();
    state->ctx = ::SSL_CTX_new(::TLS_server_method());
    if (state->ctx == nullptr) return vendor("SSL_CTX_new");
    SSL_CTX* ctx = state->ctx;
    // Exactly these options, none of the library's defaults besides.
    ::SSL_CTX_clear_options(ctx, ::SSL_CTX_get_options(ctx));
    ::SSL_CTX_set_options(ctx, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION |
                                   SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TLSv1_3);
    // Every OpenSSL 3 is newer than 1.0.1h, which brought buffer releasing.
    ::SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    // Sessions resume by their tickets, of which the server keeps no copy: a cache of sessions would
    // keep a few kilobytes for every handshake of a flood, long after its connections have gone.
    ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    {
        Bio bio(::BIO_new_mem_buf(kFfdhe2048.data(), static_cast<int>(kFfdhe2048.size())));
        EVP_PKEY* dh = bio ? ::PEM_read_bio_Parameters(bio.get(), nullptr) : nullptr;
        if (dh == nullptr) return vendor("read the ffdhe2048 parameters");
        if (::SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {  // takes the key only on success
            ::EVP_PKEY_free(dh);
            return vendor("set the DH parameters");
        }
    }
    if (::SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return vendor("set the cipher list");
    TlsAcceptor acceptor(std::move(state));
    acceptor.set_alpn({"http/1.1"});
    return acceptor;
}

Result<void> TlsAcceptor::load_identity(const std::filesystem::path& cert, const std::filesystem::path& key) {
    ::ERR_clear_error();
    auto cert_text = tavrolune::read_file<std::string>(cert, kMaxPemFileBytes);
    if (!cert_text)
        return Error{ErrorKind::InvalidArgument,
                     "Failed to parse certificate: " + tavrolune::os_error_text(cert_text.error())};
    std::unique_ptr<X509, X509Free> x509;
    {
        Bio bio = memory_bio(*cert_text);
        x509.reset(bio ? ::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!x509)
            return Error{ErrorKind::InvalidArgument, "Failed to parse certificate: " + take_openssl_errors()};
    }
    auto key_text = tavrolune::read_file<std::string>(key, kMaxPemFileBytes);
    if (!key_text)
        return Error{ErrorKind::InvalidArgument,
                     "Failed to load private key: " + tavrolune::os_error_text(key_text.error())};
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
    {
        Bio bio = memory_bio(*key_text);
        pkey.reset(bio ? ::PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr)
                       : nullptr);
        if (!pkey)
            return Error{ErrorKind::InvalidArgument, "Failed to load private key: " + take_openssl_errors()};
    }
    SSL_CTX* ctx = state_->ctx;
    if (::SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1)
        return Error{ErrorKind::Vendor, "Failed to set private key: " + take_openssl_errors()};
    pkey.reset();
    if (::SSL_CTX_use_certificate(ctx, x509.get()) != 1)
        return Error{ErrorKind::Vendor, "Failed to set certificate: " + take_openssl_errors()};
    // The library drops a key that does not belong to the certificate without a word, which
    // would leave a server whose every handshake fails; say so at start-up instead.
    if (::SSL_CTX_check_private_key(ctx) != 1) {
        ::ERR_clear_error();
        return Error{ErrorKind::InvalidArgument,
                     "Failed to set certificate: the certificate does not belong to the private key"};
    }
    return {};
}

void TlsAcceptor::set_alpn(const std::vector<std::string>& protocols) {
    std::string wire;
    for (const std::string& p : protocols) {
        TAVROLUNE_ASSERT(!p.empty() && p.size() < 256, "an ALPN protocol name is 1 to 255 bytes");
        wire += static_cast<char>(p.size());
        wire += p;
    }
    state_->alpn = std::move(wire);
    ::SSL_CTX_set_alpn_select_cb(state_->ctx, select_alpn, &state_->alpn);
}

SSL_CTX* TlsAcceptor::native() const noexcept { return state_->ctx; }

}  // namespace tavrolune_websrv::server

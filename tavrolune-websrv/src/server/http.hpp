#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrolune-core/src/result.hpp"

// The web server's own view of an HTTP exchange, the same whichever protocol carried it: the
// connection types translate their wire forms into these and back, and handlers see only these.
namespace tavrolune_websrv::server {

class WebSocketSession;

// Header fields in arrival order. Names are kept in lower case (HTTP/2 sends them so, and HTTP/1
// names compare without regard to case); values as received.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    // Appends a field; the name is lower-cased.
    void add(std::string_view name, std::string_view value);
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // The first field of that name (any case), if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Field>& fields() const noexcept { return fields_; }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

// Where a connection came from and which listener took it.
struct ConnectionInfo {
    std::string peer_address;  // "127.0.0.1", "::1", "::ffff:10.0.0.2"
    std::uint16_t peer_port = 0;
    std::string local_address;
    std::uint16_t local_port = 0;
    bool tls = false;
    std::size_t listener = 0;  // index of the listener in binding order
    std::size_t worker = 0;

    // Whether the peer is on this machine's loopback (127.0.0.0/8, ::1, or 127/8 mapped into v6).
    bool peer_is_loopback() const noexcept;
};

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2 };

// Whether the client of an exchange still waits for its answer. The connection says when it
// gave the exchange up (the stream was reset, the connection closed); until then the socket
// tells whether the peer has shut its side. Thread-safe.
class ClientWatch {
public:
    explicit ClientWatch(int socket = -1);
    void gone() noexcept;
    bool abandoned() const noexcept;

private:
    mutable std::mutex mutex_;
    int socket_;
    bool gone_ = false;
};

// A request as a handler sees it. `path` and `query` are the raw texts of the request target
// (percent escapes untouched); `params` holds the route's captures, percent-decoded.
struct Request {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    HttpVersion version = HttpVersion::Http11;
    Headers headers;
    std::string body;
    std::shared_ptr<const ConnectionInfo> connection;
    std::vector<std::pair<std::string, std::string>> params;
    // Set by the connection for the exchange; a handler that works long asks it whether to go on.
    std::shared_ptr<ClientWatch> watch;

    // Whether the client has given the request up (never, without a watch).
    bool abandoned() const noexcept;
    // A route capture by name ("file", "service"); empty when the route has no such capture.
    std::string_view param(std::string_view name) const;
};

// A response body produced piece by piece (a file, a stream from disk). The connection asks for
// the next piece only once the previous one is written, so a slow client never makes the server
// read ahead.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The exact number of bytes the body will hold, when known (then sent as Content-Length;
    // otherwise HTTP/1.1 uses chunked coding).
    virtual std::optional<std::uint64_t> length() const = 0;
    // Fills up to `buffer.size()` bytes; 0 ends the body. An error aborts the response.
    virtual tavrolune::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // Whether read() may wait on a disk or a device: such reads run on the blocking pool, the
    // others on the connection's worker.
    virtual bool blocking() const { return false; }
    // The whole body, when it is in memory already and never changes: sent from there without
    // being read.
    virtual std::optional<std::span<const std::uint8_t>> in_memory() const { return std::nullopt; }
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;                    // used when `source` is empty
    std::unique_ptr<BodySource> source;  // a body produced piece by piece
    // Set only on a 101 answer: the session that takes the connection over once it is written.
    std::shared_ptr<WebSocketSession> upgrade;

    Response() = default;
    explicit Response(int code) : status(code) {}
    Response(int code, std::string text) : status(code), body(std::move(text)) {}

    // A body with the given content type ("text/plain; charset=utf-8").
    static Response with_type(int code, std::string_view content_type, std::string text);
};

// The one-shot answer of a handler. May be called from any thread; the answer is handed to the
// connection's worker. A responder dropped unused answers 500.
class Responder {
public:
    using Deliver = std::function<void(Response)>;
    explicit Responder(Deliver deliver);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void operator()(Response response);

private:
    Deliver deliver_;
};

// A route's handler. Most handlers answer at once (see `sync`); one that waits on something
// keeps the responder and calls it later.
using Handler = std::function<void(Request&, Responder)>;

// A handler that answers before it returns.
Handler sync(std::function<Response(Request&)> handler);

// Runs a job on the process's pool of blocking threads (file opens and reads that must not hold
// a worker). Jobs start in order of submission.
void run_blocking(std::function<void()> job);

// The pool of jobs that wait on something outside (commands, their sleeps, directory listings),
// apart from the file reads so that neither holds the other up: up to kWaitingThreads run at
// once, up to kWaitingQueue more wait their turn. False, and the job dropped, when that is full.
constexpr std::size_t kWaitingThreads = 32;
constexpr std::size_t kWaitingQueue = 256;
bool run_waiting(std::function<void()> job);

// Runs what both pools still hold and joins their threads, for a program whose servers have all
// stopped; a job submitted later starts a thread again.
void join_job_threads();

// A handler that waits: it runs on the waiting pool, never on a worker, and not at all once its
// client has given the request up. When the pool is full the answer is 503 with Retry-After.
Handler waiting(std::function<Response(Request&)> handler);

// The most a request's head may hold before any handler sees it: an HTTP/1.1 request line and
// header fields, or an HTTP/2 header list as its SETTINGS_MAX_HEADER_LIST_SIZE counts it.
constexpr std::uint32_t kHeadLimit = 32 * 1024;

// A request body that no handler takes is read and dropped up to this size; past it the exchange
// ends after the answer (HTTP/1.1 closes the connection, HTTP/2 resets the stream).
constexpr std::uint64_t kDrainLimit = std::uint64_t{1024} * 1024;

// The most bytes a produced body is read at once (and so the largest piece a connection holds).
constexpr std::size_t kBodyPiece = std::size_t{64} * 1024;

// Whether an answer with this status carries a body (not 1xx, 204 or 304).
constexpr bool status_has_body(int status) noexcept {
    return status >= 200 && status != 204 && status != 304;
}

// Appends a header name or value as it may go out: a line break or NUL in it would end the field
// early on HTTP/1.1 and break the stream on HTTP/2, so such characters are left out.
void append_field_text(std::string& out, std::string_view text);
// Whether the text goes out as it is (append_field_text would leave nothing out).
bool clean_field_text(std::string_view text) noexcept;

// "200" -> "OK"; an empty text for codes without a reason phrase of their own.
std::string_view reason_phrase(int status) noexcept;

// The IMF-fixdate form of HTTP: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_seconds);
// The date now in that form, for the Date field of an answer.
const std::string& http_date_now();
// Reads the IMF-fixdate form (the only one senders may use); nothing for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Decodes %XX escapes; an escape that is not two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// Splits a request target into its raw path and query: origin form ("/a/b?x=1"), absolute form
// ("http://host/a/b?x=1", whose path is "/" when it has none) or "*". False for anything else.
bool split_target(std::string_view target, std::string& path, std::string& query);

// Whether a request's Transfer-Encoding, if any, is what this server decodes: "chunked" alone
// (any case). Any other coding, or codings stacked (RFC 9112, section 6.1), is not.
bool transfer_codings_understood(const Headers& headers) noexcept;

// Whether `list` (a comma-separated header value such as Connection's) holds the token,
// compared without regard to case.
bool has_token(std::string_view list, std::string_view token) noexcept;

}  // namespace tavrolune_websrv::server

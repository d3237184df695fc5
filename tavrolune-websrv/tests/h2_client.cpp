/*
 * A test HTTP/2 client built on nghttp2 over a Client transport, plus helpers that build and read
 * raw frames for tests that bypass a session. H2Client::State owns the nghttp2 session, and the
 * session's callbacks fill a per-stream reply as headers, data, resets and closes arrive. A
 * request is only queued by submit; run_until then alternates sending the session's pending bytes
 * with feeding received bytes into the session. It stops when a predicate holds, the deadline
 * passes, or the connection ends. With reopen_windows off, window updates are manual, and streams
 * marked as held return only connection window until take_held releases them.
 */
#include "tavrolune-websrv/tests/h2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <set>

namespace tavrolune_websrv::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The pair only points at the strings' bytes, so both strings must stay alive while nghttp2 reads
// them.
nghttp2_nv nv(const std::string& name, const std::string& value) {
    return {
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),   // NOLINT: read only
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),  // NOLINT: read only
        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Returns the first header with exactly this name, or nullopt. ":status" is kept in status, not
// among the headers.
std::optional<std::string> H2Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

struct H2Client::State {
    Client client;
    H2Options options;
    // Owned by State and deleted in its destructor.
    nghttp2_session* session = nullptr;
    // Keyed by stream id. Entries are created on first mention through operator[], by callbacks or
    // by reply().
    std::map<std::int32_t, H2Reply> replies;
    // The body text and how many of its bytes the session has already taken.
    std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies;  // what is left to send
    // Streams whose received data is returned at connection level only, leaving the stream's
    // window closed.
    std::set<std::int32_t> held;
    // Bytes received on each held stream that are not yet returned to its window; take_held hands
    // them back.
    std::map<std::int32_t, std::size_t> held_bytes;
    std::optional<std::uint32_t> goaway;
    // Set once sending or receiving fails or the peer closes. run_until returns false from then
    // on.
    bool ended = false;

    explicit State(Client c, H2Options o) : client(std::move(c)), options(std::move(o)) {}
    ~State() {
        if (session != nullptr) ::nghttp2_session_del(session);
    }

    // The user pointer is the State passed at session creation. State sits behind a unique_ptr, so
    // its address survives moves of H2Client.
    static State& of(void* user) { return *static_cast<State*>(user); }

    // Applies to every header block on the stream, trailers included, so later headers are
    // appended after earlier ones.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                         void* user) {
        H2Reply& reply = of(user).replies[frame->hd.stream_id];
        const std::string n(reinterpret_cast<const char*>(name), namelen);
        const std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            reply.status = std::stoi(v);
        } else {
            reply.headers.emplace_back(n, v);
        }
        return 0;
    }

    // The data is always appended. Window handling happens only when automatic window updates are
    // off. For a held stream, only the connection window is reopened, so the server stalls on that
    // stream once its window is spent. For other streams, both windows are reopened.
    static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        State& s = of(user);
        s.replies[id].body.append(reinterpret_cast<const char*>(data), len);
        if (!s.options.reopen_windows) {
            if (s.held.contains(id)) {
                s.held_bytes[id] += len;
                (void)::nghttp2_session_consume_connection(session, len);
            } else {
                (void)::nghttp2_session_consume(session, id, len);
            }
        }
        return 0;
    }

    // Only GOAWAY and RST_STREAM are recorded: the last GOAWAY's code, and each stream's reset
    // code.
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        State& s = of(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) s.goaway = frame->goaway.error_code;
        if (frame->hd.type == NGHTTP2_RST_STREAM)
            s.replies[frame->hd.stream_id].reset = frame->rst_stream.error_code;
        return 0;
    }

    // request() waits for this flag.
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        of(user).replies[id].closed = true;
        return 0;
    }

    // Gives the session up to length bytes from where the last call stopped, and flags EOF once
    // the text is used up. A 10-byte body with room for 16384 goes in one call with EOF. An empty
    // body gives 0 bytes with EOF at once.
    static ssize_t on_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto& [text, at] = of(user).bodies.at(id);
        const std::size_t n = std::min(length, text.size() - at);
        std::copy_n(text.data() + at, n, buf);
        at += n;
        if (at == text.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // Drains everything the session has queued into the transport. It returns true when nothing is
    // left, and false if nghttp2 fails or the send fails.
    bool flush() {
        while (true) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = ::nghttp2_session_mem_send(session, &data);
            if (n < 0) return false;
            if (n == 0) return true;
            if (!client.send({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)}))
                return false;
        }
    }
};

std::optional<H2Client> H2Client::connect(std::uint16_t port, H2Options options) {
    auto client = Client::connect(port, TlsOptions{options.alpn, 0, 0});
    // Anything but h2 chosen by ALPN counts as failure.
    if (!client || client->alpn() != "h2") return std::nullopt;
    return over(std::move(*client), std::move(options));
}

std::optional<H2Client> H2Client::over(Client client, H2Options options) {
    auto state = std::make_unique<State>(std::move(client), std::move(options));
    nghttp2_session_callbacks* callbacks = nullptr;
    ::nghttp2_session_callbacks_new(&callbacks);
    ::nghttp2_session_callbacks_set_on_header_callback(callbacks, &State::on_header);
    ::nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &State::on_data);
    ::nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &State::on_frame);
    ::nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &State::on_close);
    nghttp2_option* option = nullptr;
    ::nghttp2_option_new(&option);
    ::nghttp2_option_set_no_auto_window_update(option, state->options.reopen_windows ? 0 : 1);
    // state.get() becomes the user pointer that State::of reads back in every callback.
    const int rc = ::nghttp2_session_client_new2(&state->session, callbacks, state.get(), option);
    ::nghttp2_option_del(option);
    ::nghttp2_session_callbacks_del(callbacks);
    if (rc != 0) return std::nullopt;
    // The initial SETTINGS set the per-stream window, and the local window on stream 0 sets the
    // connection's window.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, state->options.stream_window}};
    ::nghttp2_submit_settings(state->session, NGHTTP2_FLAG_NONE, settings, 1);
    ::nghttp2_session_set_local_window_size(state->session, NGHTTP2_FLAG_NONE, 0,
                                            state->options.connection_window);
    // Sends the client preface and these settings before anything else.
    if (!state->flush()) return std::nullopt;
    return H2Client(std::move(state));
}

H2Client::H2Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
H2Client::H2Client(H2Client&&) noexcept = default;
H2Client& H2Client::operator=(H2Client&&) noexcept = default;
H2Client::~H2Client() = default;

// Queues a request with fixed :scheme and :authority, followed by the caller's fields.
// content-length is added only when there is a body and announce_length is set. It returns the
// stream id, or nghttp2's negative error. Nothing is sent until the next flush.
std::int32_t H2Client::submit(const std::string& method, const std::string& path, const Fields& fields,
                              std::optional<std::string> body, bool announce_length) {
    const std::string scheme = "https";
    const std::string authority = "127.0.0.1";
    std::vector<std::pair<std::string, std::string>> texts = {
        {":method", method}, {":scheme", scheme}, {":authority", authority}, {":path", path}};
    for (const auto& f : fields) texts.push_back(f);
    if (body && announce_length) texts.emplace_back("content-length", std::to_string(body->size()));
    std::vector<nghttp2_nv> nva;
    // nva points into texts, which outlives the submit call.
    for (const auto& [n, v] : texts) nva.push_back(nv(n, v));
    nghttp2_data_provider provider{};
    provider.read_callback = &State::on_body;
    const std::int32_t id = ::nghttp2_submit_request(state_->session, nullptr, nva.data(), nva.size(),
                                                     body ? &provider : nullptr, nullptr);
    if (id > 0) {
        // Creates an empty reply, so reply(id) exists before any frame arrives.
        state_->replies[id];
        // Stored after submitting, which still comes before on_body runs, since that only happens
        // during a later send.
        if (body) state_->bodies[id] = {std::move(*body), 0};
    }
    return id;
}

// The order matters: flushing first sends anything queued, and done is checked before the end or
// deadline. Each receive waits at most 50 ms, so the deadline is checked often; a 120 ms timeout
// waits 50, 50, then 20. An empty receive means the peer closed, and that ends the connection, as
// does an error while feeding the session. Returns true only when done held.
bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    State& s = *state_;
    while (true) {
        if (!s.ended && !s.flush()) s.ended = true;
        if (done()) return true;
        if (s.ended || Clock::now() >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto bytes = s.client.receive(std::min(left, std::chrono::milliseconds(50)));
        if (!bytes) continue;
        if (bytes->empty() ||
            ::nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                       bytes->size()) < 0)
            s.ended = true;
    }
}

// operator[] creates an empty reply for an unknown id.
const H2Reply& H2Client::reply(std::int32_t id) { return state_->replies[id]; }

std::optional<H2Reply> H2Client::request(const std::string& method, const std::string& path,
                                         const Fields& fields, std::optional<std::string> body) {
    const std::int32_t id = submit(method, path, fields, std::move(body));
    // Fails if submit returned no stream, or if the stream does not close before run_until stops.
    if (id <= 0 || !run_until([&] { return reply(id).closed; })) return std::nullopt;
    return reply(id);
}

std::optional<H2Reply> H2Client::get(const std::string& path, const Fields& fields) {
    return request("GET", path, fields);
}

// Drops what is stored for the stream, so a later reply(id) starts empty.
void H2Client::forget(std::int32_t id) {
    state_->replies.erase(id);
    state_->bodies.erase(id);
    state_->held_bytes.erase(id);
}

// Only matters with reopen_windows off: from here, data on the stream no longer reopens its
// window.
void H2Client::hold(std::int32_t id) { state_->held.insert(id); }

// Returns the held bytes to the stream's window, and the next flush sends the WINDOW_UPDATE.
void H2Client::take_held(std::int32_t id) {
    state_->held.erase(id);
    (void)::nghttp2_session_consume_stream(state_->session, id, state_->held_bytes[id]);
    state_->held_bytes[id] = 0;
}

std::optional<std::uint32_t> H2Client::goaway() const { return state_->goaway; }
bool H2Client::ended() const { return state_->ended; }
Client& H2Client::transport() { return state_->client; }

// Writes the 9-byte frame header in big-endian order: a 24-bit length, the type, the flags, and
// all 32 bits of the stream field, reserved bit included. An empty SETTINGS frame on stream 0 is
// 00 00 00 04 00 00 00 00 00.
std::string raw_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const std::size_t n = payload.size();
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
    out += payload;
    return out;
}

// A fresh deflater for each block, so no dynamic table carries over from block to block. It
// returns an empty string if encoding fails.
std::string header_block(const Fields& fields) {
    nghttp2_hd_deflater* deflater = nullptr;
    ::nghttp2_hd_deflate_new(&deflater, 4096);
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) nva.push_back(nv(n, v));
    std::string out(::nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
    const ssize_t n = ::nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()),
                                              out.size(), nva.data(), nva.size());
    ::nghttp2_hd_deflate_del(deflater);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// The connection magic followed by an empty SETTINGS frame, for tests that write frames
// themselves.
std::string client_preface() {
    return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
           raw_frame(NGHTTP2_SETTINGS, 0, 0, "");
}

std::optional<RawFrame> read_raw_frame(Client& client, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Returns nullopt if the frame header is not read in full within the timeout.
    auto head = client.read_exactly(9, timeout);
    if (!head) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>((*head)[i]); };
    RawFrame frame;
    const std::size_t length =
        static_cast<std::size_t>(byte(0)) << 16 | static_cast<std::size_t>(byte(1)) << 8 | byte(2);
    frame.type = byte(3);
    frame.flags = byte(4);
    // The top bit of the stream field is masked off, since it is reserved.
    frame.stream = (static_cast<std::uint32_t>(byte(5)) & 0x7f) << 24 |
                   static_cast<std::uint32_t>(byte(6)) << 16 | static_cast<std::uint32_t>(byte(7)) << 8 |
                   byte(8);
    // The payload gets the time left after the header, but never less than 1 ms.
    const auto left =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    auto payload = client.read_exactly(length, left);
    if (!payload) return std::nullopt;
    frame.payload = std::move(*payload);
    return frame;
}

// Discards frames until one satisfies wanted. It returns nullopt on a failed read or at the
// deadline.
std::optional<RawFrame> await_frame(Client& client, const std::function<bool(const RawFrame&)>& wanted,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto frame = read_raw_frame(client, left);
        if (!frame) return std::nullopt;
        if (wanted(*frame)) return frame;
    }
    return std::nullopt;
}

std::uint32_t error_code_of(const RawFrame& frame) {
    // RST_STREAM: the code alone; GOAWAY: the last stream id, then the code.
    const std::size_t at = frame.type == NGHTTP2_GOAWAY ? 4 : 0;
    // A payload too short for the code gives ~0u. Any frame type other than GOAWAY is read from
    // offset 0.
    if (frame.payload.size() < at + 4) return ~0u;
    std::uint32_t code = 0;
    for (std::size_t i = at; i < at + 4; ++i) code = code << 8 | static_cast<std::uint8_t>(frame.payload[i]);
    return code;
}

}  // namespace tavrolune_websrv::testing

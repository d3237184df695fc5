#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-core/src/fd.hpp"

// A hand-driven Zenoh node for tests: a raw TCP socket that sends and reads batches, so that a
// test can speak the wire exactly as another implementation (or an attacker) would.
namespace tavrolune_bus::wiretest {

class WirePeer {
public:
    static std::optional<WirePeer> connect(std::uint16_t port) {
        tavrolune::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
        return WirePeer{std::move(fd)};
    }

    // The port this end of the connection has, as the other side sees it.
    std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // Sends raw bytes (no length prefix added).
    bool send_raw(const std::vector<std::uint8_t>& bytes) {
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Sends one batch: the length prefix, then the bytes.
    bool send_batch(const std::vector<std::uint8_t>& batch) {
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(batch.size() & 0xFF),
                                      static_cast<std::uint8_t>(batch.size() >> 8)};
        out.insert(out.end(), batch.begin(), batch.end());
        return send_raw(out);
    }
    // The next batch, or nothing after the timeout or at the end of the stream.
    std::optional<std::vector<std::uint8_t>> read_batch(
        std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        std::uint8_t len[2];
        if (!read_exact(len, 2, timeout)) return std::nullopt;
        std::vector<std::uint8_t> batch(static_cast<std::size_t>(len[0] | (len[1] << 8)));
        if (!read_exact(batch.data(), batch.size(), timeout)) return std::nullopt;
        return batch;
    }
    // Whether the other side closed the connection within the timeout.
    bool closed_by_peer(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_.get(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50))) <= 0) continue;
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        }
        return false;
    }

    // The reason of the Close the other side sends within the timeout, reading past everything
    // else; nothing when it hangs up without one or stays open.
    std::optional<std::uint8_t> close_reason(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto batch = read_batch(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!batch) return std::nullopt;
            codec::Reader r{*batch};
            wire::TransportMessage t;
            while (!r.empty() && wire::decode_transport(r, t)) {
                if (t.kind == wire::TransportKind::Close) return t.close.reason;
                if (t.kind == wire::TransportKind::Frame) break;  // the rest of the batch is its messages
            }
        }
        return std::nullopt;
    }

    // What the opener offers in its InitSyn and OpenSyn.
    struct Offer {
        Mode whatami = Mode::Peer;
        ZenohId zid{};
        std::uint8_t resolution = 0x0A;
        std::uint16_t batch_size = 65535;
        std::uint64_t lease_ms = 10000;  // sent in seconds when it is whole seconds
        std::uint64_t initial_sn = 0;
    };
    // How the other side answered: its id once the OpenAck came, else the reason of the Close it
    // sent instead (nothing when it just hung up or fell silent).
    struct Answer {
        std::optional<ZenohId> zid;
        std::optional<std::uint8_t> close_reason;
    };

    // Runs the opener's side of the handshake.
    Answer open(const Offer& offer) {
        if (!send_init(offer)) return {};
        Answer refused;
        auto ack = init_ack(std::chrono::seconds(3), &refused);
        if (!ack) return refused;
        if (!send_open(offer, ack->cookie)) return {};
        if (!open_ack(std::chrono::seconds(3), &refused)) return refused;
        return {ack->zid, std::nullopt};
    }

    // The handshake a step at a time: the InitSyn, the InitAck (its zid and cookie), the OpenSyn
    // with that cookie, the OpenAck. A Close instead of an answer leaves its reason in `refused`.
    struct InitAck {
        ZenohId zid;
        std::vector<std::uint8_t> cookie;
    };
    bool send_init(const Offer& offer) {
        std::vector<std::uint8_t> batch;
        codec::Writer w{batch};
        wire::Init init;
        init.whatami = offer.whatami;
        init.zid = offer.zid;
        init.resolution = offer.resolution;
        init.batch_size = offer.batch_size;
        wire::encode_init(w, init);
        return send_batch(batch);
    }
    std::optional<InitAck> init_ack(std::chrono::milliseconds timeout, Answer* refused = nullptr) {
        wire::TransportMessage m;
        auto batch = read_batch(timeout);
        if (!batch || !decode_first(*batch, m)) return std::nullopt;
        if (m.kind == wire::TransportKind::Close && refused != nullptr)
            refused->close_reason = m.close.reason;
        if (m.kind != wire::TransportKind::Init || !m.init.ack) return std::nullopt;
        return InitAck{m.init.zid, {m.init.cookie.begin(), m.init.cookie.end()}};
    }
    bool send_open(const Offer& offer, const std::vector<std::uint8_t>& cookie) {
        std::vector<std::uint8_t> batch;
        codec::Writer w{batch};
        wire::encode_open(
            w, {.ack = false, .lease_ms = offer.lease_ms, .initial_sn = offer.initial_sn, .cookie = cookie});
        return send_batch(batch);
    }
    bool open_ack(std::chrono::milliseconds timeout, Answer* refused = nullptr) {
        wire::TransportMessage m;
        auto batch = read_batch(timeout);
        if (!batch || !decode_first(*batch, m)) return false;
        if (m.kind == wire::TransportKind::Close && refused != nullptr)
            refused->close_reason = m.close.reason;
        return m.kind == wire::TransportKind::Open && m.open.ack;
    }

    // Asks the kernel to hold up to `bytes` of what this end sends and the other has not read.
    void buffer_sends(int bytes) { ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

    // The opener's handshake with default parameters; returns the InitAck's zid, or nothing.
    std::optional<ZenohId> handshake(Mode whatami, const ZenohId& zid, std::uint64_t initial_sn,
                                     std::uint64_t lease_ms = 10000) {
        return open({.whatami = whatami, .zid = zid, .lease_ms = lease_ms, .initial_sn = initial_sn}).zid;
    }

    // Reads batches until one holds a network message that `match` accepts (at most `timeout`).
    template <typename Match>
    bool expect_network(Match&& match, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto batch = read_batch(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!batch) return false;
            codec::Reader r{*batch};
            wire::TransportMessage t;
            while (!r.empty() && wire::decode_transport(r, t)) {
                if (t.kind != wire::TransportKind::Frame) continue;
                wire::NetworkMessage n;
                while (!r.empty() && !wire::is_transport_header(r.peek()) && wire::decode_network(r, n))
                    if (match(n)) return true;
            }
        }
        return false;
    }

private:
    explicit WirePeer(tavrolune::UniqueFd fd) : fd_(std::move(fd)) {}

    static bool decode_first(const std::vector<std::uint8_t>& batch, wire::TransportMessage& m) {
        codec::Reader r{batch};
        return static_cast<bool>(wire::decode_transport(r, m));
    }

    bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t got = 0;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            // A signal (a fuzzer's timer, a profiler's) interrupts the wait, not the read.
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            const ssize_t r = ::recv(fd_.get(), out + got, n - got, MSG_DONTWAIT);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    tavrolune::UniqueFd fd_;
};

// A frame of network messages written by `encode`, as one batch.
template <typename Encode>
std::vector<std::uint8_t> frame(std::uint64_t sn, Encode&& encode) {
    std::vector<std::uint8_t> batch;
    codec::Writer w{batch};
    wire::encode_frame_header(w, {.reliable = true, .sn = sn});
    encode(w);
    return batch;
}

}  // namespace tavrolune_bus::wiretest

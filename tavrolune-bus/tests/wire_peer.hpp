#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    // Runs the opener's side of the handshake; returns the InitAck's zid, or nothing.
    std::optional<ZenohId> handshake(Mode whatami, const ZenohId& zid, std::uint64_t initial_sn,
                                     std::uint64_t lease_ms = 10000) {
        std::vector<std::uint8_t> batch;
        codec::Writer w{batch};
        wire::Init init;
        init.whatami = whatami;
        init.zid = zid;
        wire::encode_init(w, init);
        if (!send_batch(batch)) return std::nullopt;
        auto ack_batch = read_batch();
        if (!ack_batch) return std::nullopt;
        codec::Reader r{*ack_batch};
        wire::TransportMessage m;
        if (!wire::decode_transport(r, m) || m.kind != wire::TransportKind::Init || !m.init.ack)
            return std::nullopt;
        const ZenohId remote = m.init.zid;
        const std::vector<std::uint8_t> cookie{m.init.cookie.begin(), m.init.cookie.end()};
        batch.clear();
        wire::encode_open(w,
                          {.ack = false, .lease_ms = lease_ms, .initial_sn = initial_sn, .cookie = cookie});
        if (!send_batch(batch)) return std::nullopt;
        auto open_batch = read_batch();
        if (!open_batch) return std::nullopt;
        codec::Reader r2{*open_batch};
        if (!wire::decode_transport(r2, m) || m.kind != wire::TransportKind::Open || !m.open.ack)
            return std::nullopt;
        return remote;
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

    bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t got = 0;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t r = ::recv(fd_.get(), out + got, n - got, 0);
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

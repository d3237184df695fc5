#include "tavrolune-bus/src/acceptor.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "tavrolune-bus/src/connections.hpp"
#include "tavrolune-bus/src/log_target.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

namespace log = tavrolune::log;

namespace {

// Connections the kernel holds for the listener before it drops new ones: far more than the
// handshakes under way, so that a flood of stalled ones leaves room for those that complete.
constexpr int kListenBacklog = 1024;
constexpr int kAcceptsPerRound = 16;
// Out of descriptors, a listener rests this long at first, doubling up to the longest.
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(1600);

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

Acceptor::Acceptor(const Config& config, const Poller& poller, ConnectionTable& table)
    : config_(config), poller_(poller), table_(table) {}

tavrolune::Result<void> Acceptor::listen(const std::vector<std::string>& endpoints) {
    for (const auto& endpoint : endpoints) {
        auto addresses = net::resolve_tcp_endpoint(endpoint);
        if (!addresses) return std::move(addresses).error().context("listen on " + endpoint);
        auto listener = std::make_unique<Listener>();
        auto fd = net::listen_tcp(addresses->front(), kListenBacklog);
        if (!fd && addresses->front().family() == AF_INET6 && addresses->front().unspecified()) {
            // No IPv6 here: the IPv4 wildcard serves the same purpose.
            net::Address any4{};
            auto* sin = reinterpret_cast<sockaddr_in*>(&any4.storage);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(addresses->front().port());
            any4.length = sizeof(sockaddr_in);
            fd = net::listen_tcp(any4, kListenBacklog);
        }
        if (!fd)
            return std::move(fd).error().context("Can not create a new TCP listener bound to " + endpoint);
        listener->fd = std::move(*fd);
        listener->bound = net::local_address(listener->fd.get());
        listener->watch.object = listener.get();
        poller_.add(listener->fd.get(), &listener->watch, EPOLLIN);
        listeners_.push_back(std::move(listener));
    }
    return tavrolune::ok();
}

std::vector<std::string> Acceptor::locators(std::optional<in_addr> iface) const {
    std::vector<std::string> out;
    char text[INET_ADDRSTRLEN] = {};
    if (iface) ::inet_ntop(AF_INET, &*iface, text, sizeof text);
    for (const auto& l : listeners_) {
        if (l->bound.unspecified()) {
            // A wildcard listener is reached through the scouting interface (loopback here).
            const std::string host = iface ? std::string(text) : std::string("127.0.0.1");
            out.push_back("tcp/" + host + ":" + std::to_string(l->bound.port()));
        } else {
            out.push_back("tcp/" + l->bound.to_string());
        }
    }
    return out;
}

void Acceptor::on_readable(Listener& listener) {
    // A few at a time: the handshakes already taken are read between the rounds, so that a
    // burst of connections does not push them out before their first message is seen.
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        tavrolune::UniqueFd fd{::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
        if (!fd) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (out_of_descriptors(err)) pause(listener, err);
            return;
        }
        listener.backoff = std::chrono::milliseconds(0);
        const std::string remote = "tcp/" + net::peer_address(fd.get()).to_string();
        if (!admit(remote)) continue;  // the descriptor closes here
        table_.add(std::move(fd), false, remote, std::nullopt);
    }
}

void Acceptor::resume(Clock::time_point now) {
    for (auto& listener : listeners_) {
        if (!listener->paused || now < listener->resume_at) continue;
        listener->paused = false;
        poller_.change(listener->fd.get(), &listener->watch, EPOLLIN);
        on_readable(*listener);
    }
}

bool Acceptor::admit(const std::string& remote) {
    std::size_t held_back = 0;
    if (table_.full()) {
        if (refusals_.allow(held_back))
            log::warn(kLogTarget,
                      "refusing a connection from {}: {} sessions already ({} more refused since)", remote,
                      table_.size(), held_back);
        return false;
    }
    std::vector<Connection*> pending;
    for (auto& c : table_.all())
        if (!c->outbound && !c->established && !c->closed) pending.push_back(c.get());
    if (pending.size() < config_.accept_pending) return true;
    // A full table of handshakes must not lock out a peer that completes its own promptly: the
    // oldest that has sent nothing valid makes room, else the oldest stalled after its first
    // message. One whose next bytes already wait in its socket is about to go on, and stays.
    auto waiting = [](const Connection& c) {
        std::uint8_t byte = 0;
        return ::recv(c.link->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    };
    std::sort(pending.begin(), pending.end(), [](const Connection* a, const Connection* b) {
        const bool a_heard = a->handshake && a->handshake->heard_from_remote();
        const bool b_heard = b->handshake && b->handshake->heard_from_remote();
        return a_heard != b_heard ? !a_heard : a->accepted < b->accepted;
    });
    for (Connection* candidate : pending) {
        if (waiting(*candidate)) continue;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - candidate->accepted);
        if (evictions_.allow(held_back))
            log::warn(kLogTarget,
                      "closing the handshake of {}, stalled for {} ms, to make room for {} ({} more since)",
                      candidate->endpoint, waited.count(), remote, held_back);
        table_.fail(*candidate, wire::close_reason::kGeneric, "making room for a new handshake");
        return true;
    }
    if (refusals_.allow(held_back))
        log::warn(kLogTarget,
                  "refusing a connection from {}: {} handshakes under way ({} more refused since)", remote,
                  pending.size(), held_back);
    return false;
}

void Acceptor::pause(Listener& listener, int err) {
    // The listener stays readable while the process has no descriptor to accept with: stop
    // watching it for a while instead of spinning.
    listener.backoff =
        listener.backoff.count() == 0 ? kFirstPause : std::min(listener.backoff * 2, kLongestPause);
    listener.paused = true;
    listener.resume_at = Clock::now() + listener.backoff;
    poller_.change(listener.fd.get(), &listener.watch, 0);
    std::size_t held_back = 0;
    if (descriptor_warnings_.allow(held_back))
        log::warn(kLogTarget, "cannot accept connections on {}: {}; trying again in {} ms",
                  listener.bound.to_string(), tavrolune::errno_text(err), listener.backoff.count());
}

}  // namespace tavrolune_bus::detail

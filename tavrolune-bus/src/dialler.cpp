#include "tavrolune-bus/src/dialler.hpp"

#include <algorithm>

#include "tavrolune-bus/src/connections.hpp"

namespace tavrolune_bus::detail {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

Dialler::Dialler(const Config& config, Status& status) : config_(config), status_(status) {
    for (const auto& endpoint : config_.connect_endpoints) {
        ConnectTarget target;
        target.endpoint = endpoint;
        targets_.push_back(std::move(target));
    }
}

void Dialler::start(ConnectionTable& table) {
    for (std::size_t i = 0; i < targets_.size(); ++i) start_connect(table, i);
}

void Dialler::retry(ConnectionTable& table, Clock::time_point now) {
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        const auto& t = targets_[i];
        if (t.active != nullptr || now < t.next_attempt) continue;
        // An endpoint whose node we already have a transport with (it dialed us) is not dialed.
        if (!(t.zid && table.reaches(*t.zid))) start_connect(table, i);
    }
}

void Dialler::dial_hellos(ConnectionTable& table, const std::vector<wire::Hello>& hellos) {
    for (const auto& hello : hellos) {
        if (dialing_.contains(hello.zid)) continue;
        // Dials to scouted nodes are few at a time: a flood of Hellos naming listeners that
        // never answer must not take every descriptor. The next Hello of a node comes with its
        // next Scout.
        if (dialing_.size() >= kHelloDials) break;
        if (table.reaches(hello.zid)) continue;
        for (const auto& locator : hello.locators) {
            // Only addresses: a name would make this thread wait for a name server.
            auto addresses = net::resolve_tcp_endpoint(locator, true);
            if (!addresses) continue;
            if (Connection* c = dial(table, locator, addresses->front(), std::nullopt)) {
                c->hello_zid = hello.zid;
                dialing_.insert(hello.zid);
            }
            break;
        }
    }
}

void Dialler::start_connect(ConnectionTable& table, std::size_t target) {
    std::string endpoint;
    {
        std::lock_guard lock{status_.mutex};
        auto& t = targets_[target];
        t.backoff_ms = t.backoff_ms == 0 ? config_.connect_retry_period_init_ms
                                         : std::min(t.backoff_ms * 2, config_.connect_retry_period_max_ms);
        endpoint = t.endpoint;
    }
    auto addresses = net::resolve_tcp_endpoint(endpoint);
    if (!addresses) {
        attempt_failed(target, addresses.error().to_string());
        return;
    }
    dial(table, endpoint, addresses->front(), target);
}

Connection* Dialler::dial(ConnectionTable& table, const std::string& endpoint, const net::Address& address,
                          std::optional<std::size_t> target) {
    Result<tavrolune::UniqueFd> fd =
        table.full() ? Result<tavrolune::UniqueFd>{Error{ErrorKind::Io,
                                                         "connect to " + endpoint + ": too many sessions"}}
                     : net::start_connect(address);
    if (!fd) {
        if (target) {
            attempt_failed(*target, fd.error().to_string());
        } else {
            status_.notify();
        }
        return nullptr;
    }
    return &table.add(std::move(*fd), true, endpoint, target);
}

void Dialler::attempt_failed(std::size_t target, const std::string& why) {
    {
        std::lock_guard lock{status_.mutex};
        auto& t = targets_[target];
        t.tried = true;
        t.last_error = why;
        t.next_attempt = Clock::now() + std::chrono::milliseconds(t.backoff_ms);
    }
    status_.notify();
}

void Dialler::added(Connection& c) {
    if (!c.target) return;
    std::lock_guard lock{status_.mutex};
    targets_[*c.target].active = &c;
}

void Dialler::failed(const Connection& c, const std::string& why) {
    if (!c.target || c.established) return;
    std::lock_guard lock{status_.mutex};
    auto& t = targets_[*c.target];
    t.tried = true;
    t.last_error = why;
}

void Dialler::established(const Connection& c) {
    dialing_.erase(c.negotiated.remote_zid);
    if (!c.target) return;
    std::lock_guard lock{status_.mutex};
    auto& t = targets_[*c.target];
    t.tried = true;
    t.connected = true;
    t.backoff_ms = 0;
    t.zid = c.negotiated.remote_zid;
}

void Dialler::surplus(const Connection& c) {
    if (!c.target) return;
    std::lock_guard lock{status_.mutex};
    targets_[*c.target].zid = c.negotiated.remote_zid;
    targets_[*c.target].connected = true;
}

void Dialler::closed(const Connection& c) {
    if (c.established) dialing_.erase(c.negotiated.remote_zid);
    dialing_.erase(c.hello_zid);  // a failed dial may be tried again at the next Hello
    if (!c.target) return;
    std::lock_guard lock{status_.mutex};
    auto& t = targets_[*c.target];
    if (t.active == &c) t.active = nullptr;
    t.tried = true;
    t.next_attempt = Clock::now() + std::chrono::milliseconds(t.backoff_ms);
}

}  // namespace tavrolune_bus::detail

/*
 * Implements the atomic count of open connections, the worker's table of live connections, and two
 * hand-offs that bring results from other threads back onto a worker's event loop. The worker
 * holds each connection only weakly, keyed by its address, so tracking never keeps a connection
 * alive. read_piece_on_pool and make_responder also hold the worker weakly, and they post to its
 * io_context only while it still exists.
 */
#include "tavrolune-websrv/src/server/connection.hpp"

#include <boost/asio/post.hpp>

namespace tavrolune_websrv::server {

bool ConnectionGate::try_enter() noexcept {
    // A failed compare-exchange reloads `now`, so the limit is checked again against the current
    // count. With a limit of 2 and two threads racing from 1, only one of them reaches 2.
    std::size_t now = open_.load();
    do {
        if (now >= limit_) return false;
    } while (!open_.compare_exchange_weak(now, now + 1));
    // The peak only rises: it is raised to now + 1 unless another thread has already stored a
    // higher value.
    std::size_t peak = peak_.load();
    while (peak < now + 1 && !peak_.compare_exchange_weak(peak, now + 1)) {
    }
    return true;
}

void ConnectionGate::leave() noexcept {
    // fetch_sub returns the count before the decrement, so on_room_ runs only on a drop from limit
    // to limit - 1, not on every leave.
    if (open_.fetch_sub(1) == limit_ && on_room_) on_room_();
}

Worker::Worker(std::size_t index, ServerSettings settings)
    : index_(index), settings_(std::move(settings)), io_(1) {}

void Worker::track(const std::shared_ptr<Connection>& connection) {
    connections_[connection.get()] = connection;
}

void Worker::untrack(const Connection* connection) { connections_.erase(connection); }

void Worker::shut_down_all(bool graceful) {
    // The weak pointers are copied out first, because shut_down may untrack and so erase from
    // connections_ while the loop runs.
    std::vector<std::weak_ptr<Connection>> all;
    all.reserve(connections_.size());
    for (const auto& [key, weak] : connections_) all.push_back(weak);
    for (const auto& weak : all)
        if (auto c = weak.lock()) c->shut_down(graceful);
}

void read_piece_on_pool(const std::shared_ptr<Worker>& worker, BodySource& source,
                        std::span<std::uint8_t> into,
                        std::function<void(tavrolune::Result<std::size_t>)> done) {
    std::weak_ptr<Worker> weak = worker;
    run_blocking([weak, &source, into, done = std::move(done)]() mutable {
        auto result = std::make_shared<tavrolune::Result<std::size_t>>(source.read(into));
        if (auto w = weak.lock())
            asio::post(w->io(), [result, done = std::move(done)] { done(std::move(*result)); });
    });
}

Responder make_responder(const std::shared_ptr<Worker>& worker, std::shared_ptr<void> owner,
                         std::function<void(Response)> deliver) {
    std::weak_ptr<Worker> weak_worker = worker;
    return Responder(
        [weak_worker, owner = std::move(owner), deliver = std::move(deliver)](Response response) {
            auto w = weak_worker.lock();
            if (!w) return;
            auto boxed = std::make_shared<Response>(std::move(response));
            asio::post(w->io(), [owner, deliver, boxed] { deliver(std::move(*boxed)); });
        });
}

}  // namespace tavrolune_websrv::server

#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-bus/src/batch_reader.hpp"
#include "tavrolune-bus/src/delivery.hpp"
#include "tavrolune-bus/src/handshake.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "tavrolune-bus/src/reassembly.hpp"
#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// What the network thread's parts share: the epoll set they register with, the state the opening
// session waits for, and the connections themselves.
namespace tavrolune_bus::detail {

// What epoll reports on: the tag says what the pointer is.
struct Watch {
    enum class Kind : std::uint8_t {
        Wake,
        Listener,
        Connection,
        ScoutGroup,
        ScoutUnicast,
        DeferredWrites,
        Rouse
    } kind;
    void* object = nullptr;
};

// The network thread's epoll set (waited on by a receiver that serves the session too).
class Poller {
public:
    tavrolune::Result<void> open();
    void add(int fd, Watch* w, std::uint32_t events) const { control(EPOLL_CTL_ADD, fd, w, events); }
    void change(int fd, Watch* w, std::uint32_t events) const { control(EPOLL_CTL_MOD, fd, w, events); }
    void remove(int fd) const { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }
    int wait(epoll_event* events, int most, std::chrono::milliseconds timeout) const {
        return ::epoll_wait(epoll_.get(), events, most, static_cast<int>(timeout.count()));
    }

private:
    void control(int op, int fd, Watch* w, std::uint32_t events) const {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = w;
        ::epoll_ctl(epoll_.get(), op, fd, &ev);
    }
    tavrolune::UniqueFd epoll_;
};

// What the opening session waits for (its connect endpoints tried, the first declarations of the
// peers): the network thread changes it under the lock and says so.
struct Status {
    mutable std::mutex mutex;
    std::condition_variable changed;
    void notify() {
        { std::lock_guard lock{mutex}; }
        changed.notify_all();
    }
};

// One TCP connection, from the connect or accept on; a face of the routing once established.
// The network thread's alone.
struct Connection {
    using Clock = std::chrono::steady_clock;

    Connection(std::uint64_t id, bool outbound, std::string endpoint, ReassemblyBudget& budget,
               std::size_t max_message);

    std::uint64_t id;
    bool outbound;
    std::string endpoint;               // dialed endpoint, or the remote address
    std::optional<std::size_t> target;  // index of the connect endpoint it serves
    ZenohId hello_zid;                  // the id a Hello announced, when dialed because of it
    std::shared_ptr<Link> link;
    Watch watch{Watch::Kind::Connection, nullptr};

    bool connecting = false;  // a dial whose connect is under way
    bool closed = false;
    std::optional<Handshake> handshake;  // until established
    Clock::time_point accepted;          // when it was accepted or dialed
    Clock::time_point deadline;          // of the handshake

    bool established = false;
    bool face = false;  // a face of the routing
    Negotiated negotiated;
    BatchReader reader;
    std::uint64_t rx_last_sn[2] = {0, 0};  // best effort, reliable
    Reassembly defrag[2];
    Clock::time_point last_rx;
    // Its turns (Inbound): the last it had; whether it spent all of it on routing; whether it held
    // a batch back, to go on from `resume_at` (a network message in a Frame whose sequence
    // number was accepted or not) with the batch and those after it kept in the reader.
    std::uint64_t turn = 0;
    bool routing_heavy = false;
    bool held = false;
    std::size_t resume_at = 0;
    bool resume_accept = false;
    // What full queues left of what it brought (samples published with Block): until they are
    // in, the link is not read (`paused`), so that its sender waits rather than loses them.
    std::vector<Delivery::Left> left;
    bool paused = false;

    // The events the epoll set reports for it, changed by the network thread (reading) and by
    // its link's senders (writability, once a write was cut short), under `events_mutex`.
    std::mutex events_mutex;
    bool read_wanted = true;
    bool write_wanted = false;
};

}  // namespace tavrolune_bus::detail

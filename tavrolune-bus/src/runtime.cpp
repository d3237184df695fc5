#include "tavrolune-bus/src/runtime.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::last_os_error;
using tavrolune::os_error;
using tavrolune::Result;
namespace log = tavrolune::log;

namespace {

constexpr std::string_view kLogTarget = "tavrolune_bus";
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kInitialDeclarationsWait = std::chrono::milliseconds(500);
// Out of descriptors, a listener rests this long at first, doubling up to the longest.
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(1600);

// Connections the kernel holds for the listener before it drops new ones: far more than the
// handshakes under way, so that a flood of stalled ones leaves room for those that complete.
constexpr int kListenBacklog = 1024;
constexpr int kAcceptsPerRound = 16;
// Declarations and interests one link may have handled in a round before the others' turn: its
// further reads wait for the next round.
constexpr std::size_t kRoutedPerRound = 2048;
// What such a link reads at once (about as many declarations again).
constexpr std::size_t kRoutingRead = std::size_t{64} * 1024;
// While bulk declarations wait for a link to take what it was given, the routing looks again
// this often.
constexpr auto kBulkPoll = std::chrono::milliseconds(5);
// A link's queue that has been idle this long gives its memory back.
constexpr auto kIdleQueue = std::chrono::seconds(1);
// Memory given back to the allocator past which it is returned to the system.
constexpr std::size_t kTrimAfter = 1u << 20;

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Publishers and connections

PublisherState::PublisherState(std::shared_ptr<Routing> r, KeyExpr k)
    : key(std::move(k)), routing(std::move(r)), publication(routing->add_publisher(key)) {}

PublisherState::~PublisherState() { routing->remove_publisher(publication.id); }

Connection::Connection(std::uint64_t connection_id, bool is_outbound, std::string where,
                       ReassemblyBudget& budget, std::size_t max_message)
    : id(connection_id),
      outbound(is_outbound),
      endpoint(std::move(where)),
      defrag{{budget, max_message, endpoint}, {budget, max_message, endpoint}} {}

// ---------------------------------------------------------------------------------------------
// Start and stop

Runtime::Runtime(Config config)
    : config_(std::move(config)),
      zid_(config_.id.value_or(ZenohId::random())),
      mode_(config_.mode),
      routing_(std::make_shared<Routing>(
          mode_, Routing::Limits{config_.face_declaration_bytes, config_.declaration_limit_bytes})),
      send_budget_(std::make_shared<SendBudget>(config_.send_limit_bytes)),
      buffers_(BufferPool::create()),
      reassembly_(config_.reassembly_limit_bytes, buffers_) {}

Runtime::~Runtime() { close(); }

Result<std::shared_ptr<Runtime>> Runtime::start(Config config) {
    std::shared_ptr<Runtime> rt{new Runtime(std::move(config))};
    TAVROLUNE_TRY_VOID(rt->setup());
    rt->thread_ = std::thread([raw = rt.get()] { raw->run(); });
    if (auto waited = rt->wait_for_first_connections(); !waited) {
        rt->close();
        return std::move(waited).error();
    }
    return rt;
}

Result<void> Runtime::setup() {
    epoll_ = tavrolune::UniqueFd{::epoll_create1(EPOLL_CLOEXEC)};
    if (!epoll_) return last_os_error("epoll_create1");
    wake_ = tavrolune::UniqueFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (!wake_) return last_os_error("eventfd");
    watch(wake_.get(), &wake_watch_, EPOLLIN);

    // Sessions never take the descriptors the program needs for itself.
    session_limit_ = config_.max_sessions;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const auto room = files.rlim_cur > 2 * kReservedDescriptors ? files.rlim_cur - kReservedDescriptors
                                                                    : files.rlim_cur / 2;
        session_limit_ = std::min<std::size_t>(session_limit_, room);
    }

    for (const auto& endpoint : config_.effective_listen_endpoints()) {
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
        watch(listener->fd.get(), &listener->watch, EPOLLIN);
        listeners_.push_back(std::move(listener));
    }

    for (const auto& endpoint : config_.connect_endpoints) {
        ConnectTarget target;
        target.endpoint = endpoint;
        targets_.push_back(std::move(target));
    }

    TAVROLUNE_TRY(scouting_, Scouting::open(config_, zid_, mode_));
    if (scouting_) {
        if (scouting_->group_fd() >= 0) watch(scouting_->group_fd(), &scout_group_watch_, EPOLLIN);
        watch(scouting_->unicast_fd(), &scout_unicast_watch_, EPOLLIN);
    }
    // Without a listen endpoint a peer takes a random port of every interface: say where it is.
    const auto announced = locators();
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        const std::string bound = "tcp/" + listeners_[i]->bound.to_string();
        if (bound == announced[i]) {
            log::info(kLogTarget, "listening on {}", bound);
        } else {
            log::info(kLogTarget, "listening on {}, announced as {}", bound, announced[i]);
        }
    }
    last_periodic_ = Clock::now();
    for (std::size_t i = 0; i < targets_.size(); ++i) start_connect(i);
    return tavrolune::ok();
}

Result<void> Runtime::wait_for_first_connections() {
    std::unique_lock lock{status_mutex_};
    const auto start = Clock::now();
    // Every connect endpoint gets its first attempt.
    status_changed_.wait_until(lock, start + std::chrono::milliseconds(config_.connect_timeout_ms), [this] {
        return std::all_of(targets_.begin(), targets_.end(), [](const ConnectTarget& t) { return t.tried; });
    });
    auto any_established = [this] { return routing_->any_face(); };
    if (mode_ == Mode::Client) {
        if (!any_established() && targets_.empty() && scouting_) {
            status_changed_.wait_until(lock, start + std::chrono::milliseconds(config_.scouting_timeout_ms),
                                       any_established);
        }
        if (!any_established()) {
            std::string list;
            for (const auto& t : targets_) list += (list.empty() ? "" : ", ") + t.endpoint;
            std::string why;
            for (const auto& t : targets_)
                if (!t.last_error.empty()) why = t.last_error;
            return Error{ErrorKind::Io,
                         "Unable to connect to any of [" + list + "]" + (why.empty() ? "" : ": " + why)};
        }
    } else {
        for (const auto& t : targets_) {
            if (!t.connected && config_.connect_exit_on_failure.get(mode_))
                return Error{ErrorKind::Io, "Unable to connect to " + t.endpoint + ": " + t.last_error};
        }
        if (scouting_ && config_.scouting_delay_ms > 0)
            status_changed_.wait_until(lock, start + std::chrono::milliseconds(config_.scouting_delay_ms),
                                       [this] { return stopping_.load(); });
    }
    // The first declarations of the peers reached so far, so that a publication right after open
    // finds their subscribers.
    status_changed_.wait_for(lock, kInitialDeclarationsWait,
                             [this] { return routing_->initial_declarations_done(); });
    return tavrolune::ok();
}

void Runtime::close() {
    if (stopping_.exchange(true)) {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return;
    }
    if (wake_) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    // The network thread is gone: what it owned is this thread's now.
    for (auto& c : connections_) {
        if (c->established) {
            c->link->send_transport([](codec::Writer& w) { wire::encode_close(w, {}); });
            c->link->drain(std::chrono::milliseconds(100));
        }
        c->link->close();
        leave_routing(*c);
        c->closed = true;
    }
    connections_.clear();
    for (auto& queue : routing_->take_subscribers()) queue->close();
    notify_status();
}

void Runtime::post(std::function<void()> command) {
    {
        std::lock_guard lock{commands_mutex_};
        commands_.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void Runtime::watch(int fd, Watch* w, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = w;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void Runtime::notify_status() {
    { std::lock_guard lock{status_mutex_}; }
    status_changed_.notify_all();
}

std::vector<std::string> Runtime::locators() const {
    std::vector<std::string> out;
    char text[INET_ADDRSTRLEN] = {};
    if (scouting_) {
        const in_addr iface = scouting_->interface();
        ::inet_ntop(AF_INET, &iface, text, sizeof text);
    }
    for (const auto& l : listeners_) {
        if (l->bound.unspecified()) {
            // A wildcard listener is reached through the scouting interface (loopback here).
            const std::string host = scouting_ ? std::string(text) : std::string("127.0.0.1");
            out.push_back("tcp/" + host + ":" + std::to_string(l->bound.port()));
        } else {
            out.push_back("tcp/" + l->bound.to_string());
        }
    }
    return out;
}

std::vector<ZenohId> Runtime::connected() const { return routing_->connected(); }

// ---------------------------------------------------------------------------------------------
// The network thread

void Runtime::run() {
    epoll_event events[64];
    auto timeout = kTick;
    while (!stopping_.load()) {
        const int n = ::epoll_wait(epoll_.get(), events, 64, static_cast<int>(timeout.count()));
        for (int i = 0; i < n; ++i) {
            auto* w = static_cast<Watch*>(events[i].data.ptr);
            switch (w->kind) {
                case Watch::Kind::Wake: {
                    std::uint64_t count = 0;
                    (void)!::read(wake_.get(), &count, sizeof count);
                    break;
                }
                case Watch::Kind::Listener:
                    on_accept(*static_cast<Listener*>(w->object));
                    break;
                case Watch::Kind::Connection: {
                    auto* c = static_cast<Connection*>(w->object);
                    if (!c->closed) on_connection_event(*c, events[i].events);
                    break;
                }
                case Watch::Kind::ScoutGroup:
                    on_scouting(true);
                    break;
                case Watch::Kind::ScoutUnicast:
                    on_scouting(false);
                    break;
            }
        }
        std::vector<std::function<void()>> commands;
        {
            std::lock_guard command_lock{commands_mutex_};
            commands.swap(commands_);
        }
        for (auto& command : commands) command();
        const auto now = Clock::now();
        // What faces are owed in bulk goes on a slice at a time, between the rounds' other work.
        const auto work = routing_->work(now);
        close_faces(nullptr, work.closings);
        departing_ = work.departing;
        timeout = work.more ? std::chrono::milliseconds(0) : work.waiting ? kBulkPoll : kTick;
        if (now - last_periodic_ >= kTick) {
            last_periodic_ = now;
            periodic(now);
        }
        reap();
    }
}

Connection* Runtime::find(std::uint64_t id) {
    for (auto& c : connections_)
        if (c->id == id && !c->closed) return c.get();
    return nullptr;
}

bool Runtime::admit(const std::string& remote) {
    std::size_t held_back = 0;
    if (connections_.size() >= session_limit_) {
        if (refusals_.allow(held_back))
            log::warn(kLogTarget,
                      "refusing a connection from {}: {} sessions already ({} more refused since)", remote,
                      connections_.size(), held_back);
        return false;
    }
    std::vector<Connection*> pending;
    for (auto& c : connections_)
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
        fail(*candidate, wire::close_reason::kGeneric, "making room for a new handshake");
        return true;
    }
    if (refusals_.allow(held_back))
        log::warn(kLogTarget,
                  "refusing a connection from {}: {} handshakes under way ({} more refused since)", remote,
                  pending.size(), held_back);
    return false;
}

void Runtime::pause(Listener& listener, int err) {
    // The listener stays readable while the process has no descriptor to accept with: stop
    // watching it for a while instead of spinning.
    listener.backoff =
        listener.backoff.count() == 0 ? kFirstPause : std::min(listener.backoff * 2, kLongestPause);
    listener.paused = true;
    listener.resume_at = Clock::now() + listener.backoff;
    epoll_event ev{};
    ev.data.ptr = &listener.watch;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener.fd.get(), &ev);
    std::size_t held_back = 0;
    if (descriptor_warnings_.allow(held_back))
        log::warn(kLogTarget, "cannot accept connections on {}: {}; trying again in {} ms",
                  listener.bound.to_string(), tavrolune::errno_text(err), listener.backoff.count());
}

void Runtime::on_accept(Listener& listener) {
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
        add_connection(std::move(fd), false, remote, std::nullopt);
    }
}

Connection* Runtime::dial(const std::string& endpoint, const net::Address& address,
                          std::optional<std::size_t> target) {
    Result<tavrolune::UniqueFd> fd =
        connections_.size() >= session_limit_
            ? Result<tavrolune::UniqueFd>{Error{ErrorKind::Io,
                                                "connect to " + endpoint + ": too many sessions"}}
            : net::start_connect(address);
    if (!fd) {
        if (target) {
            std::lock_guard lock{status_mutex_};
            auto& t = targets_[*target];
            t.tried = true;
            t.last_error = fd.error().to_string();
            t.next_attempt = Clock::now() + std::chrono::milliseconds(t.backoff_ms);
        }
        notify_status();
        return nullptr;
    }
    return &add_connection(std::move(*fd), true, endpoint, target);
}

Connection& Runtime::add_connection(tavrolune::UniqueFd fd, bool outbound, std::string endpoint,
                                    std::optional<std::size_t> target) {
    net::tune_link_socket(fd.get());
    auto owned =
        std::make_unique<Connection>(next_connection_id_++, outbound, std::move(endpoint), reassembly_,
                                     static_cast<std::size_t>(config_.max_message_size));
    Connection& c = *owned;
    c.target = target;
    c.accepted = Clock::now();
    c.last_rx = c.accepted;
    const Handshake::Ours ours{zid_, mode_, config_.batch_size, config_.lease_ms};
    c.handshake = outbound ? Handshake::opener(ours) : Handshake::acceptor(ours);
    // A dialed socket reports its connect as writability; an accepted one waits for an InitSyn.
    c.connecting = outbound;
    const auto limit =
        outbound ? std::min(config_.connect_timeout_ms, config_.open_timeout_ms) : config_.open_timeout_ms;
    c.deadline = c.accepted + std::chrono::milliseconds(limit);
    Connection* raw = &c;
    const int raw_fd = fd.get();
    const std::uint64_t id = c.id;
    c.link = std::make_shared<Link>(
        std::move(fd),
        [this, raw, raw_fd](bool blocked) {
            epoll_event ev{};
            ev.events = EPOLLIN | (blocked ? EPOLLOUT : 0u);
            ev.data.ptr = &raw->watch;
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, raw_fd, &ev);
        },
        [this, id] {
            post([this, id] {
                Connection* conn = find(id);
                if (conn == nullptr) return;
                if (!conn->link->overflowed()) {
                    fail(*conn, wire::close_reason::kGeneric, "write failed");
                    return;
                }
                close_faces(conn, {{id, wire::close_reason::kGeneric,
                                    "does not read what it is sent (declarations and answers past " +
                                        std::to_string(config_.queue_limit_bytes) + " bytes waiting)"}});
            });
        },
        send_budget_);
    c.watch.object = raw;
    watch(raw_fd, &c.watch, outbound ? EPOLLIN | EPOLLOUT : EPOLLIN);
    if (target) {
        std::lock_guard lock{status_mutex_};
        targets_[*target].active = raw;
    }
    connections_.push_back(std::move(owned));
    return c;
}

void Runtime::start_connect(std::size_t target) {
    std::string endpoint;
    {
        std::lock_guard lock{status_mutex_};
        auto& t = targets_[target];
        t.backoff_ms = t.backoff_ms == 0 ? config_.connect_retry_period_init_ms
                                         : std::min(t.backoff_ms * 2, config_.connect_retry_period_max_ms);
        endpoint = t.endpoint;
    }
    auto addresses = net::resolve_tcp_endpoint(endpoint);
    if (!addresses) {
        {
            std::lock_guard lock{status_mutex_};
            auto& t = targets_[target];
            t.tried = true;
            t.last_error = addresses.error().to_string();
            t.next_attempt = Clock::now() + std::chrono::milliseconds(t.backoff_ms);
        }
        notify_status();
        return;
    }
    dial(endpoint, addresses->front(), target);
}

void Runtime::on_connection_event(Connection& c, std::uint32_t events) {
    if (c.connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        if (auto done = net::finish_connect(c.link->fd()); !done) {
            fail(c, wire::close_reason::kGeneric, done.error().to_string());
            return;
        }
        c.connecting = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c.watch;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.link->fd(), &ev);
        const auto step = c.handshake->start();
        c.link->send_handshake([&step](codec::Writer& w) { w.raw(step.reply); });
        return;
    }
    if (events & EPOLLOUT) c.link->on_writable();
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) on_readable(c);
}

void Runtime::on_readable(Connection& c) {
    // Read until the socket is empty, handling every complete batch; a partial batch waits for
    // the next read, so a slow or stalled peer costs this link only. A link that keeps the
    // routing busy reads again in the next round, after the others.
    routed_ = 0;
    // While the subscriptions of links gone are still ending, those that bring many new ones
    // wait: what they declare cannot pile up faster than it is taken down.
    if (departing_ && c.routing_heavy) return;
    for (int round = 0; round < 16 && !c.closed && routed_ < kRoutedPerRound; ++round) {
        // A link that brought many declarations last time reads less at once.
        const auto outcome = c.reader.read(
            c.link->fd(), read_scratch_,
            [&](std::span<const std::uint8_t> b) {
                const bool go_on = !c.closed && process_batch(c, b);
                delivery_.hand_over();  // what the batch held for each queue, at once
                return go_on;
            },
            c.routing_heavy ? kRoutingRead : ReadScratch::kReadSize);
        c.routing_heavy = routed_ >= kRoutedPerRound;
        switch (outcome.status) {
            case BatchReader::Status::Ended:
                fail(c, wire::close_reason::kGeneric, "connection closed by the peer");
                return;
            case BatchReader::Status::Failed:
                fail(c, wire::close_reason::kGeneric, tavrolune::errno_text(outcome.error));
                return;
            case BatchReader::Status::Stopped:
                return;
            case BatchReader::Status::Drained:
            case BatchReader::Status::More:
                break;
        }
        if (outcome.bytes > 0) c.last_rx = Clock::now();
        if (outcome.status == BatchReader::Status::Drained) return;
    }
}

bool Runtime::process_batch(Connection& c, std::span<const std::uint8_t> batch) {
    // Samples of this batch share one copy of it, made when the first of them is delivered.
    batch_ = batch;
    batch_copy_.reset();
    last_push_.reset();
    codec::Reader r{batch};
    wire::TransportMessage m;
    wire::NetworkMessage n;
    while (!r.empty()) {
        if (auto decoded = wire::decode_transport(r, m); !decoded) {
            fail(c, wire::close_reason::kInvalid, decoded.error().to_string());
            return false;
        }
        if (!c.established) {
            if (!step_handshake(c, m)) return false;
            continue;
        }
        switch (m.kind) {
            case wire::TransportKind::Frame: {
                if (m.frame.sn > c.negotiated.sn_mask) {
                    fail(c, wire::close_reason::kInvalid, "sequence number out of range");
                    return false;
                }
                const bool accept = accept_sn(c, m.frame.reliable, m.frame.sn);
                // Network messages run to the end of the batch or to the next transport message.
                while (!r.empty() && !wire::is_transport_header(r.peek())) {
                    if (auto decoded = wire::decode_network(r, n); !decoded) {
                        fail(c, wire::close_reason::kInvalid, decoded.error().to_string());
                        return false;
                    }
                    if (accept && !handle_network(c, n, nullptr)) return false;
                }
                break;
            }
            case wire::TransportKind::Fragment:
                if (!process_fragment(c, m)) return false;
                break;
            case wire::TransportKind::KeepAlive:
            case wire::TransportKind::Oam:
            case wire::TransportKind::Join:
                break;
            case wire::TransportKind::Close:
                log::debug(kLogTarget, "{} closed by {} (reason {})", c.endpoint,
                           c.negotiated.remote_zid.to_string(), m.close.reason);
                teardown(c);
                return false;
            case wire::TransportKind::Init:
            case wire::TransportKind::Open:
                fail(c, wire::close_reason::kInvalid, "handshake message on an open transport");
                return false;
        }
    }
    return true;
}

bool Runtime::step_handshake(Connection& c, const wire::TransportMessage& m) {
    const auto step = c.handshake->on_message(m);
    if (!step.reply.empty()) c.link->send_handshake([&step](codec::Writer& w) { w.raw(step.reply); });
    switch (step.status) {
        case Handshake::Status::Pending:
            return true;
        case Handshake::Status::Failed:
            fail(c, step.close_reason.value_or(wire::close_reason::kGeneric), step.why);
            return false;
        case Handshake::Status::Established:
            break;
    }
    c.negotiated = c.handshake->negotiated();
    c.handshake.reset();
    const Negotiated& n = c.negotiated;
    // As if the sequence number before the remote's first had been received.
    c.rx_last_sn[0] = c.rx_last_sn[1] = (n.remote_initial_sn - 1) & n.sn_mask;
    c.link->configure(n.batch_size, n.sn_mask, n.our_initial_sn, config_.queue_limit_bytes,
                      std::chrono::microseconds(config_.block_wait_us));
    established(c);
    return c.established;
}

bool Runtime::accept_sn(Connection& c, bool reliable, std::uint64_t sn) {
    auto& last = c.rx_last_sn[reliable ? 1 : 0];
    const std::uint64_t gap = (sn - last) & c.negotiated.sn_mask;
    if (gap == 0 || gap > (c.negotiated.sn_mask >> 1)) {
        // A duplicate or an old frame; the message in reassembly cannot be completed either.
        c.defrag[reliable ? 1 : 0].reset();
        return false;
    }
    last = sn;
    return true;
}

bool Runtime::process_fragment(Connection& c, const wire::TransportMessage& m) {
    const auto& f = m.fragment;
    if (f.sn > c.negotiated.sn_mask) {
        fail(c, wire::close_reason::kInvalid, "sequence number out of range");
        return false;
    }
    if (!accept_sn(c, f.reliable, f.sn)) return true;
    auto outcome = c.defrag[f.reliable ? 1 : 0].on_fragment(f, m.fragment_payload, c.negotiated.sn_mask,
                                                            c.negotiated.patch > 0);
    if (!outcome.dropped.empty()) {
        std::size_t held_back = 0;
        if (closing_warnings_.allow(held_back))
            log::warn(kLogTarget, "dropping {} from {} ({} more dropped or closed since)", outcome.dropped,
                      c.endpoint, held_back);
        return true;
    }
    if (!outcome.message) return true;
    codec::Reader r{*outcome.message};
    wire::NetworkMessage n;
    if (auto decoded = wire::decode_network(r, n); !decoded) {
        fail(c, wire::close_reason::kInvalid, decoded.error().to_string());
        return false;
    }
    return handle_network(c, n, outcome.message);
}

void Runtime::established(Connection& c) {
    const ZenohId& remote = c.negotiated.remote_zid;
    // One transport per remote node: of two links, the one dialed by the node with the greater
    // id stays (both ends agree on that without talking), the other is closed as surplus.
    for (auto& other : connections_) {
        if (other.get() == &c || !other->established || other->closed ||
            !(other->negotiated.remote_zid == remote))
            continue;
        const auto dialer = [this](const Connection& x) {
            return x.outbound ? zid_ : x.negotiated.remote_zid;
        };
        const ZenohId keep_dialer = zid_ < remote ? remote : zid_;
        const bool new_wins = dialer(c) == keep_dialer && !(dialer(*other) == keep_dialer);
        Connection& loser = new_wins ? *other : c;
        leave_routing(loser);
        loser.link->send_transport([](codec::Writer& w) {
            wire::encode_close(w, {.reason = wire::close_reason::kMaxLinks, .session = false});
        });
        loser.link->drain(std::chrono::milliseconds(50));
        if (!new_wins) {
            // The surplus link never becomes a transport of its own.
            if (c.target) {
                std::lock_guard lock{status_mutex_};
                targets_[*c.target].zid = remote;
                targets_[*c.target].connected = true;
            }
            teardown(c);
            return;
        }
        teardown(loser);
        break;
    }
    c.established = true;
    c.last_rx = Clock::now();
    dialing_.erase(remote);
    if (c.target) {
        std::lock_guard lock{status_mutex_};
        auto& t = targets_[*c.target];
        t.tried = true;
        t.connected = true;
        t.backoff_ms = 0;
        t.zid = remote;
    }
    log::debug(kLogTarget, "transport with {} {} over {}", mode_name(c.negotiated.remote_mode),
               remote.to_string(), c.endpoint);
    routing_->add_face(c.id, remote, c.negotiated.remote_mode, c.link);
    c.face = true;
    notify_status();
}

void Runtime::leave_routing(Connection& c) {
    // Out of the routing before the peer hears of the end (a Close, or the stream ending):
    // whoever it tells finds the transport gone.
    if (!c.face) return;
    c.face = false;
    routing_->remove_face(c.id);
}

void Runtime::fail(Connection& c, std::uint8_t reason, const std::string& why) {
    if (c.closed) return;
    log::debug(kLogTarget, "closing link {}: {}", c.endpoint, why);
    if (c.target && !c.established) {
        std::lock_guard lock{status_mutex_};
        auto& t = targets_[*c.target];
        t.tried = true;
        t.last_error = why;
    }
    if (!c.connecting && reason != wire::close_reason::kGeneric) {
        leave_routing(c);
        c.link->send_transport(
            [reason](codec::Writer& w) { wire::encode_close(w, {.reason = reason, .session = true}); });
        c.link->drain(std::chrono::milliseconds(20));
    }
    teardown(c);
}

void Runtime::teardown(Connection& c) {
    if (c.closed) return;
    const bool was_established = c.established;
    c.closed = true;
    leave_routing(c);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.link->fd(), nullptr);
    c.link->close();
    c.defrag[0].reset();
    c.defrag[1].reset();
    if (was_established) dialing_.erase(c.negotiated.remote_zid);
    dialing_.erase(c.hello_zid);  // a failed dial may be tried again at the next Hello
    if (c.target) {
        std::lock_guard lock{status_mutex_};
        auto& t = targets_[*c.target];
        if (t.active == &c) t.active = nullptr;
        t.tried = true;
        t.next_attempt = Clock::now() + std::chrono::milliseconds(t.backoff_ms);
    }
    if (was_established)
        log::debug(kLogTarget, "transport with {} closed", c.negotiated.remote_zid.to_string());
    notify_status();
}

void Runtime::reap() {
    std::erase_if(connections_, [](const auto& c) { return c->closed; });
}

void Runtime::periodic(Clock::time_point now) {
    const auto keep_alive_every =
        std::chrono::milliseconds(config_.lease_ms / std::max<std::uint32_t>(config_.keep_alive, 1));
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        Connection& c = *connections_[i];
        if (c.closed) continue;
        if (!c.established) {
            if (now > c.deadline) fail(c, wire::close_reason::kGeneric, "handshake timed out");
            continue;
        }
        if (now - c.last_rx > std::chrono::milliseconds(c.negotiated.remote_lease_ms)) {
            fail(c, wire::close_reason::kExpired, "lease expired");
            continue;
        }
        if (now - c.link->last_sent() >= keep_alive_every)
            c.link->send_transport([](codec::Writer& w) { wire::encode_keep_alive(w); });
        c.link->release_idle(kIdleQueue);
    }
    give_memory_back(now);
    buffers_->release_idle(now);
    for (auto& listener : listeners_) {
        if (!listener->paused || now < listener->resume_at) continue;
        listener->paused = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &listener->watch;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener->fd.get(), &ev);
        on_accept(*listener);
    }
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        const auto& t = targets_[i];
        if (t.active != nullptr || now < t.next_attempt) continue;
        // An endpoint whose node we already have a transport with (it dialed us) is not dialed.
        const bool reached =
            t.zid && std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
                return c->established && !c->closed && c->negotiated.remote_zid == *t.zid;
            });
        if (!reached) start_connect(i);
    }
    if (scouting_) scouting_->tick(now);
}

void Runtime::give_memory_back(Clock::time_point now) {
    // Queues, partial messages and declarations that a peer made us hold and then let go of (a
    // link or a message that ended) are freed, but the allocator keeps their pages: once a good
    // share of them is gone, they go back to the system.
    const std::size_t held = send_budget_->used() + reassembly_.used() + routing_->declared_bytes();
    held_peak_ = std::max(held_peak_, held);
    if (held_peak_ < held + kTrimAfter || now - last_trim_ < std::chrono::seconds(1)) return;
    ::malloc_trim(0);
    held_peak_ = held;
    last_trim_ = now;
}

void Runtime::on_scouting(bool group) {
    const auto hellos = scouting_->on_readable(group, locators());
    for (const auto& hello : hellos) {
        if (dialing_.contains(hello.zid)) continue;
        // Dials to scouted nodes are few at a time: a flood of Hellos naming listeners that
        // never answer must not take every descriptor. The next Hello of a node comes with its
        // next Scout.
        if (dialing_.size() >= kHelloDials) break;
        const bool known = std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
            return c->established && !c->closed && c->negotiated.remote_zid == hello.zid;
        });
        if (known) continue;
        for (const auto& locator : hello.locators) {
            // Only addresses: a name would make this thread wait for a name server.
            auto addresses = net::resolve_tcp_endpoint(locator, true);
            if (!addresses) continue;
            if (Connection* c = dial(locator, addresses->front(), std::nullopt)) {
                c->hello_zid = hello.zid;
                dialing_.insert(hello.zid);
            }
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Network messages

bool Runtime::close_faces(const Connection* c, const Routing::Closings& closings) {
    bool self = false;
    for (const auto& closing : closings) {
        Connection* target = find(closing.face);
        if (target == nullptr) continue;
        std::size_t held_back = 0;
        if (closing_warnings_.allow(held_back))
            log::warn(kLogTarget, "closing link {}: it {} ({} more dropped or closed since)",
                      target->endpoint, closing.why, held_back);
        self |= target == c;
        fail(*target, closing.reason, closing.why);
    }
    return !self;
}

bool Runtime::apply(Connection& c, const Routing::Answer& answer, std::string_view what) {
    if (!answer.ignored.empty())
        log::debug(kLogTarget, "ignoring {} from {}: {}", what, c.endpoint, answer.ignored);
    std::size_t held_back = 0;
    if (!answer.refused.empty() && refusal_warnings_.allow(held_back))
        log::warn(kLogTarget, "refusing {} from {}: {} ({} more refused since)", what, c.endpoint,
                  answer.refused, held_back);
    return close_faces(&c, answer.closings);
}

bool Runtime::handle_network(Connection& c, const wire::NetworkMessage& m,
                             const std::shared_ptr<const std::vector<std::uint8_t>>& storage) {
    if (m.kind != wire::NetworkKind::Push) last_push_.reset();  // it may change the routes
    switch (m.kind) {
        case wire::NetworkKind::Push:
            return handle_push(c, m.push, storage);
        case wire::NetworkKind::Declare: {
            ++routed_;
            const bool final_of_interest = m.declare.kind == wire::DeclKind::Final;
            if (!apply(c, routing_->on_declare(c.id, m.declare), "a declaration")) return false;
            if (final_of_interest) notify_status();
            break;
        }
        case wire::NetworkKind::Interest:
            ++routed_;
            if (!apply(c, routing_->on_interest(c.id, m.interest), "an interest")) return false;
            break;
        case wire::NetworkKind::Request: {
            const std::uint32_t id = m.request_id;
            c.link->send([id](codec::Writer& w) { wire::encode_response_final(w, id); }, {}, 16,
                         CongestionControl::Block, true);
            break;
        }
        case wire::NetworkKind::Response:
        case wire::NetworkKind::ResponseFinal:
        case wire::NetworkKind::Oam:
            break;
    }
    return !c.closed;
}

bool Runtime::handle_push(Connection& c, const wire::Push& push,
                          const std::shared_ptr<const std::vector<std::uint8_t>>& storage) {
    if (!last_push_.matches(push.key)) {
        auto found = routing_->route_of_push(c.id, push.key);
        if (found.closing) return close_faces(&c, {*found.closing});
        if (!found.route) {
            log::debug(kLogTarget, "dropping a publication from {} on {}", c.endpoint, found.dropped);
            return true;
        }
        last_push_.remember(push.key, std::move(found));
    }
    const Routing::PushRoute& found = last_push_.found;
    const Route& route = *found.route;
    if (route.local.empty() && route.remote.empty()) return true;
    const std::string& key = *found.key;
    const auto& body = push.body;
    if (!route.local.empty()) {
        Sample sample;
        sample.key = key;
        sample.kind = body.del ? SampleKind::Delete : SampleKind::Put;
        sample.timestamp = body.timestamp ? body.timestamp : push.timestamp;
        if (body.encoding_id != 0 || body.schema)
            sample.encoding =
                Encoding{body.encoding_id,
                         body.schema ? std::optional<std::string>(std::string(*body.schema)) : std::nullopt};
        if (storage) {
            const auto offset = static_cast<std::size_t>(body.payload.data() - storage->data());
            sample.payload = Bytes{storage, offset, body.payload.size()};
        } else {
            if (!batch_copy_) {
                auto copy = buffers_->take(batch_.size());
                copy.assign(batch_.begin(), batch_.end());
                batch_copy_ = buffers_->share(std::move(copy));
            }
            const auto offset = static_cast<std::size_t>(body.payload.data() - batch_.data());
            sample.payload = Bytes{batch_copy_, offset, body.payload.size()};
        }
        delivery_.add(route.local, std::move(sample));
    }
    if (!route.remote.empty()) {
        const Encoding encoding{body.encoding_id, body.schema
                                                      ? std::optional<std::string>(std::string(*body.schema))
                                                      : std::nullopt};
        const auto timestamp = body.timestamp ? body.timestamp : push.timestamp;
        // Passed on as it came: its congestion control (a Block message waits for room, as a
        // local Block put does, within the same bound), priority and express flag.
        const CongestionControl congestion = wire::qos_congestion(push.qos);
        const bool express = wire::qos_express(push.qos);
        for (const auto& link : route.remote) {
            link->send(
                [&](codec::Writer& w) {
                    wire::encode_push_head(w, key, push.qos, encoding, body.payload.size(), timestamp,
                                           body.del);
                },
                body.payload, key.size() + 300, congestion, false, express);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Calls from the user's threads: they reach the routing and the links, never the network thread.

std::uint32_t Runtime::add_subscriber(const KeyExpr& key, std::shared_ptr<SampleQueue> queue) {
    if (stopping_.load()) {
        queue->close();
        return 0;
    }
    return routing_->add_subscriber(key, std::move(queue));
}

void Runtime::remove_subscriber(std::uint32_t id) {
    if (auto queue = routing_->remove_subscriber(id)) queue->close();
}

std::unique_ptr<PublisherState> Runtime::declare_publisher(KeyExpr key, PublisherOptions options) {
    auto state = std::make_unique<PublisherState>(routing_, std::move(key));
    state->qos = wire::qos_byte(options.priority, options.congestion_control, options.express);
    state->congestion = options.congestion_control;
    state->encoding = std::move(options.encoding);
    return state;
}

namespace {

// One publication to everyone on the route, sent on the calling thread.
void deliver(const Route& route, const std::string& key, std::uint8_t qos, CongestionControl congestion,
             bool express, const Encoding& encoding, std::span<const std::uint8_t> payload,
             const std::optional<Timestamp>& timestamp) {
    if (!route.local.empty()) {
        Sample sample;
        sample.key = key;
        sample.payload = Bytes{std::vector<std::uint8_t>(payload.begin(), payload.end())};
        sample.encoding = encoding;
        sample.timestamp = timestamp;
        for (const auto& queue : route.local) queue->push(sample);
    }
    for (const auto& link : route.remote) {
        link->send(
            [&](codec::Writer& w) {
                wire::encode_push_head(w, key, qos, encoding, payload.size(), timestamp);
            },
            payload, key.size() + 300, congestion, false, express);
    }
}

}  // namespace

Result<void> Runtime::publish(const PublisherState& publisher, const Encoding& encoding,
                              std::span<const std::uint8_t> payload) {
    if (stopping_.load()) return Error{ErrorKind::Io, "session closed"};
    // The route as the routing last left it; no lock of the routing's, none of the network thread's.
    const auto route = publisher.publication.route->load();
    deliver(*route, publisher.key.as_string(), publisher.qos, publisher.congestion,
            (publisher.qos & 0x10) != 0, encoding, payload, std::nullopt);
    return tavrolune::ok();
}

Result<void> Runtime::put(const KeyExpr& key, std::span<const std::uint8_t> payload, const Encoding& encoding,
                          const PutOptions& options) {
    if (stopping_.load()) return Error{ErrorKind::Io, "session closed"};
    const auto route = routing_->route_of_put(key);
    const std::uint8_t qos = wire::qos_byte(options.priority, options.congestion_control, options.express);
    deliver(*route, key.as_string(), qos, options.congestion_control, options.express, encoding, payload,
            options.timestamp);
    return tavrolune::ok();
}

}  // namespace tavrolune_bus::detail

#include "tavrolune-bus/src/runtime.hpp"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::os_error;
using tavrolune::Result;
namespace log = tavrolune::log;

namespace {

constexpr std::string_view kLogTarget = "tavrolune_bus";
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kInitialDeclarationsWait = std::chrono::milliseconds(500);

// How long a peer may stay silent: the lease it announced, but never longer than our own (as
// zenoh-pico does; an announced lease of years would keep a dead link forever) nor shorter than
// a tenth of a second.
std::uint64_t bounded_lease(std::uint64_t announced_ms, std::uint64_t ours_ms) {
    constexpr std::uint64_t kShortest = 100;
    return std::max(std::min(announced_ms, ours_ms), kShortest);
}

std::uint64_t random_u64() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SampleQueue

void SampleQueue::push(Sample sample) {
    bool was_empty = false;
    {
        std::lock_guard lock{mutex_};
        if (closed_) return;
        if (samples_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        was_empty = samples_.empty();
        samples_.push_back(std::move(sample));
    }
    // The receiver waits only on an empty queue, so only the first sample has to wake it.
    if (was_empty) ready_.notify_one();
}

Result<Sample> SampleQueue::pop(std::optional<Clock::time_point> deadline, const std::stop_token& stop) {
    // A stop wakes the waiter; taking the lock first means the wake cannot fall between its
    // check of the token and its wait. Armed before the lock: it runs at once when already set.
    struct Waker {
        SampleQueue* queue;
        void operator()() const {
            { std::lock_guard lock{queue->mutex_}; }
            queue->ready_.notify_all();
        }
    };
    std::optional<std::stop_callback<Waker>> wake;
    if (stop.stop_possible()) wake.emplace(stop, Waker{this});
    std::unique_lock lock{mutex_};
    auto ready = [&] { return !samples_.empty() || closed_ || stop.stop_requested(); };
    if (deadline) {
        if (!ready_.wait_until(lock, *deadline, ready))
            return Error{ErrorKind::Timeout, "deadline has elapsed"};
    } else {
        ready_.wait(lock, ready);
    }
    if (samples_.empty() && !closed_) return Error{ErrorKind::Timeout, "the wait was stopped"};
    if (samples_.empty()) return Error{ErrorKind::Io, "channel is empty and closed"};
    Sample s = std::move(samples_.front());
    samples_.pop_front();
    return s;
}

std::vector<Sample> SampleQueue::take_all() {
    std::lock_guard lock{mutex_};
    std::vector<Sample> out{std::make_move_iterator(samples_.begin()),
                            std::make_move_iterator(samples_.end())};
    samples_.clear();
    return out;
}

void SampleQueue::close() {
    {
        std::lock_guard lock{mutex_};
        closed_ = true;
    }
    ready_.notify_all();
}

std::size_t SampleQueue::dropped() const {
    std::lock_guard lock{mutex_};
    return dropped_;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

Runtime::Runtime(Config config)
    : config_(std::move(config)), zid_(config_.id.value_or(ZenohId::random())), mode_(config_.mode) {}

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
    if (!epoll_) {
        const int err = errno;
        return os_error("epoll_create1", err);
    }
    wake_ = tavrolune::UniqueFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (!wake_) {
        const int err = errno;
        return os_error("eventfd", err);
    }
    watch(wake_.get(), &wake_watch_, EPOLLIN);

    for (const auto& endpoint : config_.effective_listen_endpoints()) {
        auto addresses = net::resolve_tcp_endpoint(endpoint);
        if (!addresses) return std::move(addresses).error().context("listen on " + endpoint);
        auto listener = std::make_unique<Listener>();
        auto fd = net::listen_tcp(addresses->front(), static_cast<int>(config_.accept_pending));
        if (!fd && addresses->front().family() == AF_INET6 && addresses->front().unspecified()) {
            // No IPv6 here: the IPv4 wildcard serves the same purpose.
            net::Address any4{};
            auto* sin = reinterpret_cast<sockaddr_in*>(&any4.storage);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(addresses->front().port());
            any4.length = sizeof(sockaddr_in);
            fd = net::listen_tcp(any4, static_cast<int>(config_.accept_pending));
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

    if (config_.multicast_enabled) {
        auto iface = net::interface_address(config_.multicast_interface);
        if (!iface) {
            log::warn(kLogTarget, "multicast scouting is off: {}", iface.error().to_string());
        } else {
            scouting_interface_ = *iface;
            const bool answer = config_.multicast_listen.get(mode_);
            auto sockets =
                net::open_scouting(config_.multicast_address, *iface, config_.multicast_ttl, answer);
            if (!sockets) return std::move(sockets).error().context("multicast scouting");
            scouting_ = std::move(*sockets);
            if (scouting_->group) watch(scouting_->group.get(), &scout_group_watch_, EPOLLIN);
            watch(scouting_->unicast.get(), &scout_unicast_watch_, EPOLLIN);
            next_scout_ = Clock::now();
        }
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
    std::unique_lock lock{mutex_};
    const auto start = Clock::now();
    // Every connect endpoint gets its first attempt.
    state_changed_.wait_until(lock, start + std::chrono::milliseconds(config_.connect_timeout_ms), [this] {
        return std::all_of(targets_.begin(), targets_.end(), [](const ConnectTarget& t) { return t.tried; });
    });
    auto any_established = [this] {
        return std::any_of(connections_.begin(), connections_.end(),
                           [](const auto& c) { return c->state == Connection::State::Established; });
    };
    if (mode_ == Mode::Client) {
        if (!any_established() && targets_.empty() && scouting_) {
            state_changed_.wait_until(lock, start + std::chrono::milliseconds(config_.scouting_timeout_ms),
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
            state_changed_.wait_until(lock, start + std::chrono::milliseconds(config_.scouting_delay_ms),
                                      [this] { return stopping_.load(); });
    }
    // The first declarations of the peers reached so far, so that a publication right after open
    // finds their subscribers.
    state_changed_.wait_for(lock, kInitialDeclarationsWait, [this] {
        return mode_ == Mode::Client ||
               std::all_of(connections_.begin(), connections_.end(), [](const auto& c) {
                   return c->state != Connection::State::Established || c->remote_mode != Mode::Peer ||
                          c->initial_final;
               });
    });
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
    std::lock_guard lock{mutex_};
    for (auto& c : connections_) {
        if (c->state == Connection::State::Established) {
            c->link->send_transport([](codec::Writer& w) { wire::encode_close(w, {}); });
            c->link->drain(std::chrono::milliseconds(100));
        }
        c->link->close();
        c->state = Connection::State::Closed;
    }
    connections_.clear();
    for (auto& [id, sub] : local_subs_) sub.queue->close();
    local_subs_.clear();
    generation_.fetch_add(1);
    state_changed_.notify_all();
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

std::vector<std::string> Runtime::locators() const {
    std::vector<std::string> out;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &scouting_interface_, text, sizeof text);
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

std::vector<ZenohId> Runtime::connected() const {
    std::lock_guard lock{mutex_};
    std::vector<ZenohId> out;
    for (const auto& c : connections_)
        if (c->state == Connection::State::Established) out.push_back(c->remote_zid);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The network thread

void Runtime::run() {
    epoll_event events[64];
    while (!stopping_.load()) {
        const int n = ::epoll_wait(epoll_.get(), events, 64, static_cast<int>(kTick.count()));
        std::unique_lock lock{mutex_};
        for (int i = 0; i < n; ++i) {
            auto* w = static_cast<Watch*>(events[i].data.ptr);
            switch (w->kind) {
                case Watch::Kind::Wake: {
                    std::uint64_t count = 0;
                    (void)!::read(wake_.get(), &count, sizeof count);
                    break;
                }
                case Watch::Kind::Listener:
                    on_accept(static_cast<Listener*>(w->object)->fd.get());
                    break;
                case Watch::Kind::Connection: {
                    auto* c = static_cast<Connection*>(w->object);
                    if (c->state != Connection::State::Closed) on_connection_event(*c, events[i].events);
                    break;
                }
                case Watch::Kind::ScoutGroup:
                    on_scout_datagram(scouting_->group.get(), true);
                    break;
                case Watch::Kind::ScoutUnicast:
                    on_scout_datagram(scouting_->unicast.get(), false);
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
        if (now - last_periodic_ >= kTick) {
            last_periodic_ = now;
            periodic(now);
        }
        reap();
        sync_if_changed();
    }
}

void Runtime::on_accept(int listener_fd) {
    while (true) {
        tavrolune::UniqueFd fd{::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
        if (!fd) return;
        const auto pending = std::count_if(connections_.begin(), connections_.end(), [](const auto& c) {
            return c->state != Connection::State::Established;
        });
        if (static_cast<std::size_t>(pending) >= config_.accept_pending ||
            connections_.size() >= config_.max_sessions) {
            log::debug(kLogTarget, "refusing a connection: too many sessions or handshakes");
            continue;  // the descriptor closes here
        }
        const auto remote = net::peer_address(fd.get());
        add_connection(std::move(fd), false, "tcp/" + remote.to_string(), std::nullopt);
    }
}

Connection* Runtime::dial(const std::string& endpoint, const net::Address& address,
                          std::optional<std::size_t> target) {
    auto fd = net::start_connect(address);
    if (!fd) {
        if (target) {
            auto& t = targets_[*target];
            t.tried = true;
            t.last_error = fd.error().to_string();
            t.next_attempt = Clock::now() + std::chrono::milliseconds(t.backoff_ms);
            state_changed_.notify_all();
        }
        return nullptr;
    }
    return &add_connection(std::move(*fd), true, endpoint, target);
}

Connection& Runtime::add_connection(tavrolune::UniqueFd fd, bool outbound, std::string endpoint,
                                    std::optional<std::size_t> target) {
    net::tune_link_socket(fd.get());
    auto c = std::make_shared<Connection>();
    c->id = next_connection_id_++;
    c->outbound = outbound;
    c->endpoint = std::move(endpoint);
    c->target = target;
    // A dialed socket reports its connect as writability; an accepted one waits for an InitSyn.
    c->state = outbound ? Connection::State::Connecting : Connection::State::AwaitInit;
    const auto limit =
        outbound ? std::min(config_.connect_timeout_ms, config_.open_timeout_ms) : config_.open_timeout_ms;
    c->deadline = Clock::now() + std::chrono::milliseconds(limit);
    c->last_rx = Clock::now();
    Connection* raw = c.get();
    const int raw_fd = fd.get();
    c->link = std::make_shared<Link>(
        std::move(fd),
        [this, raw, raw_fd](bool blocked) {
            epoll_event ev{};
            ev.events = EPOLLIN | (blocked ? EPOLLOUT : 0u);
            ev.data.ptr = &raw->watch;
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, raw_fd, &ev);
        },
        [this, weak = std::weak_ptr<Connection>(c)] {
            post([this, weak] {
                if (auto conn = weak.lock()) fail(*conn, wire::close_reason::kGeneric, "write failed");
            });
        });
    c->watch.object = raw;
    watch(raw_fd, &c->watch, outbound ? EPOLLIN | EPOLLOUT : EPOLLIN);
    if (target) targets_[*target].active = raw;
    connections_.push_back(std::move(c));
    return *raw;
}

void Runtime::start_connect(std::size_t target) {
    auto& t = targets_[target];
    t.backoff_ms = t.backoff_ms == 0 ? config_.connect_retry_period_init_ms
                                     : std::min(t.backoff_ms * 2, config_.connect_retry_period_max_ms);
    auto addresses = net::resolve_tcp_endpoint(t.endpoint);
    if (!addresses) {
        t.tried = true;
        t.last_error = addresses.error().to_string();
        t.next_attempt = Clock::now() + std::chrono::milliseconds(t.backoff_ms);
        state_changed_.notify_all();
        return;
    }
    dial(t.endpoint, addresses->front(), target);
}

void Runtime::on_connection_event(Connection& c, std::uint32_t events) {
    if (c.state == Connection::State::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        if (auto done = net::finish_connect(c.link->fd()); !done) {
            fail(c, wire::close_reason::kGeneric, done.error().to_string());
            return;
        }
        c.state = Connection::State::InitSent;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c.watch;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.link->fd(), &ev);
        wire::Init init;
        init.whatami = mode_;
        init.zid = zid_;
        init.batch_size = config_.batch_size;
        init.patch = wire::kPatch;
        c.link->send_handshake([&init](codec::Writer& w) { wire::encode_init(w, init); });
        return;
    }
    if (events & EPOLLOUT) c.link->on_writable();
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) on_readable(c);
}

void Runtime::on_readable(Connection& c) {
    // Read until the socket is empty, handling every complete batch; a partial batch waits for
    // the next read, so a slow or stalled peer costs this link only.
    if (read_scratch_.empty()) read_scratch_.resize(BatchReader::kScratchSize);
    for (int round = 0; round < 16 && c.state != Connection::State::Closed; ++round) {
        const auto outcome = c.reader.read(c.link->fd(), read_scratch_, [&](std::span<const std::uint8_t> b) {
            return c.state != Connection::State::Closed && process_batch(c, b);
        });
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
    codec::Reader r{batch};
    wire::TransportMessage m;
    wire::NetworkMessage n;
    while (!r.empty()) {
        if (auto decoded = wire::decode_transport(r, m); !decoded) {
            fail(c, wire::close_reason::kInvalid, decoded.error().to_string());
            return false;
        }
        if (c.state != Connection::State::Established) {
            if (!process_handshake(c, m)) return false;
            continue;
        }
        switch (m.kind) {
            case wire::TransportKind::Frame: {
                if (m.frame.sn > c.sn_mask) {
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
                log::debug(kLogTarget, "{} closed by {} (reason {})", c.endpoint, c.remote_zid.to_string(),
                           m.close.reason);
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

bool Runtime::accept_sn(Connection& c, bool reliable, std::uint64_t sn) {
    auto& last = c.rx_last_sn[reliable ? 1 : 0];
    const std::uint64_t gap = (sn - last) & c.sn_mask;
    if (gap == 0 || gap > (c.sn_mask >> 1)) {
        // A duplicate or an old frame; the message in reassembly cannot be completed either.
        c.defrag[reliable ? 1 : 0].active = false;
        c.defrag[reliable ? 1 : 0].buffer.clear();
        return false;
    }
    last = sn;
    return true;
}

bool Runtime::process_fragment(Connection& c, const wire::TransportMessage& m) {
    const auto& f = m.fragment;
    if (f.sn > c.sn_mask) {
        fail(c, wire::close_reason::kInvalid, "sequence number out of range");
        return false;
    }
    if (!accept_sn(c, f.reliable, f.sn)) return true;
    auto& d = c.defrag[f.reliable ? 1 : 0];
    if (f.drop) {
        d.active = false;
        d.buffer.clear();
        return true;
    }
    if (f.first || (c.patch == 0 && !d.active)) {
        d.buffer.clear();
        d.buffer.reserve(std::min<std::size_t>(d.last_size, config_.max_message_size));
        d.active = true;
    } else if (!d.active || f.sn != d.next_sn) {
        d.active = false;  // the start of this message was lost
        d.buffer.clear();
        return true;
    }
    d.next_sn = (f.sn + 1) & c.sn_mask;
    if (d.buffer.size() + m.fragment_payload.size() > config_.max_message_size) {
        log::warn(kLogTarget, "dropping a message from {} larger than {} bytes", c.endpoint,
                  config_.max_message_size);
        d.active = false;
        d.buffer = {};
        return true;
    }
    d.buffer.insert(d.buffer.end(), m.fragment_payload.begin(), m.fragment_payload.end());
    if (f.more) return true;
    // The whole message: its storage becomes the payload of the samples, without a copy.
    d.last_size = d.buffer.size();
    auto storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(d.buffer));
    d.buffer = {};
    d.active = false;
    codec::Reader r{*storage};
    wire::NetworkMessage n;
    if (auto decoded = wire::decode_network(r, n); !decoded) {
        fail(c, wire::close_reason::kInvalid, decoded.error().to_string());
        return false;
    }
    return handle_network(c, n, storage);
}

bool Runtime::process_handshake(Connection& c, const wire::TransportMessage& m) {
    using State = Connection::State;
    if (m.kind == wire::TransportKind::Close) {
        fail(c, wire::close_reason::kGeneric,
             "closed during the handshake (reason " + std::to_string(m.close.reason) + ")");
        return false;
    }
    if (c.state == State::AwaitInit && m.kind == wire::TransportKind::Init && !m.init.ack) {
        const auto& syn = m.init;
        if (syn.zid == zid_) {
            fail(c, wire::close_reason::kConnectionToSelf, "connection to self");
            return false;
        }
        c.remote_zid = syn.zid;
        c.remote_mode = syn.whatami;
        const auto field = [](std::uint8_t r, int shift) {
            return static_cast<std::uint8_t>((r >> shift) & 0x03);
        };
        c.resolution = static_cast<std::uint8_t>(std::min<std::uint8_t>(field(syn.resolution, 0), 2) |
                                                 (std::min<std::uint8_t>(field(syn.resolution, 2), 2) << 2));
        c.batch_size = std::min(syn.batch_size, config_.batch_size);
        c.patch = std::min<std::uint64_t>(syn.patch.value_or(0), wire::kPatch);
        c.sn_mask = wire::sn_mask(c.resolution & 0x03);
        if (c.batch_size < wire::min_batch_size(c.sn_mask)) {
            fail(c, wire::close_reason::kInvalid,
                 "batch size " + std::to_string(c.batch_size) + " too small");
            return false;
        }
        c.cookie.resize(16);
        for (auto& b : c.cookie) b = static_cast<std::uint8_t>(random_u64());
        wire::Init ack;
        ack.ack = true;
        ack.whatami = mode_;
        ack.zid = zid_;
        ack.resolution = c.resolution;
        ack.batch_size = c.batch_size;
        ack.cookie = c.cookie;
        ack.patch = c.patch;
        c.link->send_handshake([&ack](codec::Writer& w) { wire::encode_init(w, ack); });
        c.state = State::AwaitOpen;
        return true;
    }
    if (c.state == State::AwaitOpen && m.kind == wire::TransportKind::Open && !m.open.ack) {
        if (!std::equal(m.open.cookie.begin(), m.open.cookie.end(), c.cookie.begin(), c.cookie.end())) {
            fail(c, wire::close_reason::kInvalid, "open with a wrong cookie");
            return false;
        }
        c.remote_lease_ms = bounded_lease(m.open.lease_ms, config_.lease_ms);
        c.rx_last_sn[0] = c.rx_last_sn[1] = (m.open.initial_sn - 1) & c.sn_mask;
        const std::uint64_t our_sn = random_u64() & c.sn_mask;
        c.link->send_handshake([&](codec::Writer& w) {
            wire::encode_open(
                w, {.ack = true, .lease_ms = config_.lease_ms, .initial_sn = our_sn, .cookie = {}});
        });
        c.link->configure(c.batch_size, c.sn_mask, our_sn, config_.queue_limit_bytes);
        established(c);
        return c.state == State::Established;
    }
    if (c.state == State::InitSent && m.kind == wire::TransportKind::Init && m.init.ack) {
        const auto& ack = m.init;
        if ((ack.resolution & 0x03) > 2 || ((ack.resolution >> 2) & 0x03) > 2 ||
            ack.batch_size > config_.batch_size || ack.patch.value_or(0) > wire::kPatch) {
            fail(c, wire::close_reason::kInvalid, "init ack with parameters we did not offer");
            return false;
        }
        if (ack.zid == zid_) {
            fail(c, wire::close_reason::kConnectionToSelf, "connection to self");
            return false;
        }
        c.remote_zid = ack.zid;
        c.remote_mode = ack.whatami;
        c.resolution = ack.resolution;
        c.batch_size = ack.batch_size;
        c.patch = ack.patch.value_or(0);
        c.sn_mask = wire::sn_mask(c.resolution & 0x03);
        if (c.batch_size < wire::min_batch_size(c.sn_mask)) {
            fail(c, wire::close_reason::kInvalid,
                 "batch size " + std::to_string(c.batch_size) + " too small");
            return false;
        }
        const std::uint64_t our_sn = random_u64() & c.sn_mask;
        c.link->configure(c.batch_size, c.sn_mask, our_sn, config_.queue_limit_bytes);
        const std::vector<std::uint8_t> cookie{ack.cookie.begin(), ack.cookie.end()};
        c.link->send_handshake([&](codec::Writer& w) {
            wire::encode_open(
                w, {.ack = false, .lease_ms = config_.lease_ms, .initial_sn = our_sn, .cookie = cookie});
        });
        c.state = State::OpenSent;
        return true;
    }
    if (c.state == State::OpenSent && m.kind == wire::TransportKind::Open && m.open.ack) {
        c.remote_lease_ms = bounded_lease(m.open.lease_ms, config_.lease_ms);
        c.rx_last_sn[0] = c.rx_last_sn[1] = (m.open.initial_sn - 1) & c.sn_mask;
        established(c);
        return c.state == State::Established;
    }
    fail(c, wire::close_reason::kInvalid, "unexpected message during the handshake");
    return false;
}

void Runtime::established(Connection& c) {
    // One transport per remote node: of two links, the one dialed by the node with the greater
    // id stays (both ends agree on that without talking), the other is closed as surplus.
    for (auto& other : connections_) {
        if (other.get() == &c || other->state != Connection::State::Established ||
            !(other->remote_zid == c.remote_zid))
            continue;
        const auto dialer = [this](const Connection& x) { return x.outbound ? zid_ : x.remote_zid; };
        const ZenohId keep_dialer = zid_ < c.remote_zid ? c.remote_zid : zid_;
        const bool new_wins = dialer(c) == keep_dialer && !(dialer(*other) == keep_dialer);
        Connection& loser = new_wins ? *other : c;
        loser.link->send_transport([](codec::Writer& w) {
            wire::encode_close(w, {.reason = wire::close_reason::kMaxLinks, .session = false});
        });
        loser.link->drain(std::chrono::milliseconds(50));
        if (!new_wins) {
            // The surplus link never becomes a transport of its own.
            if (c.target) {
                targets_[*c.target].zid = c.remote_zid;
                targets_[*c.target].connected = true;
            }
            teardown(c);
            return;
        }
        teardown(loser);
        break;
    }
    c.state = Connection::State::Established;
    c.last_rx = Clock::now();
    dialing_.erase(c.remote_zid);
    if (c.target) {
        auto& t = targets_[*c.target];
        t.tried = true;
        t.connected = true;
        t.backoff_ms = 0;
        t.zid = c.remote_zid;
    }
    log::debug(kLogTarget, "transport with {} {} over {}", mode_name(c.remote_mode), c.remote_zid.to_string(),
               c.endpoint);
    // Upstream nodes that do not push their subscriptions (routers, and anyone we are a client
    // of) are asked for them; until they answer, everything is sent to them.
    if (mode_ == Mode::Client || c.remote_mode == Mode::Router) {
        c.our_interest = next_interest_id_++;
        send_control(c, [&](codec::Writer& w) { wire::encode_interest(w, *c.our_interest, std::nullopt); });
    }
    changed();
    sync_declarations(c);  // its initial declarations go before the final that ends them
    if (mode_ != Mode::Client && c.remote_mode != Mode::Client)
        send_control(c, [](codec::Writer& w) { wire::encode_declare_final(w, 0u); });
    state_changed_.notify_all();
}

void Runtime::fail(Connection& c, std::uint8_t reason, const std::string& why) {
    if (c.state == Connection::State::Closed) return;
    log::debug(kLogTarget, "closing link {}: {}", c.endpoint, why);
    if (c.target && c.state != Connection::State::Established) {
        auto& t = targets_[*c.target];
        t.tried = true;
        t.last_error = why;
    }
    if (c.state != Connection::State::Connecting && reason != wire::close_reason::kGeneric) {
        c.link->send_transport(
            [reason](codec::Writer& w) { wire::encode_close(w, {.reason = reason, .session = true}); });
        c.link->drain(std::chrono::milliseconds(20));
    }
    teardown(c);
}

void Runtime::teardown(Connection& c) {
    if (c.state == Connection::State::Closed) return;
    const bool was_established = c.state == Connection::State::Established;
    c.state = Connection::State::Closed;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.link->fd(), nullptr);
    c.link->close();
    dialing_.erase(c.remote_zid);
    dialing_.erase(c.hello_zid);  // a failed dial may be tried again at the next Hello
    if (c.target) {
        auto& t = targets_[*c.target];
        if (t.active == &c) t.active = nullptr;
        t.tried = true;
        t.next_attempt = Clock::now() + std::chrono::milliseconds(t.backoff_ms);
    }
    if (was_established) {
        log::debug(kLogTarget, "transport with {} closed", c.remote_zid.to_string());
        c.remote_subs.clear();
        c.interests.clear();
        changed();
    }
    state_changed_.notify_all();
}

void Runtime::reap() {
    std::erase_if(connections_, [](const auto& c) { return c->state == Connection::State::Closed; });
}

void Runtime::periodic(Clock::time_point now) {
    const auto keep_alive_every =
        std::chrono::milliseconds(config_.lease_ms / std::max<std::uint32_t>(config_.keep_alive, 1));
    for (auto& c : std::vector<std::shared_ptr<Connection>>(connections_)) {
        if (c->state == Connection::State::Closed) continue;
        if (c->state != Connection::State::Established) {
            if (now > c->deadline) fail(*c, wire::close_reason::kGeneric, "handshake timed out");
            continue;
        }
        if (now - c->last_rx > std::chrono::milliseconds(c->remote_lease_ms)) {
            fail(*c, wire::close_reason::kExpired, "lease expired");
            continue;
        }
        if (now - c->link->last_sent() >= keep_alive_every)
            c->link->send_transport([](codec::Writer& w) { wire::encode_keep_alive(w); });
    }
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        auto& t = targets_[i];
        if (t.active != nullptr || now < t.next_attempt) continue;
        // An endpoint whose node we already have a transport with (it dialed us) is not dialed.
        const bool reached =
            t.zid && std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
                return c->state == Connection::State::Established && c->remote_zid == *t.zid;
            });
        if (!reached) start_connect(i);
    }
    if (scouting_ && now >= next_scout_) {
        send_scout();
        next_scout_ = now + scout_period_;
        scout_period_ = std::min(scout_period_ * 2, std::chrono::milliseconds(8000));
    }
}

// ---------------------------------------------------------------------------------------------
// Scouting

void Runtime::send_scout() {
    std::vector<std::uint8_t> datagram;
    codec::Writer w{datagram};
    const auto& what = config_.multicast_autoconnect.get(mode_);
    std::uint8_t bits = 0;
    if (what.router) bits |= wire::what_bit(Mode::Router);
    if (what.peer) bits |= wire::what_bit(Mode::Peer);
    if (what.client) bits |= wire::what_bit(Mode::Client);
    if (bits == 0) return;
    wire::encode_scout(w, {.what = bits, .zid = std::nullopt});
    ::sendto(scouting_->unicast.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
             scouting_->group_address.get(), scouting_->group_address.length);
}

void Runtime::on_scout_datagram(int fd, bool group) {
    std::uint8_t buffer[65536];
    while (true) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) return;
        const std::span<const std::uint8_t> datagram{buffer, static_cast<std::size_t>(n)};
        if ((buffer[0] & 0x1F) == wire::mid::kScout && group) {
            auto scout = wire::decode_scout(datagram);
            if (!scout) continue;
            // A node we have not heard scouting before has just started: scout back at once, so
            // that its Hello reaches us too and the one of us with the greater id dials now, not
            // at our next periodic scout (up to 8 s away).
            net::Address source;
            std::memcpy(&source.storage, &from, from_len);
            source.length = from_len;
            const auto now = Clock::now();
            std::erase_if(scouters_,
                          [now](const auto& entry) { return now - entry.second > std::chrono::minutes(1); });
            if (source.to_string() != net::local_address(scouting_->unicast.get()).to_string() &&
                scouters_.emplace(source.to_string(), now).second)
                send_scout();
            if (!(scout->what & wire::what_bit(mode_))) continue;
            std::vector<std::uint8_t> hello;
            codec::Writer w{hello};
            wire::encode_hello(w, {.whatami = mode_, .zid = zid_, .locators = locators()});
            ::sendto(scouting_->unicast.get(), hello.data(), hello.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&from), from_len);
        } else if ((buffer[0] & 0x1F) == wire::mid::kHello) {
            auto hello = wire::decode_hello(datagram);
            if (!hello || hello->zid == zid_ || hello->locators.empty()) continue;
            if (!config_.multicast_autoconnect.get(mode_).contains(hello->whatami)) continue;
            // Between peers only the one with the greater id dials, so that two peers that find
            // each other at once make one link; routers never dial, so we do.
            if (hello->whatami != Mode::Router && mode_ != Mode::Client && zid_ < hello->zid) continue;
            if (dialing_.contains(hello->zid)) continue;
            const bool known = std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
                return c->state == Connection::State::Established && c->remote_zid == hello->zid;
            });
            if (known) continue;
            for (const auto& locator : hello->locators) {
                auto addresses = net::resolve_tcp_endpoint(locator);
                if (!addresses) continue;
                if (Connection* c = dial(locator, addresses->front(), std::nullopt)) {
                    c->hello_zid = hello->zid;
                    dialing_.insert(hello->zid);
                }
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Network messages

std::optional<std::string> Runtime::resolve(const Connection& c, const wire::WireExpr& key) const {
    if (key.scope == 0) {
        if (key.suffix.empty()) return std::nullopt;
        return std::string(key.suffix);
    }
    // We declare no expression ids ourselves, so only the sender's table can hold the scope.
    const auto it = c.remote_keyexprs.find(key.scope);
    if (it == c.remote_keyexprs.end()) return std::nullopt;
    return it->second + std::string(key.suffix);
}

bool Runtime::handle_network(Connection& c, const wire::NetworkMessage& m,
                             const std::shared_ptr<const std::vector<std::uint8_t>>& storage) {
    switch (m.kind) {
        case wire::NetworkKind::Push:
            handle_push(c, m.push, storage);
            break;
        case wire::NetworkKind::Declare:
            handle_declare(c, m.declare);
            break;
        case wire::NetworkKind::Interest:
            handle_interest(c, m.interest);
            break;
        case wire::NetworkKind::Request: {
            const std::uint32_t id = m.request_id;
            send_control(c, [id](codec::Writer& w) { wire::encode_response_final(w, id); });
            break;
        }
        case wire::NetworkKind::Response:
        case wire::NetworkKind::ResponseFinal:
        case wire::NetworkKind::Oam:
            break;
    }
    return c.state != Connection::State::Closed;
}

void Runtime::handle_push(Connection& c, const wire::Push& push,
                          const std::shared_ptr<const std::vector<std::uint8_t>>& storage) {
    const auto key = resolve(c, push.key);
    if (!key) {
        log::debug(kLogTarget, "dropping a publication on an unknown expression id {} from {}",
                   push.key.scope, c.endpoint);
        return;
    }
    if (route_cache_generation_ != generation_.load()) {
        route_cache_.clear();
        route_cache_generation_ = generation_.load();
    }
    // The cache key is the source connection's id and the key; the probe string keeps its
    // capacity, so a hit allocates nothing.
    route_probe_.assign(reinterpret_cast<const char*>(&c.id), sizeof c.id);
    route_probe_ += *key;
    auto it = route_cache_.find(route_probe_);
    if (it == route_cache_.end()) {
        if (route_cache_.size() > 4096) route_cache_.clear();
        it = route_cache_.emplace(route_probe_, compute_route(&c, *key)).first;
    }
    const Route& route = it->second;
    if (route.local.empty() && route.remote.empty()) return;

    const auto& body = push.body;
    if (!route.local.empty()) {
        Sample sample;
        sample.key = *key;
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
            if (!batch_copy_)
                batch_copy_ = std::make_shared<const std::vector<std::uint8_t>>(batch_.begin(), batch_.end());
            const auto offset = static_cast<std::size_t>(body.payload.data() - batch_.data());
            sample.payload = Bytes{batch_copy_, offset, body.payload.size()};
        }
        // Every local subscriber but the last gets a copy; the last takes the sample itself.
        if (!route.local.empty()) {
            for (std::size_t i = 0; i + 1 < route.local.size(); ++i) route.local[i]->push(sample);
            route.local.back()->push(std::move(sample));
        }
    }
    if (!route.remote.empty()) {
        const Encoding encoding{body.encoding_id, body.schema
                                                      ? std::optional<std::string>(std::string(*body.schema))
                                                      : std::nullopt};
        const auto timestamp = body.timestamp ? body.timestamp : push.timestamp;
        for (const auto& link : route.remote) {
            link->send(
                [&](codec::Writer& w) {
                    wire::encode_push_head(w, *key, push.qos, encoding, body.payload.size(), timestamp,
                                           body.del);
                },
                body.payload, key->size() + 300, CongestionControl::Drop);
        }
    }
}

void Runtime::handle_declare(Connection& c, const wire::Declare& d) {
    switch (d.kind) {
        case wire::DeclKind::KeyExpr: {
            wire::WireExpr key = d.key;
            key.sender_mapping = true;
            if (auto text = resolve(c, key))
                c.remote_keyexprs[static_cast<std::uint16_t>(d.id)] = std::move(*text);
            break;
        }
        case wire::DeclKind::UndeclareKeyExpr:
            c.remote_keyexprs.erase(static_cast<std::uint16_t>(d.id));
            break;
        case wire::DeclKind::Subscriber: {
            auto text = resolve(c, d.key);
            if (!text) {
                log::debug(kLogTarget, "ignoring a subscriber on an unknown expression id from {}",
                           c.endpoint);
                break;
            }
            auto key = KeyExpr::autocanonize(*text);
            if (!key) {
                log::debug(kLogTarget, "ignoring a subscriber on an invalid key from {}: {}", c.endpoint,
                           key.error().to_string());
                break;
            }
            c.remote_subs[d.id] = key->as_string();
            changed();
            break;
        }
        case wire::DeclKind::UndeclareSubscriber:
            if (c.remote_subs.erase(d.id) > 0) changed();
            break;
        case wire::DeclKind::Final:
            if (d.interest_id) {
                if (*d.interest_id == 0) c.initial_final = true;
                if (c.our_interest && *c.our_interest == *d.interest_id && !c.our_interest_final) {
                    c.our_interest_final = true;
                    generation_.fetch_add(1);
                }
                state_changed_.notify_all();
            }
            break;
        case wire::DeclKind::Queryable:
        case wire::DeclKind::UndeclareQueryable:
        case wire::DeclKind::Token:
        case wire::DeclKind::UndeclareToken:
            break;  // nothing here answers queries or watches liveliness
    }
}

void Runtime::handle_interest(Connection& c, const wire::Interest& i) {
    if (!i.current && !i.future) {  // Final: withdraw what was declared for it
        c.interests.erase(i.id);
        for (auto it = c.declared.begin(); it != c.declared.end();) {
            if (it->first.first == i.id) {
                const std::uint32_t decl = it->second;
                send_control(c, [decl](codec::Writer& w) { wire::encode_undeclare_subscriber(w, decl); });
                it = c.declared.erase(it);
            } else {
                ++it;
            }
        }
        return;
    }
    const std::uint32_t id = i.id;
    if (i.options & wire::interest_option::kSubscribers) {
        Connection::RemoteInterest interest;
        interest.aggregate = (i.options & wire::interest_option::kAggregate) != 0;
        if (i.restricted) {
            wire::WireExpr key = i.key;
            auto text = resolve(c, key);
            if (!text) {
                log::debug(kLogTarget, "interest {} from {} names an unknown expression id", id, c.endpoint);
            } else if (auto canonical = KeyExpr::autocanonize(*text)) {
                interest.key = canonical->as_string();
            }
        }
        std::set<std::string> keys;
        for (const auto& sub : subscriptions_for(c)) {
            if (interest.key && !key_exprs_intersect(*interest.key, sub)) continue;
            keys.insert(interest.aggregate && interest.key ? *interest.key : sub);
        }
        if (i.current) {
            for (const auto& key : keys) {
                auto [slot, inserted] = c.declared.try_emplace({id, key}, 0);
                if (inserted) slot->second = c.next_decl_id++;
                const std::uint32_t decl = slot->second;
                send_control(c, [&](codec::Writer& w) { wire::encode_declare_subscriber(w, id, decl, key); });
                if (!i.future) c.declared.erase(slot);
            }
        }
        if (i.future) {
            c.interests[id] = std::move(interest);
            sync_declarations(c);
        }
    }
    send_control(c, [id](codec::Writer& w) { wire::encode_declare_final(w, id); });
}

// ---------------------------------------------------------------------------------------------
// Routing

void Runtime::changed() {
    generation_.fetch_add(1);
    declarations_dirty_ = true;
}

void Runtime::sync_if_changed() {
    // Once per round of the network thread (or per call of the user), however many
    // declarations arrived: a stream of them costs one pass each round, not one per declaration.
    if (!declarations_dirty_) return;
    declarations_dirty_ = false;
    for (auto& face : connections_)
        if (face->state == Connection::State::Established) sync_declarations(*face);
}

bool Runtime::face_gets_pushed_declarations(const Connection& face) const {
    return mode_ == Mode::Client || face.remote_mode != Mode::Client;
}

std::vector<std::string> Runtime::subscriptions_for(const Connection& face) const {
    // Everything a node could be told about: our own subscriptions and those of every other face.
    std::vector<std::string> out;
    for (const auto& [id, sub] : local_subs_) out.push_back(sub.key.as_string());
    for (const auto& other : connections_) {
        if (other.get() == &face || other->state != Connection::State::Established) continue;
        for (const auto& [id, key] : other->remote_subs) out.push_back(key);
    }
    return out;
}

std::set<std::string> Runtime::pushed_keys_for(const Connection& face) const {
    std::set<std::string> out;
    for (const auto& [id, sub] : local_subs_) out.insert(sub.key.as_string());
    if (mode_ == Mode::Client) return out;
    for (const auto& other : connections_) {
        if (other.get() == &face || other->state != Connection::State::Established) continue;
        // A peer passes on its clients' subscriptions only; a router passes on everyone's.
        if (mode_ == Mode::Peer && other->remote_mode != Mode::Client) continue;
        for (const auto& [id, key] : other->remote_subs) out.insert(key);
    }
    return out;
}

void Runtime::sync_declarations(Connection& face) {
    std::set<std::pair<std::optional<std::uint32_t>, std::string>> desired;
    if (face_gets_pushed_declarations(face))
        for (const auto& key : pushed_keys_for(face)) desired.emplace(std::nullopt, key);
    if (!face.interests.empty()) {
        const auto subs = subscriptions_for(face);
        for (const auto& [id, interest] : face.interests) {
            for (const auto& sub : subs) {
                if (interest.key && !key_exprs_intersect(*interest.key, sub)) continue;
                desired.emplace(id, interest.aggregate && interest.key ? *interest.key : sub);
            }
        }
    }
    for (auto it = face.declared.begin(); it != face.declared.end();) {
        if (desired.count(it->first)) {
            ++it;
            continue;
        }
        const std::uint32_t decl = it->second;
        send_control(face, [decl](codec::Writer& w) { wire::encode_undeclare_subscriber(w, decl); });
        it = face.declared.erase(it);
    }
    for (const auto& entry : desired) {
        if (face.declared.count(entry)) continue;
        const std::uint32_t decl = face.next_decl_id++;
        face.declared.emplace(entry, decl);
        send_control(face, [&](codec::Writer& w) {
            wire::encode_declare_subscriber(w, std::nullopt, decl, entry.second);
        });
    }
}

bool Runtime::face_wants(const Connection& face, std::string_view key) const {
    // Nodes that only tell us their subscriptions when asked get everything until they answered.
    if ((mode_ == Mode::Client || face.remote_mode == Mode::Router) && !face.our_interest_final) return true;
    return std::any_of(face.remote_subs.begin(), face.remote_subs.end(),
                       [key](const auto& sub) { return key_exprs_intersect(sub.second, key); });
}

bool Runtime::forwards(const Connection* source, const Connection& target) const {
    if (source == nullptr) return true;
    if (source == &target || mode_ == Mode::Client) return false;
    // A peer network is a full mesh: what came from a peer or router reaches the others directly.
    if (mode_ == Mode::Peer && source->remote_mode != Mode::Client) return target.remote_mode == Mode::Client;
    return true;
}

Route Runtime::compute_route(const Connection* source, std::string_view key) const {
    Route route;
    for (const auto& [id, sub] : local_subs_)
        if (key_exprs_intersect(sub.key.as_string(), key)) route.local.push_back(sub.queue);
    for (const auto& face : connections_) {
        if (face->state != Connection::State::Established || !forwards(source, *face)) continue;
        if (face_wants(*face, key)) route.remote.push_back(face->link);
    }
    return route;
}

// ---------------------------------------------------------------------------------------------
// Calls from the user's threads

std::uint32_t Runtime::add_subscriber(const KeyExpr& key, std::shared_ptr<SampleQueue> queue) {
    std::lock_guard lock{mutex_};
    const std::uint32_t id = next_sub_id_++;
    if (stopping_.load()) {
        queue->close();
        return id;
    }
    local_subs_.emplace(id, LocalSubscriber{key, std::move(queue)});
    changed();
    sync_if_changed();
    return id;
}

void Runtime::remove_subscriber(std::uint32_t id) {
    std::lock_guard lock{mutex_};
    const auto it = local_subs_.find(id);
    if (it == local_subs_.end()) return;
    it->second.queue->close();
    local_subs_.erase(it);
    changed();
    sync_if_changed();
}

Result<void> Runtime::publish(PublisherState& publisher, const Encoding& encoding,
                              std::span<const std::uint8_t> payload) {
    if (stopping_.load()) return Error{ErrorKind::Io, "session closed"};
    Route route;
    {
        std::lock_guard cache_lock{publisher.mutex};
        const auto generation = generation_.load();
        if (publisher.generation != generation) {
            std::lock_guard lock{mutex_};
            publisher.route = compute_route(nullptr, publisher.key.as_string());
            publisher.generation = generation;
        }
        route = publisher.route;
    }
    const std::string& key = publisher.key.as_string();
    if (!route.local.empty()) {
        Sample sample;
        sample.key = key;
        sample.payload = Bytes{std::vector<std::uint8_t>(payload.begin(), payload.end())};
        sample.encoding = encoding;
        for (const auto& queue : route.local) queue->push(sample);
    }
    for (const auto& link : route.remote) {
        link->send(
            [&](codec::Writer& w) {
                wire::encode_push_head(w, key, publisher.qos, encoding, payload.size());
            },
            payload, key.size() + 300, publisher.congestion, false, (publisher.qos & 0x10) != 0);
    }
    return tavrolune::ok();
}

Result<void> Runtime::put(const KeyExpr& key, std::span<const std::uint8_t> payload, const Encoding& encoding,
                          const PutOptions& options) {
    if (stopping_.load()) return Error{ErrorKind::Io, "session closed"};
    Route route;
    {
        std::lock_guard lock{mutex_};
        route = compute_route(nullptr, key.as_string());
    }
    const std::uint8_t qos = wire::qos_byte(options.priority, options.congestion_control, options.express);
    if (!route.local.empty()) {
        Sample sample;
        sample.key = key.as_string();
        sample.payload = Bytes{std::vector<std::uint8_t>(payload.begin(), payload.end())};
        sample.encoding = encoding;
        sample.timestamp = options.timestamp;
        for (const auto& queue : route.local) queue->push(sample);
    }
    for (const auto& link : route.remote) {
        link->send(
            [&](codec::Writer& w) {
                wire::encode_push_head(w, key.as_string(), qos, encoding, payload.size(), options.timestamp);
            },
            payload, key.as_string().size() + 300, options.congestion_control, false, options.express);
    }
    return tavrolune::ok();
}

}  // namespace tavrolune_bus::detail

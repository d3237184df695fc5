#include "tavrolune-bus/src/runtime.hpp"

#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "tavrolune-bus/src/lease_clock.hpp"
#include "tavrolune-bus/src/log_target.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/thread.hpp"

namespace tavrolune_bus::detail {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::last_os_error;
using tavrolune::Result;
namespace log = tavrolune::log;

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kInitialDeclarationsWait = std::chrono::milliseconds(500);
// While bulk declarations wait for a link to take what it was given, the routing looks again
// this often.
constexpr auto kBulkPoll = std::chrono::milliseconds(5);
// Memory given back to the allocator past which it is returned to the system.
constexpr std::size_t kTrimAfter = 1u << 20;
// How long the network thread waits, at most, for the serving receiver to take the rouse it
// passed on (before it waits for events itself, and could take the rouse again).
constexpr auto kRouseHandover = std::chrono::milliseconds(1);
// The longest a serving receiver waits for events before it looks at its queue again.
constexpr auto kServeWait = std::chrono::seconds(1);
// How long after the last receiver served the network thread wakes promptly again.
constexpr auto kPromptAfterServing = std::chrono::seconds(1);

// Whose turn this thread takes: none, the network thread's or a serving receiver's. A thread
// inside a turn of some session's work serves no other meanwhile (a handler that waits in a
// queue's receive sleeps there, as it does on the network thread).
enum class Turn : std::uint8_t { None, Network, Serving };
thread_local Turn t_turn = Turn::None;

struct TurnMark {
    explicit TurnMark(Turn turn) { t_turn = turn; }
    ~TurnMark() { t_turn = Turn::None; }
    TurnMark(const TurnMark&) = delete;
    TurnMark& operator=(const TurnMark&) = delete;
};

std::chrono::milliseconds until_in_ms(Clock::time_point until, Clock::time_point now) {
    if (until <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start and stop

Runtime::Runtime(Config config)
    : config_(std::move(config)),
      zid_(config_.id.value_or(ZenohId::random())),
      mode_(config_.mode),
      routing_(std::make_shared<Routing>(
          mode_, Routing::Limits{config_.face_declaration_bytes, config_.declaration_limit_bytes})),
      send_budget_(std::make_shared<SendBudget>(config_.send_limit_bytes)),
      deferred_writes_(std::make_shared<DeferredWrites>()),
      buffers_(BufferPool::create()),
      reassembly_(config_.reassembly_limit_bytes, buffers_),
      dialler_(config_, status_),
      table_({.config = config_,
              .zid = zid_,
              .mode = mode_,
              .poller = poller_,
              .routing = *routing_,
              .send_budget = send_budget_,
              .deferred_writes = deferred_writes_,
              .reassembly = reassembly_,
              .added = [this](Connection& c) { dialler_.added(c); },
              .failed = [this](const Connection& c, const std::string& why) { dialler_.failed(c, why); },
              .closed = [this](const Connection& c) { dialler_.closed(c); },
              .status = status_,
              .post = [this](std::function<void()> command) { post(std::move(command)); }}),
      handshakes_(config_, zid_, poller_, table_, *routing_, dialler_, status_),
      acceptor_(config_, poller_, table_),
      inbound_(table_, handshakes_, *routing_, buffers_, status_) {}

Runtime::~Runtime() { close(); }

Result<std::shared_ptr<Runtime>> Runtime::start(Config config) {
    std::shared_ptr<Runtime> rt{new Runtime(std::move(config))};
    TAVROLUNE_TRY_VOID(rt->setup());
    TAVROLUNE_TRY(rt->thread_, tavrolune::start_named_thread(
                                   "bus network", [raw = rt.get()](const std::stop_token&) { raw->run(); }));
    if (auto waited = rt->wait_for_first_connections(); !waited) {
        rt->close();
        return std::move(waited).error();
    }
    return rt;
}

Result<void> Runtime::setup() {
    TAVROLUNE_TRY_VOID(poller_.open());
    wake_ = tavrolune::UniqueFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (!wake_) return last_os_error("eventfd");
    poller_.add(wake_.get(), &wake_watch_, EPOLLIN);
    rouse_ = tavrolune::UniqueFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (!rouse_) return last_os_error("eventfd");
    poller_.add(rouse_.get(), &rouse_watch_, EPOLLIN);
    TAVROLUNE_TRY_VOID(deferred_writes_->open());
    poller_.add(deferred_writes_->fd(), &deferred_watch_, EPOLLIN);
    table_.limit(session_limit());
    TAVROLUNE_TRY_VOID(acceptor_.listen(config_.effective_listen_endpoints()));
    TAVROLUNE_TRY(scouting_, Scouting::open(config_, zid_, mode_));
    if (scouting_) {
        if (scouting_->group_fd() >= 0) poller_.add(scouting_->group_fd(), &scout_group_watch_, EPOLLIN);
        poller_.add(scouting_->unicast_fd(), &scout_unicast_watch_, EPOLLIN);
    }
    log_listeners();
    last_periodic_ = Clock::now();
    dialler_.start(table_);
    return tavrolune::ok();
}

std::size_t Runtime::session_limit() const {
    // Sessions never take the descriptors the program needs for itself.
    std::size_t limit = config_.max_sessions;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const auto room = files.rlim_cur > 2 * kReservedDescriptors ? files.rlim_cur - kReservedDescriptors
                                                                    : files.rlim_cur / 2;
        limit = std::min<std::size_t>(limit, room);
    }
    return limit;
}

void Runtime::log_listeners() const {
    // Without a listen endpoint a peer takes a random port of every interface: say where it is.
    const auto announced = locators();
    const auto& listeners = acceptor_.listeners();
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const std::string bound = "tcp/" + listeners[i]->bound.to_string();
        if (bound == announced[i]) {
            log::info(kLogTarget, "listening on {}", bound);
        } else {
            log::info(kLogTarget, "listening on {}, announced as {}", bound, announced[i]);
        }
    }
}

Result<void> Runtime::wait_for_first_connections() {
    std::unique_lock lock{status_.mutex};
    const auto start = Clock::now();
    const auto& targets = dialler_.targets();
    // Every connect endpoint gets its first attempt.
    status_.changed.wait_until(lock, start + std::chrono::milliseconds(config_.connect_timeout_ms), [&] {
        return std::all_of(targets.begin(), targets.end(),
                           [](const Dialler::ConnectTarget& t) { return t.tried; });
    });
    auto any_established = [this] { return routing_->any_face(); };
    if (mode_ == Mode::Client) {
        if (!any_established() && targets.empty() && scouting_) {
            status_.changed.wait_until(lock, start + std::chrono::milliseconds(config_.scouting_timeout_ms),
                                       any_established);
        }
        if (!any_established()) {
            std::string list;
            for (const auto& t : targets) list += (list.empty() ? "" : ", ") + t.endpoint;
            std::string why;
            for (const auto& t : targets)
                if (!t.last_error.empty()) why = t.last_error;
            return Error{ErrorKind::Io,
                         "Unable to connect to any of [" + list + "]" + (why.empty() ? "" : ": " + why)};
        }
    } else {
        for (const auto& t : targets) {
            if (!t.connected && config_.connect_exit_on_failure.get(mode_))
                return Error{ErrorKind::Io, "Unable to connect to " + t.endpoint + ": " + t.last_error};
        }
        if (scouting_ && config_.scouting_delay_ms > 0)
            status_.changed.wait_until(lock, start + std::chrono::milliseconds(config_.scouting_delay_ms),
                                       [this] { return stopping_.load(); });
    }
    // The first declarations of the peers reached so far, so that a publication right after open
    // finds their subscribers.
    status_.changed.wait_for(lock, kInitialDeclarationsWait,
                             [this] { return routing_->initial_declarations_done(); });
    return tavrolune::ok();
}

void Runtime::close() {
    if (stopping_.exchange(true)) {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return;
    }
    if (wake_) wake();
    if (thread_.joinable()) thread_.join();
    // The network thread is gone: what it owned is this thread's now (once a serving receiver's
    // turn under way is over; it takes no other).
    std::lock_guard turn{turn_mutex_};
    table_.close_all();
    for (auto& queue : routing_->take_subscribers()) queue->close();
    status_.notify();
}

void Runtime::post(std::function<void()> command) {
    {
        std::lock_guard lock{commands_mutex_};
        commands_.push_back(std::move(command));
    }
    wake();
}

void Runtime::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

std::vector<std::string> Runtime::locators() const {
    return acceptor_.locators(scouting_ ? std::optional<in_addr>(scouting_->interface()) : std::nullopt);
}

std::vector<ZenohId> Runtime::connected() const { return routing_->connected(); }

// ---------------------------------------------------------------------------------------------
// The network thread

void Runtime::run() {
    // The thread sleeps until a socket is ready or a write left for a moment later falls due, and
    // then has a little to do on time: when it wakes, it does not wait for the turn of a busy
    // thread of the program on its processor to end. Not while receivers serve the session,
    // though: the set wakes this thread too with every event a serving receiver takes, and woken
    // promptly it runs before that receiver on its processor, takes the event from it and wakes
    // it once more (a round trip to a queue a fifth slower).
    std::optional<tavrolune::PromptWakeups> prompt{std::in_place};
    std::uint64_t serves_seen = 0;
    auto served_at = Clock::now();
    epoll_event events[64];
    auto timeout = kTick;
    while (!stopping_.load()) {
        const auto seen = turns_.load();
        const int n = poller_.wait(events, 64, timeout);
        if (const auto serves = serves_.load(std::memory_order_relaxed); serves != serves_seen) {
            serves_seen = serves;
            served_at = Clock::now();
            prompt.reset();
        } else if (!prompt && Clock::now() - served_at >= kPromptAfterServing) {
            prompt.emplace();
        }
        {
            std::lock_guard lock{turn_mutex_};
            if (turns_.load() != seen) {
                // A serving receiver had a turn meanwhile: these events may name connections it
                // has closed and freed since. What is still ready is reported again at once.
                timeout = std::chrono::milliseconds(0);
                continue;
            }
            const TurnMark mark{Turn::Network};
            // Handlers' samples that a serving receiver's turn read go first, in their order.
            if (inbound_.calls_kept()) inbound_.run_kept_calls();
            timeout = turn(events, n);
        }
        await_passed_rouse();
    }
}

std::chrono::milliseconds Runtime::turn(const epoll_event* events, int n) {
    // Samples that waited for room go in before what the links read now takes it.
    if (room_.exchange(false)) inbound_.unpause();
    for (int i = 0; i < n; ++i) handle(events[i]);
    const bool holding = inbound_.resume();
    run_commands();
    const auto now = Clock::now();
    // What faces are owed in bulk goes on a slice at a time, between the rounds' other work.
    const auto work = routing_->work(now);
    table_.close_faces(nullptr, work.closings);
    inbound_.departing(work.departing);
    if (now - last_periodic_ >= kTick) {
        last_periodic_ = now;
        periodic(now);
    }
    table_.reap();
    turns_.fetch_add(1);
    return work.more || holding ? std::chrono::milliseconds(0) : work.waiting ? kBulkPoll : kTick;
}

bool Runtime::enter() {
    if (t_turn != Turn::None || stopping_.load() || served_.exchange(true)) return false;
    serves_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool Runtime::serve(std::optional<Clock::time_point> until) {
    epoll_event events[64];
    const auto seen = turns_.load();
    // The network thread waits on the same set. The kernel hands an event to the thread that
    // began its wait last, which is this one unless the network thread has had a turn since.
    const auto timeout =
        until ? std::min<std::chrono::milliseconds>(kServeWait, until_in_ms(*until, Clock::now()))
              : std::chrono::milliseconds(kServeWait);
    const int n = poller_.wait(events, 64, timeout);
    rouse_wanted_.store(false);
    if (n <= 0) return true;
    // The network thread is in a turn, or had one since these events came (they may name
    // connections it has closed and freed since): it is busy with the session's events, and
    // reports again to itself what is still ready. This receiver sleeps instead.
    std::unique_lock lock{turn_mutex_, std::try_to_lock};
    if (!lock || turns_.load() != seen) return false;
    if (stopping_.load()) {
        // What it took may have been the wake that stops the network thread.
        wake();
        return true;
    }
    const TurnMark mark{Turn::Serving};
    // Handlers run on the network thread alone: what this turn reads for them waits for its turn.
    inbound_.keep_calls(true);
    const auto next = turn(events, n);
    inbound_.keep_calls(false);
    // That, and work left for a prompt next turn, are the network thread's, which may be waiting
    // a tick.
    if (next < kTick || inbound_.calls_kept()) wake();
    return true;
}

void Runtime::leave() { served_.store(false); }

void Runtime::rouse() {
    rouse_wanted_.store(true);
    const std::uint64_t one = 1;
    (void)!::write(rouse_.get(), &one, sizeof one);
}

void Runtime::pass_rouse_on() {
    std::uint64_t count = 0;
    (void)!::read(rouse_.get(), &count, sizeof count);
    if (!rouse_wanted_.load() || !served_.load()) return;
    // The network thread took what was meant for the serving receiver, which still waits: written
    // again while this thread waits on nothing, it wakes the receiver.
    const std::uint64_t one = 1;
    (void)!::write(rouse_.get(), &one, sizeof one);
    rouse_passed_ = true;
}

void Runtime::await_passed_rouse() {
    // Once the receiver has taken it, or after a moment (it may be on its way out), this thread
    // waits for events again, where it could take the rouse once more. Outside the turn: the
    // receiver takes the next one.
    if (!std::exchange(rouse_passed_, false)) return;
    const auto until = Clock::now() + kRouseHandover;
    while (rouse_wanted_.load() && served_.load() && Clock::now() < until) std::this_thread::yield();
}

void Runtime::handle(const epoll_event& event) {
    auto* w = static_cast<Watch*>(event.data.ptr);
    switch (w->kind) {
        case Watch::Kind::Wake: {
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
            break;
        }
        case Watch::Kind::Listener:
            acceptor_.on_readable(*static_cast<Acceptor::Listener*>(w->object));
            break;
        case Watch::Kind::Connection: {
            auto* c = static_cast<Connection*>(w->object);
            if (!c->closed) on_connection_event(*c, event.events);
            break;
        }
        case Watch::Kind::ScoutGroup:
            on_scouting(true);
            break;
        case Watch::Kind::ScoutUnicast:
            on_scouting(false);
            break;
        case Watch::Kind::Rouse:
            // Ends a serving receiver's wait; its own turn has nothing more to do for it.
            if (t_turn == Turn::Serving) {
                std::uint64_t count = 0;
                (void)!::read(rouse_.get(), &count, sizeof count);
            } else {
                pass_rouse_on();
            }
            break;
        case Watch::Kind::DeferredWrites:
            for (const auto& due : deferred_writes_->take_due()) due.link->write_due(due.deferral);
            break;
    }
}

void Runtime::on_connection_event(Connection& c, std::uint32_t events) {
    if (c.connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        handshakes_.connected(c);
        return;
    }
    if (events & EPOLLOUT) c.link->on_writable();
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) inbound_.on_readable(c);
}

void Runtime::on_scouting(bool group) {
    dialler_.dial_hellos(table_, scouting_->on_readable(group, locators()));
}

void Runtime::run_commands() {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard command_lock{commands_mutex_};
        commands.swap(commands_);
    }
    for (auto& command : commands) command();
}

void Runtime::periodic(Clock::time_point now) {
    inbound_.give_up(std::chrono::microseconds(config_.block_wait_us), now);
    keep_leases(table_, config_, now);
    give_memory_back(now);
    buffers_->release_idle(now);
    acceptor_.resume(now);
    dialler_.retry(table_, now);
    if (scouting_) scouting_->tick(now);
}

void Runtime::give_memory_back(Clock::time_point now) {
    // Queues, partial messages and declarations that a peer made us hold and then let go of (a
    // link or a message that ended) are freed, but the allocator keeps their pages: once a good
    // share of them is gone, they go back to the system.
    // Not while it still grows by more than a queue's ups and downs: the trim is work of its
    // size, and what is freed meanwhile is used again at once, without faulting in fresh pages.
    const std::size_t held = send_budget_->used() + reassembly_.used() + routing_->declared_bytes();
    if (held > held_last_ + kTrimAfter / 4) held_rose_ = now;
    held_last_ = held;
    held_peak_ = std::max(held_peak_, held);
    if (held_peak_ < held + kTrimAfter || now - last_trim_ < std::chrono::seconds(1) ||
        now - held_rose_ < std::chrono::seconds(1))
        return;
    ::malloc_trim(0);
    held_peak_ = held;
    last_trim_ = now;
}

// ---------------------------------------------------------------------------------------------
// Calls from the user's threads: they reach the routing and the links, never the network thread.

std::uint32_t Runtime::add_subscriber(const KeyExpr& key, std::shared_ptr<SampleQueue> queue) {
    if (stopping_.load()) {
        queue->close();
        return 0;
    }
    queue->on_room([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && !self->room_.exchange(true)) self->wake();
    });
    if (!queue->calls_handler()) queue->served_by(std::weak_ptr<QueueServer>{weak_from_this()});
    return routing_->add_subscriber(key, std::move(queue));
}

void Runtime::remove_subscriber(std::uint32_t id) {
    if (auto queue = routing_->remove_subscriber(id)) queue->close();
}

std::unique_ptr<PublisherState> Runtime::declare_publisher(KeyExpr key, PublisherOptions options) {
    return make_publisher(routing_, std::move(key), std::move(options));
}

Result<void> Runtime::publish(const PublisherState& publisher, const Encoding& encoding,
                              std::span<const std::uint8_t> payload) {
    if (stopping_.load()) return Error{ErrorKind::Io, "session closed"};
    detail::publish(publisher, encoding, payload);
    return tavrolune::ok();
}

Result<void> Runtime::put(const KeyExpr& key, std::span<const std::uint8_t> payload, const Encoding& encoding,
                          const PutOptions& options) {
    if (stopping_.load()) return Error{ErrorKind::Io, "session closed"};
    put_once(*routing_, key, payload, encoding, options);
    return tavrolune::ok();
}

}  // namespace tavrolune_bus::detail

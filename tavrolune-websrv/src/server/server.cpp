#include "tavrolune-websrv/src/server/server.hpp"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/processors.hpp"
#include "tavrolune-core/src/program.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-websrv/src/log_target.hpp"
#include "tavrolune-websrv/src/server/http1.hpp"

namespace tavrolune_websrv::server {

using boost::system::error_code;
using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// How long a worker may take to close its connections once told to, before it is stopped.
constexpr std::chrono::milliseconds kForcedStopWait{2000};
// How often the acceptor looks whether many connections have closed since it last looked, and
// how many must have, for the memory they held to go back to the system.
constexpr std::chrono::milliseconds kTrimPeriod{1000};
constexpr std::size_t kTrimAfterClosed = 128;
// After the process ran out of descriptors, accepting pauses this long before it tries again.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

std::size_t default_connection_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
    // The other half stays for what connections open in turn (bus sessions of live topics, files).
    return std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur) / 2);
}

// A TLS connection until its handshake is done: bounded in time, then handed to the protocol
// that ALPN chose.
class TlsHandshake final : public Connection, public std::enable_shared_from_this<TlsHandshake> {
public:
    using Protocols = std::vector<std::pair<std::string, ProtocolStarter>>;

    TlsHandshake(Tcp::socket socket, asio::ssl::context& context, ConnectionEnv env,
                 std::shared_ptr<const Protocols> protocols)
        : socket_(std::move(socket)),
          context_(context),
          worker_(env.worker),
          env_(std::move(env)),
          timer_(worker_->io()),
          protocols_(std::move(protocols)) {}

    ~TlsHandshake() override { worker_->untrack(this); }

    void start() {
        auto self = shared_from_this();
        worker_->track(self);
        timer_.expires_after(worker_->settings().tls_handshake_timeout);
        std::weak_ptr<TlsHandshake> weak = self;
        timer_.async_wait([weak](error_code ec) {
            if (auto s = weak.lock(); s && !ec) s->shut_down(false);
        });
        // The TLS state and its record buffers (some 50 KB) are made once the client has sent
        // something: a connection that stays silent costs its socket and little else.
        socket_.async_wait(Tcp::socket::wait_read, [self](error_code ec) {
            if (ec || self->done_ || !self->socket_.is_open()) return;
            // One that leaves without a word is closed without ever having its TLS state.
            char first = 0;
            if (::recv(self->socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                error_code ignored;
                self->socket_.close(ignored);
                return;
            }
            self->stream_.emplace(std::move(self->socket_), self->context_);
            self->stream_->async_handshake(asio::ssl::stream_base::server,
                                           [self](error_code e) { self->on_handshake(e); });
        });
    }

    void shut_down(bool /*graceful*/) override {
        if (done_) return;
        error_code ignored;
        (stream_ ? stream_->next_layer() : socket_).close(ignored);
    }

private:
    void on_handshake(error_code ec) {
        timer_.cancel();
        if (ec || done_) {
            tavrolune::log::debug(kLogTarget, "TLS handshake with {} failed: {}", env_.info->peer_address,
                                  ec.message());
            error_code ignored;
            stream_->next_layer().close(ignored);
            return;
        }
        done_ = true;
        const unsigned char* name = nullptr;
        unsigned int length = 0;
        ::SSL_get0_alpn_selected(stream_->native_handle(), &name, &length);
        const std::string alpn =
            name == nullptr ? "http/1.1" : std::string(reinterpret_cast<const char*>(name), length);
        for (const auto& [protocol, starter] : *protocols_) {
            if (protocol == alpn) return starter(AcceptedTls{std::move(*stream_), std::move(env_)});
        }
        // ALPN only agrees on what is in the table, so this is a client without ALPN.
        serve_http1(AcceptedTls{std::move(*stream_), std::move(env_)});
    }

    Tcp::socket socket_;  // until the client speaks
    asio::ssl::context& context_;
    std::optional<TlsStream> stream_;
    std::shared_ptr<Worker> worker_;
    ConnectionEnv env_;
    asio::steady_timer timer_;
    std::shared_ptr<const Protocols> protocols_;
    bool done_ = false;
};

// A connection accepted on `listener`, started on its worker's thread.
void start_connection(Tcp::socket socket, ConnectionSlot slot, const std::shared_ptr<Worker>& worker,
                      std::size_t listener, asio::ssl::context* tls,
                      const std::shared_ptr<const TlsHandshake::Protocols>& protocols) {
    auto info = std::make_shared<ConnectionInfo>();
    error_code e;
    const auto peer = socket.remote_endpoint(e);
    const auto local = socket.local_endpoint(e);
    info->peer_address = peer.address().to_string();
    info->peer_port = peer.port();
    info->local_address = local.address().to_string();
    info->local_port = local.port();
    info->tls = tls != nullptr;
    info->listener = listener;
    info->worker = worker->index();
    socket.set_option(Tcp::no_delay(true), e);
    ConnectionEnv env{worker, worker->app(listener), std::move(info), std::move(slot)};
    if (tls != nullptr) {
        std::make_shared<TlsHandshake>(std::move(socket), *tls, std::move(env), protocols)->start();
    } else {
        serve_http1(std::move(socket), std::move(env));
    }
}

}  // namespace

Result<ListenAddress> parse_listen_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return Error{ErrorKind::InvalidArgument, "invalid socket address syntax: " + text};
    std::string host = text.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']'))
            return Error{ErrorKind::InvalidArgument, "invalid socket address syntax: " + text};
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return Error{ErrorKind::InvalidArgument, "invalid socket address syntax: " + text};
    }
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    if (ec) return Error{ErrorKind::InvalidArgument, "invalid socket address syntax: " + text};
    std::uint32_t port = 0;
    for (const char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9' || (port = port * 10 + static_cast<std::uint32_t>(c - '0')) > 65535)
            return Error{ErrorKind::InvalidArgument, "invalid socket address syntax: " + text};
    }
    return ListenAddress{host, static_cast<std::uint16_t>(port)};
}

struct Server::Impl {
    struct Listener {
        ListenerInfo info;
        Tcp::acceptor acceptor;
        asio::ssl::context* tls = nullptr;
        bool paused = false;
    };

    ServerSettings settings;
    AppFactory factory;
    asio::io_context io{1};  // the acceptor thread's
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<asio::ssl::context>> tls_contexts;
    std::vector<TlsAcceptor> tls_acceptors;
    std::shared_ptr<TlsHandshake::Protocols> protocols = std::make_shared<TlsHandshake::Protocols>();
    std::shared_ptr<ConnectionGate> gate;
    std::atomic<std::size_t> accepting{0};  // places at the gate held by accepts under way
    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> guards;
    std::size_t next_worker = 0;
    std::optional<asio::signal_set> signals;
    asio::steady_timer shutdown_timer{io};
    asio::steady_timer backoff_timer{io};
    asio::steady_timer trim_timer{io};
    bool stopping = false;
    bool finished = false;
    bool stop_before_run = false;
    bool running = false;
    std::mutex mutex;  // guards running and stop_before_run

    Impl(ServerSettings s, AppFactory f) : settings(std::move(s)), factory(std::move(f)) {
        if (settings.workers == 0) settings.workers = tavrolune::available_processors();
        if (settings.max_connections == 0) settings.max_connections = default_connection_limit();
        gate = std::make_shared<ConnectionGate>(settings.max_connections,
                                                [this] { asio::post(io, [this] { resume_accepting(); }); });
        protocols->emplace_back("http/1.1", [](AcceptedTls&& accepted) { serve_http1(std::move(accepted)); });
    }

    Result<void> bind(const std::vector<std::string>& addresses, asio::ssl::context* tls) {
        std::optional<Error> last;
        bool any = false;
        for (const std::string& text : addresses) {
            TAVROLUNE_TRY(auto address, parse_listen_address(text));
            const Tcp::endpoint endpoint(asio::ip::make_address(address.host), address.port);
            auto listener = std::make_unique<Listener>(
                Listener{{listeners.size(), text, tls != nullptr}, Tcp::acceptor(io), tls, false});
            error_code ec;
            listener->acceptor.open(endpoint.protocol(), ec);
            if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) listener->acceptor.bind(endpoint, ec);
            if (!ec) listener->acceptor.listen(settings.backlog, ec);
            if (ec) {
                last = tavrolune::os_error("bind " + text, ec.value());
                continue;
            }
            any = true;
            listeners.push_back(std::move(listener));
        }
        if (!any) return last ? *std::move(last) : Error{ErrorKind::InvalidArgument, "no address to bind"};
        return {};
    }

    void accept(Listener& listener) {
        if (stopping) return;
        if (!gate->try_enter()) {
            listener.paused = true;  // resumed when a connection closes
            return;
        }
        ++accepting;  // the place is held for the connection this accept brings
        const std::shared_ptr<Worker>& worker = workers[next_worker];
        next_worker = (next_worker + 1) % workers.size();
        listener.acceptor.async_accept(worker->io(),
                                       [this, &listener, worker](error_code ec, Tcp::socket socket) {
                                           on_accept(listener, worker, ec, std::move(socket));
                                       });
    }

    void on_accept(Listener& listener, const std::shared_ptr<Worker>& worker, error_code ec,
                   Tcp::socket socket) {
        ConnectionSlot slot(gate);  // released with the connection, or here on failure
        --accepting;
        if (ec == asio::error::operation_aborted || stopping) return;
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
            tavrolune::log::warn(kLogTarget, "accepting paused: {}", ec.message());
            backoff_timer.expires_after(kAcceptBackoff);
            backoff_timer.async_wait([this, &listener](error_code e) {
                if (!e) accept(listener);
            });
            return;
        }
        if (!ec) {
            // Everything the connection keeps is made on its worker's thread, so that none of it lies
            // between what the acceptor's thread keeps for long (the reactor's record of each socket),
            // and the memory comes back whole once the connection has gone.
            asio::post(worker->io(),
                       [socket = std::move(socket), slot = std::move(slot), worker,
                        index = listener.info.index, tls = listener.tls,
                        table = std::shared_ptr<const TlsHandshake::Protocols>(protocols)]() mutable {
                           start_connection(std::move(socket), std::move(slot), worker, index, tls, table);
                       });
        }
        accept(listener);
    }

    // The allocator keeps what freed connections held for the threads that freed it; after a
    // flood of connections has gone, it is handed back so that the process shrinks again.
    void trim_memory() {
        trim_timer.expires_after(kTrimPeriod);
        trim_timer.async_wait([this](error_code ec) {
            if (ec || finished) return;
            const std::size_t peak = gate->take_peak();
            if (peak >= gate->open() + kTrimAfterClosed) ::malloc_trim(0);
            trim_memory();
        });
    }

    void resume_accepting() {
        for (auto& listener : listeners) {
            if (listener->paused) {
                listener->paused = false;
                accept(*listener);
            }
        }
    }

    void begin_stop(bool graceful) {
        if (finished) return;
        if (!stopping) {
            stopping = true;
            error_code ignored;
            for (auto& listener : listeners) listener->acceptor.close(ignored);
            backoff_timer.cancel();
        }
        if (!graceful) return finish();
        for (auto& worker : workers) asio::post(worker->io(), [worker] { worker->shut_down_all(true); });
        shutdown_timer.expires_after(settings.shutdown_timeout);
        shutdown_timer.async_wait([this](error_code ec) {
            if (!ec) finish();
        });
        check_drained();
    }

    // During a graceful stop: finishes once every connection has closed.
    void check_drained() {
        if (finished || !stopping) return;
        if (gate->open() == accepting) return finish();
        // Connections close on their workers; look again shortly. This runs only while stopping.
        backoff_timer.expires_after(std::chrono::milliseconds(10));
        backoff_timer.async_wait([this](error_code ec) {
            if (!ec) check_drained();
        });
    }

    void finish() {
        if (finished) return;
        finished = true;
        shutdown_timer.cancel();
        backoff_timer.cancel();
        trim_timer.cancel();
        if (signals) signals->cancel();
        for (std::size_t i = 0; i < workers.size(); ++i) {
            auto worker = workers[i];
            asio::post(worker->io(), [worker] { worker->shut_down_all(false); });
            guards[i].reset();
        }
    }

    void on_signal(int number) {
        switch (number) {
            case SIGTERM:
                tavrolune::log::info(kLogTarget, "SIGTERM received; starting graceful shutdown");
                begin_stop(true);
                break;
            // The forced stops end the process at once, its connections closed by the kernel.
            case SIGINT:
                tavrolune::log::info(kLogTarget, "SIGINT received; starting forced shutdown");
                tavrolune::program::end_now(0);
            case SIGQUIT:
                tavrolune::log::info(kLogTarget, "SIGQUIT received; starting forced shutdown");
                tavrolune::program::end_now(0);
            default:
                break;
        }
        if (!finished) wait_for_signal();
    }

    void wait_for_signal() {
        signals->async_wait([this](error_code ec, int number) {
            if (!ec) on_signal(number);
        });
    }

    // What the worker threads tell the acceptor thread: how many have built their applications
    // and how many have left their loops.
    struct WorkerCount {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t ready = 0;
        std::size_t done = 0;

        void add_one(std::size_t& counter) {
            {
                std::lock_guard lock(mutex);
                ++counter;
            }
            changed.notify_all();
        }
    };

    // Starts the workers as stages of `stages`, each building its applications on its own thread
    // before it serves, and waits until all have. The operating system's error when a thread
    // cannot be started; the workers already running are then stopped and joined. A worker's
    // stage is woken by stopping its event loop, which ends it with what it still holds.
    Result<void> start_workers(tavrolune::Stages& stages, WorkerCount& count) {
        std::vector<ListenerInfo> infos;
        for (const auto& listener : listeners) infos.push_back(listener->info);
        for (std::size_t i = 0; i < settings.workers; ++i) {
            workers.push_back(std::make_shared<Worker>(i, settings));
            guards.emplace_back(asio::make_work_guard(workers.back()->io()));
        }
        for (std::size_t i = 0; i < settings.workers; ++i) {
            const std::shared_ptr<Worker>& worker = workers[i];
            auto started = stages.start(
                "http_worker",
                [this, infos, &count, worker](const std::stop_token&) -> Result<void> {
                    worker->set_thread(std::this_thread::get_id());
                    std::vector<std::shared_ptr<App>> apps;
                    apps.reserve(infos.size());
                    for (const ListenerInfo& info : infos) apps.push_back(factory(info, worker->index()));
                    worker->set_apps(std::move(apps));
                    count.add_one(count.ready);
                    worker->io().run();
                    count.add_one(count.done);
                    return {};
                },
                [worker] { worker->io().stop(); });
            if (!started) {
                (void)stages.finish();
                return std::move(started).error();
            }
        }
        std::unique_lock lock(count.mutex);
        count.changed.wait(lock, [&] { return count.ready == settings.workers; });
        return {};
    }

    Result<void> run() {
        {
            std::lock_guard lock(mutex);
            if (stop_before_run) return {};
            running = true;
        }
        WorkerCount count;
        tavrolune::Stages stages;  // after what the workers use: joined before it goes
        TAVROLUNE_TRY_VOID(start_workers(stages, count));
        auto acceptor_guard = asio::make_work_guard(io);
        for (auto& listener : listeners) accept(*listener);
        trim_memory();
        if (settings.handle_signals) {
            signals.emplace(io, SIGTERM, SIGINT, SIGQUIT);
            wait_for_signal();
        }
        // The acceptor thread's loop ends once finish() has run and its timers are done.
        while (!finished) {
            io.run_one();
        }
        acceptor_guard.reset();
        io.poll();
        {
            // The workers close their connections; those that take too long are stopped as the
            // group finishes.
            std::unique_lock lock(count.mutex);
            (void)count.changed.wait_for(lock, kForcedStopWait,
                                         [&] { return count.done == settings.workers; });
        }
        return stages.finish();
    }

    void stop(bool graceful) {
        {
            std::lock_guard lock(mutex);
            if (!running) {
                stop_before_run = true;
                return;
            }
        }
        asio::post(io, [this, graceful] { begin_stop(graceful); });
    }
};

Result<Server> Server::create(ServerSettings settings, AppFactory factory) {
    return Server(std::make_unique<Impl>(std::move(settings), std::move(factory)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<void> Server::bind(const std::vector<std::string>& addresses) {
    return impl_->bind(addresses, nullptr);
}

Result<void> Server::bind_tls(const std::vector<std::string>& addresses, TlsAcceptor tls) {
    std::vector<std::string> names;
    for (const auto& [name, starter] : *impl_->protocols) names.push_back(name);
    tls.set_alpn(names);
    ::SSL_CTX_up_ref(tls.native());  // the asio context owns a reference of its own
    impl_->tls_contexts.push_back(std::make_unique<asio::ssl::context>(tls.native()));
    impl_->tls_acceptors.push_back(std::move(tls));
    return impl_->bind(addresses, impl_->tls_contexts.back().get());
}

void Server::add_protocol(std::string alpn, ProtocolStarter starter) {
    impl_->protocols->insert(impl_->protocols->begin(), {std::move(alpn), std::move(starter)});
}

std::vector<std::uint16_t> Server::ports() const {
    std::vector<std::uint16_t> out;
    for (const auto& listener : impl_->listeners) {
        error_code ec;
        out.push_back(listener->acceptor.local_endpoint(ec).port());
    }
    return out;
}

Result<void> Server::run() { return impl_->run(); }

void Server::stop(bool graceful) { impl_->stop(graceful); }

std::size_t Server::open_connections() const { return impl_->gate->open() - impl_->accepting; }

}  // namespace tavrolune_websrv::server

/*
 * Serves the manager's Unix socket. One thread accepts connections, and each connection gets its
 * own thread, which reads a single command line in the length-prefixed format. A plain command is
 * answered through systemctl with output, error and status frames. For "run", the unit is started
 * with the given arguments, its lines are streamed as they come, and the connection ends with the
 * program's exit code; a watcher thread stops the run if the client leaves first. request is the
 * client side of the same framing, and the limits below cap the words, bytes, connections and
 * waiting time of each request.
 */
#include "host/service-manager/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/service-manager/systemctl.hpp"
#include "tavrolune-core/src/thread.hpp"

namespace service_manager_host {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;
using tavrolune::UniqueFd;

namespace {

// What one connection may ask: the system's command lines are a few short words.
constexpr std::uint32_t kMaxWords = 256;
constexpr std::uint32_t kMaxWordBytes = 64 * 1024;
constexpr std::size_t kMaxRequestBytes = 1 << 20;
constexpr std::size_t kMaxConnections = 64;
// A client that connects and says nothing is let go after this long.
constexpr timeval kRequestTime{10, 0};

// Returns false on end of stream or on any error, including the receive timeout that serve sets,
// so a silent client ends like a closed one.
bool read_exactly(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = tavrolune::retry_on_eintr([&] { return ::recv(fd, bytes, size, 0); });
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL makes a vanished peer give an error here instead of a SIGPIPE to the whole process.
bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = tavrolune::retry_on_eintr([&] { return ::send(fd, bytes, size, MSG_NOSIGNAL); });
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_frame(int fd, char kind, std::string_view data) {
    const auto length = static_cast<std::uint32_t>(data.size());
    return write_all(fd, &kind, 1) && write_all(fd, &length, sizeof length) &&
           write_all(fd, data.data(), data.size());
}

bool send_status(int fd, int status) {
    const auto value = static_cast<std::int32_t>(status);
    // The status travels as 4 raw bytes in host order, which request copies back with memcpy.
    return send_frame(fd, 'x', std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

std::optional<std::vector<std::string>> read_request(int fd) {
    std::uint32_t count = 0;
    // A count of zero is refused, so every request that gets through has a first word for serve to
    // look at.
    if (!read_exactly(fd, &count, sizeof count) || count == 0 || count > kMaxWords) return std::nullopt;
    std::vector<std::string> words;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        if (!read_exactly(fd, &length, sizeof length) || length > kMaxWordBytes) return std::nullopt;
        total += length;
        // The running total allows, for example, 16 words of 64 KiB (exactly 1 MiB), but not one
        // byte more.
        if (total > kMaxRequestBytes) return std::nullopt;
        std::string word(length, '\0');
        if (!read_exactly(fd, word.data(), length)) return std::nullopt;
        words.push_back(std::move(word));
    }
    return words;
}

// A normal exit gives its own code and a death by signal gives 128 plus the signal, e.g. SIGTERM
// (15) gives 143.
int exit_code(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(Manager& manager, const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // sun_path must also hold the terminating NUL, so the path must be strictly shorter than it.
    if (path.size() >= sizeof address.sun_path)
        return Error{ErrorKind::InvalidArgument,
                     "the socket path " + path + " is too long for a Unix socket"};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!listener) return tavrolune::last_os_error("make a Unix socket");
    ::unlink(path.c_str());
    // Made for the owner only from the first moment: the socket drives every unit of the system.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0) return tavrolune::last_os_error("bind ", path);
    if (::listen(listener.get(), 64) != 0) return tavrolune::last_os_error("listen on ", path);
    // Built with new because the constructor is private; the acceptor gets a raw pointer, which
    // stays valid because the destructor joins it first.
    std::unique_ptr<Server> server(new Server(manager, std::move(listener), socket));
    auto acceptor = tavrolune::start_named_thread(
        "accept", [s = server.get()](const std::stop_token&) { s->accept_loop(); });
    if (!acceptor) return std::move(acceptor).error();
    server->acceptor_ = std::move(*acceptor);
    return server;
}

Server::Server(Manager& manager, UniqueFd listener, std::filesystem::path socket)
    : manager_(manager), listener_(std::move(listener)), socket_(std::move(socket)) {}

Server::~Server() {
    // Set before the shutdown, so the accept that wakes sees it and the loop returns instead of
    // retrying.
    stopping_ = true;
    // A listening socket shut down makes the accept that waits on it return.
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    // The list is moved out under the lock and cleared outside it; clearing joins each connection
    // thread, which only returns once its command (or followed run) is done.
    std::list<Connection> connections;
    {
        const std::lock_guard lock(mutex_);
        connections = std::move(connections_);
    }
    connections.clear();
    ::unlink(socket_.c_str());
}

void Server::accept_loop() {
    // Errors other than those of a stop are simply retried, so only stopping_ ends the loop.
    while (!stopping_) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (stopping_) return;
            continue;
        }
        if (stopping_) {
            ::close(fd);
            return;
        }
        const std::lock_guard lock(mutex_);
        // Finished connections are pruned on each accept, so the cap counts live ones only: with
        // 64 still being served, a new one is closed at once.
        connections_.remove_if([](const Connection& c) { return c.done->load(); });
        if (connections_.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto thread = tavrolune::start_named_thread("connection", [this, fd, done](const std::stop_token&) {
            serve(fd);
            *done = true;
        });
        // Without a thread, nothing owns the descriptor, so it is closed here.
        if (!thread) {
            ::close(fd);
            continue;
        }
        connections_.push_back({std::move(*thread), std::move(done)});
    }
}

void Server::serve(int fd) {
    // From here the descriptor belongs to this call and closes when it returns; the timeout covers
    // only the reads of the request.
    UniqueFd connection{fd};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kRequestTime, sizeof kRequestTime);
    const auto words = read_request(fd);
    if (!words) return;
    if (words->front() != "run") {
        const Reply reply = systemctl(manager_, *words);
        (void)(send_frame(fd, 'o', reply.out) && send_frame(fd, 'e', reply.err) &&
               send_status(fd, reply.status));
        return;
    }
    // A missing unit word, or one unit_name does not accept, gives the usage text and status 1.
    const auto unit = words->size() >= 2 ? unit_name((*words)[1]) : std::nullopt;
    if (!unit) {
        (void)(send_frame(fd, 'e', "usage: run UNIT [ARGUMENT]...\n") && send_status(fd, 1));
        return;
    }
    auto generation = manager_.run_with(*unit, std::vector<std::string>(words->begin() + 2, words->end()));
    if (!generation) {
        (void)(send_frame(fd, 'e', generation.error().message + "\n") && send_status(fd, 1));
        return;
    }
    // The client going first stops the run; once the run has ended, this connection is shut down,
    // which ends the watch without a stop.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // POLLRDHUP wakes the poll when the client closes its side. The shutdown at the end of serve
    // also wakes it, and finished then keeps it from stopping a run that has already ended; the
    // jthread is joined when serve returns.
    auto watch = tavrolune::start_named_thread(
        "client-watch", [this, fd, finished, name = *unit](const std::stop_token&) {
            pollfd peer{fd, POLLRDHUP, 0};
            while (tavrolune::retry_on_eintr([&] { return ::poll(&peer, 1, -1); }) == 0) {
            }
            if (!*finished) (void)manager_.stop({name});
        });
    // The index of the next journal line of this run, as returned by follow.
    std::uint64_t next = 0;
    for (;;) {
        // Blocks until the run has written more lines or has ended.
        Manager::Lines lines = manager_.follow(*unit, *generation, next);
        next = lines.next;
        std::string text;
        for (const std::string& line : lines.lines) text += line + "\n";
        // A client that is gone cannot take the output: the run is stopped (the watch may have
        // done so already).
        if (!text.empty() && !send_frame(fd, 'o', text)) (void)manager_.stop({*unit});
        // follow reports the end only after handing over every line, so the status frame is always
        // last.
        if (lines.ended) {
            *finished = true;
            (void)send_status(fd, exit_code(*lines.ended));
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
}

int request(const std::filesystem::path& socket, const std::vector<std::string>& arguments) {
    const auto fail = [&](const std::string& why) {
        const std::string text = "systemctl: the service manager at " + socket.string() + " " + why + "\n";
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        return 1;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // Same limit as in listen: the path and its NUL must fit in sun_path.
    if (path.size() >= sizeof address.sun_path) return fail("has a path too long for a Unix socket");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail("cannot be reached: " + tavrolune::os_error_text(errno));
    std::string message;
    // The whole request is built in one buffer, with counts and lengths in host order as
    // read_request expects, and sent with a single write_all.
    const auto count = static_cast<std::uint32_t>(arguments.size());
    message.append(reinterpret_cast<const char*>(&count), sizeof count);
    for (const std::string& a : arguments) {
        const auto length = static_cast<std::uint32_t>(a.size());
        message.append(reinterpret_cast<const char*>(&length), sizeof length);
        message += a;
    }
    if (!write_all(fd.get(), message.data(), message.size())) return fail("did not take the request");
    for (;;) {
        char kind = 0;
        std::uint32_t length = 0;
        if (!read_exactly(fd.get(), &kind, 1) || !read_exactly(fd.get(), &length, sizeof length))
            return fail("ended the connection before the command's end");
        std::string data(length, '\0');
        if (!read_exactly(fd.get(), data.data(), length)) return fail("ended the connection mid-answer");
        if (kind == 'x' && length == sizeof(std::int32_t)) {
            std::int32_t status = 0;
            std::memcpy(&status, data.data(), sizeof status);
            return status;
        }
        // Every frame that is not 'e' is written to standard output.
        const int out = kind == 'e' ? STDERR_FILENO : STDOUT_FILENO;
        std::string_view rest = data;
        while (!rest.empty()) {
            const ssize_t n =
                tavrolune::retry_on_eintr([&] { return ::write(out, rest.data(), rest.size()); });
            // A failed write drops the rest of this frame, but reading goes on until the status
            // frame arrives.
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
}

}  // namespace service_manager_host

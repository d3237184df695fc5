#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// Loopback sockets and child processes of the bus benchmark. Every descriptor is close-on-exec:
// a child that inherited the parent's sockets would keep the other child's connection open (it
// then never sees the end of its stream) and outlive a benchmark that aborts.
namespace tavrolune_bus::bench {

// A socket listening on 127.0.0.1 at a port the kernel chose; -1 on failure.
inline int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    const int fd = listen_loopback(port);
    if (fd >= 0) ::close(fd);
    return port;
}

inline void no_delay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The next connection on the listener, with no delay; -1 on failure.
inline int accept_connection(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) no_delay(fd);
    return fd;
}

// A connection to 127.0.0.1:port, retried for up to two seconds while the listener comes up;
// -1 when it never does.
inline int connect_loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            no_delay(fd);
            return fd;
        }
        ::close(fd);
        ::usleep(10000);
    }
    return -1;
}

// Starts `path` with the arguments (argv[0] is `path`); -1 on failure.
inline pid_t spawn(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

}  // namespace tavrolune_bus::bench

#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// Socket plumbing of the bus: TCP endpoints, listeners, non-blocking connects, the multicast
// scouting sockets. Every descriptor is close-on-exec and non-blocking.
namespace tavrolune_bus::net {

// A resolved socket address.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const noexcept { return storage.ss_family; }
    std::uint16_t port() const noexcept;
    bool unspecified() const noexcept;  // 0.0.0.0 or ::
    // "127.0.0.1:7447", "[::1]:7447".
    std::string to_string() const;
};

// The addresses a "tcp/<host>:<port>" endpoint names (metadata and config parts are ignored).
// InvalidArgument for another protocol or a malformed address; NotFound when the host name does
// not resolve. With `numeric_only` a host name is not looked up (NotFound): what a peer announces
// must not make the caller wait for a name server.
tavrolune::Result<std::vector<Address>> resolve_tcp_endpoint(std::string_view endpoint,
                                                             bool numeric_only = false);

// A listening TCP socket bound to the address; Io (with errno) when the address is taken.
tavrolune::Result<tavrolune::UniqueFd> listen_tcp(const Address& address, int backlog);
// The address a socket is bound to.
Address local_address(int fd);
Address peer_address(int fd);

// A non-blocking TCP socket whose connect to the address is under way (or done).
tavrolune::Result<tavrolune::UniqueFd> start_connect(const Address& address);
// After the socket became writable: ok, or the connect's failure.
tavrolune::Result<void> finish_connect(int fd);

// Sets the socket options of an established TCP link: no delay (the kernel sizes its buffers).
void tune_link_socket(int fd);

// The IPv4 address of the scouting interface: an interface name ("lo"), an address text, or
// "auto" for the first up, multicast-capable interface that is not loopback. NotFound when
// there is none.
tavrolune::Result<in_addr> interface_address(std::string_view interface);

// The two scouting sockets: one bound to the group port that receives Scouts, one bound to the
// interface address that sends Scouts and Hellos and receives Hellos. Both send and receive on
// the given interface only.
struct ScoutingSockets {
    tavrolune::UniqueFd group;
    tavrolune::UniqueFd unicast;
    Address group_address;
};
tavrolune::Result<ScoutingSockets> open_scouting(std::string_view group, in_addr interface, unsigned ttl,
                                                 bool receive_scouts);

}  // namespace tavrolune_bus::net

/*
 * Turns endpoint text into socket addresses and opens the descriptors the bus runs on: TCP
 * listeners, outgoing connects and the pair of scouting sockets. resolve_tcp_endpoint produces
 * Address values that listen_tcp or start_connect consume. A connect begun by start_connect is
 * completed by finish_connect once the caller sees the socket writable, and tune_link_socket is
 * applied to an established link. interface_address yields the IPv4 address that open_scouting
 * binds to and sends on. Failures come back as Result errors carrying errno or the resolver's
 * message.
 */
#include "tavrolune-bus/src/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

namespace tavrolune_bus::net {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::last_os_error;
using tavrolune::os_error;
using tavrolune::Result;
using tavrolune::UniqueFd;

// Reads the port from whichever sockaddr layout the family names and converts it from network byte
// order. Any other family gives 0, including the zeroed storage of an Address that was never
// filled.
std::uint16_t Address::port() const noexcept {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

// True only for the IPv4 or IPv6 wildcard address; an address of another family is never
// unspecified.
bool Address::unspecified() const noexcept {
    if (family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == INADDR_ANY;
    if (family() == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    return false;
}

// The buffer is sized for the longest IPv6 text, so it holds either form. IPv6 is bracketed so
// that the last colon still separates the port, which is how resolve_tcp_endpoint splits it.
std::string Address::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port());
    }
    if (family() == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(port());
    }
    return "?";
}

// Parses "protocol/host:port" and drops everything from the first '?' or '#'. Example:
// "tcp/[::1]:7447?x" keeps "[::1]:7447". The last colon splits host "[::1]" from port "7447", and
// the brackets are then removed so getaddrinfo gets "::1".
Result<std::vector<Address>> resolve_tcp_endpoint(std::string_view endpoint, bool numeric_only) {
    const auto slash = endpoint.find('/');
    if (slash == std::string_view::npos)
        return Error{ErrorKind::InvalidArgument, "invalid endpoint " + std::string(endpoint)};
    const std::string_view protocol = endpoint.substr(0, slash);
    if (protocol != "tcp")
        return Error{ErrorKind::InvalidArgument, "unsupported protocol " + std::string(protocol) +
                                                     " in endpoint " + std::string(endpoint)};
    std::string_view address = endpoint.substr(slash + 1);
    address = address.substr(0, address.find_first_of("?#"));
    // rfind is used because an IPv6 host has colons of its own. A colon at the very end counts as
    // a missing port.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size())
        return Error{ErrorKind::InvalidArgument, "missing port in endpoint " + std::string(endpoint)};
    std::string host{address.substr(0, colon)};
    const std::string port{address.substr(colon + 1)};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The length check runs before stoul, so stoul only ever sees one to five digits. "123456"
    // fails on its length and "65536" fails on the range check. An empty port never gets here
    // because of the colon check above.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoul(port) > 65535)
        return Error{ErrorKind::InvalidArgument, "invalid port in endpoint " + std::string(endpoint)};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV applies because the port is already known to be digits. With numeric_only,
    // AI_NUMERICHOST makes a host name fail instead of being looked up.
    hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    // An empty host, as in "tcp/:7447", passes null to getaddrinfo. Without AI_PASSIVE, that
    // yields loopback addresses.
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        return Error{ErrorKind::NotFound,
                     "resolve " + host + " of endpoint " + std::string(endpoint) + ": " + ::gai_strerror(rc)};
    std::vector<Address> out;
    // Every result is kept in the resolver's order, so a caller can try each in turn. The
    // addresses are copied out before the list is freed.
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    ::freeaddrinfo(found);
    if (out.empty()) return Error{ErrorKind::NotFound, "no address for endpoint " + std::string(endpoint)};
    return out;
}

Result<UniqueFd> listen_tcp(const Address& address, int backlog) {
    // The socket takes the address's family, so an IPv6 address gives an IPv6 listener.
    UniqueFd fd{::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd) return last_os_error("socket for listener ", address);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address.family() == AF_INET6) {
        const int zero = 0;  // [::] also takes IPv4 connections
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    // Each failing step returns an error that names the address, with errno taken by
    // last_os_error.
    if (::bind(fd.get(), address.get(), address.length) != 0) return last_os_error("bind listener ", address);
    if (::listen(fd.get(), backlog) != 0) return last_os_error("listen on ", address);
    return fd;
}

// getsockname is given the full storage size and writes back the real length. On failure, length
// is set to 0 so the caller can tell that nothing was read.
Address local_address(int fd) {
    Address a;
    a.length = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) a.length = 0;
    return a;
}

// Same pattern as local_address, for the remote end.
Address peer_address(int fd) {
    Address a;
    a.length = sizeof a.storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) a.length = 0;
    return a;
}

// For a non-blocking socket, EINPROGRESS is the normal outcome. The socket is returned, and the
// caller waits for it to become writable before calling finish_connect. A connect that completes
// at once also returns the socket.
Result<UniqueFd> start_connect(const Address& address) {
    UniqueFd fd{::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd) return last_os_error("socket for ", address);
    if (::connect(fd.get(), address.get(), address.length) != 0 && errno != EINPROGRESS)
        return last_os_error("connect to ", address);
    return fd;
}

// SO_ERROR holds the pending result of the non-blocking connect. If getsockopt itself fails, its
// errno is reported instead, so the result is an error either way.
Result<void> finish_connect(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return os_error("connect", err);
    return tavrolune::ok();
}

// Turns off Nagle's algorithm so that small messages go out at once instead of waiting to be
// coalesced. The setsockopt result is not checked.
void tune_link_socket(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// An address text is returned as is, without checking that any interface carries it. Otherwise the
// interface list is scanned, skipping entries that are not IPv4.
Result<in_addr> interface_address(std::string_view interface) {
    in_addr literal{};
    const std::string name{interface};
    if (::inet_pton(AF_INET, name.c_str(), &literal) == 1) return literal;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return last_os_error("list network interfaces");
    std::optional<in_addr> found;
    // The loop stops at the first match. "auto" therefore picks the first suitable entry in
    // getifaddrs order, and a named interface with several IPv4 addresses gives its first one.
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const bool matches = name == "auto" ? (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST) &&
                                                  !(i->ifa_flags & IFF_LOOPBACK)
                                            : name == i->ifa_name;
        if (matches) found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    }
    ::freeifaddrs(list);
    if (!found) return Error{ErrorKind::NotFound, "no IPv4 address on interface " + name};
    return *found;
}

Result<ScoutingSockets> open_scouting(std::string_view group, in_addr interface, unsigned ttl,
                                      bool receive_scouts) {
    // Group text without a colon is all host, and the port defaults to 7446. The host must be an
    // IPv4 multicast literal; no name lookup is done.
    const auto colon = group.rfind(':');
    const std::string host{group.substr(0, colon)};
    const std::string port{colon == std::string_view::npos ? "7446" : std::string(group.substr(colon + 1))};
    sockaddr_in group_addr{};
    group_addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &group_addr.sin_addr) != 1 ||
        !IN_MULTICAST(ntohl(group_addr.sin_addr.s_addr)))
        return Error{ErrorKind::InvalidArgument,
                     "scouting address " + std::string(group) + " is not IPv4 multicast"};
    group_addr.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));

    // group_address keeps the parsed group so that callers can send to it through the unicast
    // socket.
    ScoutingSockets out;
    std::memcpy(&out.group_address.storage, &group_addr, sizeof group_addr);
    out.group_address.length = sizeof group_addr;

    const int one = 1;
    // With receive_scouts false, the group socket is never opened and only the unicast socket
    // exists.
    if (receive_scouts) {
        out.group = UniqueFd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        if (!out.group) return last_os_error("scouting socket");
        // Several sessions on one machine share the group port; each gets every datagram.
        ::setsockopt(out.group.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(out.group.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        // Binding to the group address rather than the wildcard means only datagrams sent to the
        // group arrive on this socket.
        if (::bind(out.group.get(), reinterpret_cast<const sockaddr*>(&group_addr), sizeof group_addr) != 0)
            return last_os_error("bind scouting socket to ", group);
        // Joins the group on the chosen interface only, matching the interface the unicast socket
        // sends on.
        ip_mreq membership{};
        membership.imr_multiaddr = group_addr.sin_addr;
        membership.imr_interface = interface;
        if (::setsockopt(out.group.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
            0) {
            return last_os_error("join scouting group ", group);
        }
    }

    // Bound to the interface address with port 0, so the kernel picks a free port for this socket.
    out.unicast = UniqueFd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!out.unicast) return last_os_error("scouting socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = interface;
    if (::bind(out.unicast.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return last_os_error("bind scouting socket to the interface address");
    // Without IP_MULTICAST_IF a datagram to the group follows the default route off the machine.
    if (::setsockopt(out.unicast.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
        return last_os_error("set the scouting interface");
    // Loopback is enabled so that sessions on this machine hear each other's group datagrams. The
    // hop count is narrowed to the one byte that IP_MULTICAST_TTL takes. Neither of the two
    // setsockopt results below is checked.
    const unsigned char loop = 1;
    const auto hops = static_cast<unsigned char>(ttl);
    ::setsockopt(out.unicast.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(out.unicast.get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
    return out;
}

}  // namespace tavrolune_bus::net

#include "testing/src/netns.hpp"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavrolune-core/src/fd.hpp"

namespace tavrolune_testing {

namespace {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::last_os_error;
using tavrolune::os_error;

bool has_effective_capability(int capability) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const auto word = static_cast<unsigned>(capability) / 32;
    const auto bit = static_cast<unsigned>(capability) % 32;
    return (data[word].effective & (1u << bit)) != 0;
}

sockaddr_in ipv4(const char* address) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &out.sin_addr);
    return out;
}

// The classic interface and routing requests are enough for one flag change and one route, and
// need no helper program on the test machine.
tavrolune::Result<void> bring_up_loopback() {
    tavrolune::UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!sock) return last_os_error("socket in private network namespace");
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return last_os_error("read flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) return last_os_error("set lo up with multicast");

    // 224.0.0.0/4 dev lo, link scope (no gateway).
    rtentry route{};
    const sockaddr_in dst = ipv4("224.0.0.0");
    const sockaddr_in mask = ipv4("240.0.0.0");
    std::memcpy(&route.rt_dst, &dst, sizeof dst);
    std::memcpy(&route.rt_genmask, &mask, sizeof mask);
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (::ioctl(sock.get(), SIOCADDRT, &route) != 0) return last_os_error("route 224.0.0.0/4 on lo");
    return tavrolune::ok();
}

// Makes a network namespace once, in a child that ends at once: a system call filter (as in a
// container) can refuse one to root too. The errno of the refusal, or 0.
int probe_netns() {
    const pid_t child = ::fork();
    if (child < 0) return errno;
    if (child == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : errno);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

}  // namespace

std::optional<std::string> private_netns_unavailable() {
    if (!has_effective_capability(CAP_SYS_ADMIN))
        return "a private network namespace needs CAP_SYS_ADMIN (run the tests as root)";
    if (!has_effective_capability(CAP_NET_ADMIN))
        return "a private network namespace needs CAP_NET_ADMIN (run the tests as root)";
    static const int refused = probe_netns();
    if (refused != 0) return "no private network namespace here: " + tavrolune::errno_text(refused);
    return std::nullopt;
}

tavrolune::Result<void> enter_private_netns() {
    if (auto why = private_netns_unavailable()) return Error{ErrorKind::PermissionDenied, *why};
    // A network namespace belongs to a thread, not to the process: only this thread moves, and
    // the threads and children it creates afterwards inherit it.
    if (::unshare(CLONE_NEWNET) != 0) return last_os_error("unshare network namespace");
    return bring_up_loopback();
}

}  // namespace tavrolune_testing

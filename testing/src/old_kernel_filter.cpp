#include "testing/src/old_kernel.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <regex>

namespace tavrolune_testing {

namespace {

struct Call {
    int number;
    KernelVersion since;
};

// The system calls numbered from 424 on, with the kernel each came in. From 424 on, every
// processor numbers its calls alike (x86_64 and aarch64 among them), and the calls numbered below
// are all older than 4.18 on both. Numbers beyond the table are newer than any kernel in it.
constexpr Call kCalls[] = {
    {424, {5, 1}},  {425, {5, 1}},  {426, {5, 1}},  {427, {5, 1}},   // pidfd_send_signal, io_uring
    {428, {5, 2}},  {429, {5, 2}},  {430, {5, 2}},  {431, {5, 2}},   // open_tree .. fsconfig
    {432, {5, 2}},  {433, {5, 2}},                                   // fsmount, fspick
    {434, {5, 3}},  {435, {5, 3}},                                   // pidfd_open, clone3
    {436, {5, 9}},                                                   // close_range
    {437, {5, 6}},  {438, {5, 6}},                                   // openat2, pidfd_getfd
    {439, {5, 8}},                                                   // faccessat2
    {440, {5, 10}},                                                  // process_madvise
    {441, {5, 11}},                                                  // epoll_pwait2
    {442, {5, 12}},                                                  // mount_setattr
    {443, {5, 14}},                                                  // quotactl_fd
    {444, {5, 13}}, {445, {5, 13}}, {446, {5, 13}},                  // landlock
    {447, {5, 14}},                                                  // memfd_secret
    {448, {5, 15}},                                                  // process_mrelease
    {449, {5, 16}},                                                  // futex_waitv
    {450, {5, 17}},                                                  // set_mempolicy_home_node
    {451, {6, 5}},                                                   // cachestat
    {452, {6, 6}},  {453, {6, 6}},                                   // fchmodat2, map_shadow_stack
    {454, {6, 7}},  {455, {6, 7}},  {456, {6, 7}},                   // futex_wake, _wait, _requeue
    {457, {6, 8}},  {458, {6, 8}},                                   // statmount, listmount
    {459, {6, 8}},  {460, {6, 8}},  {461, {6, 8}},                   // lsm_*
    {462, {6, 10}},                                                  // mseal
    {463, {6, 13}}, {464, {6, 13}}, {465, {6, 13}}, {466, {6, 13}},  // *xattrat
    {467, {6, 15}},                                                  // open_tree_attr
    {468, {6, 17}}, {469, {6, 17}},                                  // file_getattr, file_setattr
};
constexpr KernelVersion kOldestInTable{4, 18};
constexpr int kBeyondTable = 470;

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArchitecture = 0;
#endif

sock_filter statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return sock_filter{code, if_true, if_false, k};
}

}  // namespace

std::string KernelVersion::to_string() const { return std::to_string(major) + "." + std::to_string(minor); }

std::optional<KernelVersion> parse_kernel_version(const std::string& text) {
    static const std::regex kVersion("([0-9]{1,3})\\.([0-9]{1,3})");
    std::smatch m;
    if (!std::regex_match(text, m, kVersion)) return std::nullopt;
    return KernelVersion{std::stoi(m[1]), std::stoi(m[2])};
}

tavrolune::Result<std::vector<int>> calls_newer_than(KernelVersion version) {
    if (version < kOldestInTable)
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument,
                                "no table of the calls of Linux " + version.to_string() + " (the oldest is " +
                                    kOldestInTable.to_string() + ")"};
    std::vector<int> newer;
    for (const Call& call : kCalls)
        if (call.since > version) newer.push_back(call.number);
    return newer;
}

tavrolune::Result<void> act_as_kernel(KernelVersion version) {
    if (kArchitecture == 0)
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument, "no table of this processor's calls"};
    TAVROLUNE_TRY(const std::vector<int> newer, calls_newer_than(version));
    constexpr std::uint32_t kLacking = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    std::vector<sock_filter> program{
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        // Calls of another processor's numbering (x86_64's 32-bit ones) are let through.
        jump(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const int number : newer) {
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, kLacking));
    }
    program.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kBeyondTable, 0, 1));
    program.push_back(statement(BPF_RET | BPF_K, kLacking));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Without privileges, a filter is taken only by a process that can gain none through exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return tavrolune::last_os_error("prctl no_new_privs");
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
        return tavrolune::last_os_error("seccomp filter");
    return tavrolune::ok();
}

std::optional<std::string> old_kernel_unavailable() {
    if (kArchitecture == 0) return "no table of this processor's system calls to act as an older kernel";
    // The filter mode is there when asking for it with no filter fails for the missing filter only.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, nullptr) == 0 || errno != EFAULT)
        return "no seccomp filters here to act as an older kernel: " + tavrolune::os_error_text(errno);
    return std::nullopt;
}

}  // namespace tavrolune_testing

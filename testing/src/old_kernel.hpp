#pragma once

#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-core/src/result.hpp"

// Programs run as on an older kernel than the machine's: every system call that came after that
// kernel answers ENOSYS, as it does where the kernel lacks it, through a seccomp filter that the
// program inherits from tavrolune_old_kernel (testing/old_kernel_main.cpp). Calls are told apart
// by number only: a flag or command that an older kernel refuses within a call it has is not
// emulated.
namespace tavrolune_testing {

struct KernelVersion {
    int major = 0;
    int minor = 0;
    auto operator<=>(const KernelVersion&) const = default;
    std::string to_string() const;
};

// "5.4" and the like; nothing for anything else.
std::optional<KernelVersion> parse_kernel_version(const std::string& text);

// The oldest kernel the README names for the programs: its one line "... Linux X.Y or newer ...".
// An error when the README names none, or more than one.
tavrolune::Result<KernelVersion> readme_oldest_kernel();

// The numbers of the system calls of this processor that came after `version`. An error for a
// kernel older than the table goes back (4.18).
tavrolune::Result<std::vector<int>> calls_newer_than(KernelVersion version);

// Installs, in this process and whatever it runs after, the filter that answers ENOSYS to the calls
// newer than `version`. Irreversible: for tavrolune_old_kernel, just before it runs its program.
tavrolune::Result<void> act_as_kernel(KernelVersion version);

// Why programs cannot be run as on an older kernel here (no seccomp filters, a processor the table
// does not know), or nothing when they can.
std::optional<std::string> old_kernel_unavailable();

// A program and its arguments as ProgramProcess takes them.
struct Command {
    std::string program;
    std::vector<std::string> arguments;
};

// The command that runs `program` with `arguments` as on the oldest kernel the README names; the
// README's error when it names none.
tavrolune::Result<Command> on_oldest_kernel(const std::string& program,
                                            const std::vector<std::string>& arguments);

}  // namespace tavrolune_testing

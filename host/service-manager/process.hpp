#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/service-manager/units.hpp"
#include "tavrolune-core/src/result.hpp"

// A service's program as a process: its command and environment made ready before the fork, its
// start in a session of its own, and its output cut into the lines of its journal.
namespace service_manager_host {

// A line of output longer than this is cut into pieces.
inline constexpr std::size_t kMaxLine = 16 * 1024;

// A program, its arguments and its environment as execve takes them, made before the fork: the
// child of a process with threads may only make async-signal-safe calls.
struct Exec {
    std::vector<std::string> words;
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;

    Exec(std::vector<std::string> command, const Environment& environment);
};

// Starts the program in a session of its own, standard input from /dev/null and both output
// streams into `output`, with every signal at its default and none blocked (and `nofile` as its
// limit of descriptors, when given). The exec's own failure is reported through a close-on-exec
// pipe.
tavrolune::Result<pid_t> spawn(const Exec& exec, int output, std::optional<std::uint64_t> nofile);

// Splits a stream into lines: a line ends at a line feed, and one longer than kMaxLine is cut.
class LineSplitter {
public:
    // The lines the bytes complete.
    std::vector<std::string> add(std::string_view bytes);
    // The unfinished line at the end of the stream, if there is one.
    std::vector<std::string> rest();

private:
    std::string partial_;
};

}  // namespace service_manager_host

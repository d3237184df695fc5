/*
 * Reads the README's single oldest supported kernel and turns a program and its arguments into a
 * command that runs it through the old-kernel launcher as on that kernel.
 */
#include "testing/src/old_kernel.hpp"

#include <regex>

#include "testing/src/testing.hpp"

namespace tavrolune_testing {

tavrolune::Result<KernelVersion> readme_oldest_kernel() {
    const std::string readme = read_file(TAVROLUNE_README);
    // A line holding "Linux 5.4 or newer" gives the capture "5.4".
    static const std::regex kLine("Linux ([0-9]+\\.[0-9]+) or newer");
    std::vector<std::string> named;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), kLine); it != std::sregex_iterator();
         ++it)
        named.push_back((*it)[1]);
    // No match and several matches are both errors.
    if (named.size() != 1)
        return tavrolune::Error{tavrolune::ErrorKind::NotFound,
                                std::string(TAVROLUNE_README) + " names " + std::to_string(named.size()) +
                                    " oldest kernels (\"Linux X.Y or newer\"), not one"};
    return *parse_kernel_version(named.front());
}

tavrolune::Result<Command> on_oldest_kernel(const std::string& program,
                                            const std::vector<std::string>& arguments) {
    TAVROLUNE_TRY(const KernelVersion oldest, readme_oldest_kernel());
    // For 5.4, program p and arguments {a}, the launcher gets {"5.4", "--", "p", "a"}.
    Command command{TAVROLUNE_OLD_KERNEL_BIN, {oldest.to_string(), "--", program}};
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    return command;
}

}  // namespace tavrolune_testing

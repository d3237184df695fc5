// tavrolune_old_kernel VERSION -- PROGRAM [ARGUMENT...]: runs the program as on Linux VERSION, every
// system call that came later answering ENOSYS (testing/src/old_kernel.hpp).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "testing/src/old_kernel.hpp"

int main(int argc, char** argv) {
    const auto version = argc > 3 ? tavrolune_testing::parse_kernel_version(argv[1]) : std::nullopt;
    if (!version || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: tavrolune_old_kernel VERSION -- PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (auto acting = tavrolune_testing::act_as_kernel(*version); !acting) {
        std::fprintf(stderr, "tavrolune_old_kernel: %s\n", acting.error().to_string().c_str());
        return 125;
    }
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "tavrolune_old_kernel: %s: %s\n", argv[3], std::strerror(errno));
    return 127;
}

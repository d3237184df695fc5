#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/program.hpp"

namespace {

// Live-topic threads are not waited for: they end with the process, so the process ends without
// running destructors that such a thread could still be using.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // A browser that goes away must not end the server; the write's error says it.
    std::signal(SIGPIPE, SIG_IGN);
    tavrolune_websrv::args::Args args = tavrolune_websrv::args::parse_args_or_exit(argc, argv);
    if (!tavrolune::log::install_plain_logger()) tavrolune::fatal("setting default subscriber failed");
    tavrolune::Result<void> ended;
    try {
        ended = tavrolune_websrv::program::async_main(args);
    } catch (const std::system_error& e) {
        // Threads, event loops or sockets that could not be made.
        tavrolune::fatal(std::string("Failed building the Runtime: ") + e.what());
    } catch (const std::exception& e) {
        tavrolune::fatal(std::string("unexpected exception: ") + e.what());
    }
    if (!ended) {
        std::fputs(("Error: " + tavrolune_websrv::program::diagnostic(ended.error()) + "\n").c_str(), stderr);
        end_process(1);
    }
    end_process(0);
}

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-recorder/src/args.hpp"
#include "tavrolune-recorder/src/recorder.hpp"
#include "tavrolune-recorder/src/topics.hpp"

int main(int argc, char** argv) {
    // A reader of standard error that goes away must not end a recording half written.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const auto args = tavrolune_recorder::args::parse_args_or_exit(argc, argv);
        tavrolune_recorder::start_signal_thread();  // before any other thread exists
        const auto ran = tavrolune_recorder::run_recorder(args);
        if (!ran)
            std::fputs(("Error: " + tavrolune_recorder::run_error_text(ran.error()) + "\n").c_str(), stderr);
        std::fflush(nullptr);
        // The process ends at once: the signal thread and any topic thread left are not waited for.
        std::_Exit(ran ? EXIT_SUCCESS : EXIT_FAILURE);
    } catch (const std::exception& e) {
        tavrolune::fatal(std::string("unexpected exception: ") + e.what());
    }
}

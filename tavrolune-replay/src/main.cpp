#include <atomic>
#include <csignal>
#include <exception>
#include <string>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-replay/src/args.hpp"
#include "tavrolune-replay/src/replay.hpp"

int main(int argc, char** argv) {
    // A peer that goes away must not end the program; the write's error says it.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const tavrolune_replay::args::Args args = tavrolune_replay::args::parse_args_or_exit(argc, argv);
        if (args.tracy) tavrolune::profiling::start();
        const auto filter = tavrolune::log::Filter::from_level_text(std::to_string(args.log_level));
        if (!filter || !tavrolune::log::install_structured_logger(*filter))
            tavrolune::fatal("setting default subscriber failed");
        static std::atomic<bool> keep_running{true};
        tavrolune_replay::run(args, keep_running, true);
        return 0;
    } catch (const std::exception& e) {
        tavrolune::fatal(std::string("unexpected exception: ") + e.what());
    }
}

#include <csignal>
#include <exception>
#include <string>

#include "tavrolune-core/src/fatal.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-model/src/lib.hpp"

int main(int argc, char** argv) {
    // A peer that goes away must not end the program; the write's error says it.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        tavrolune_model::args::Args args = tavrolune_model::args::parse_args_or_exit(argc, argv);
        if (args.tracy) tavrolune::profiling::start();
        if (!tavrolune::log::install_structured_logger())
            tavrolune::fatal("setting default subscriber failed");
        return tavrolune_model::run_service(args);
    } catch (const std::exception& e) {
        tavrolune::fatal(std::string("unexpected exception: ") + e.what());
    }
}

#include <atomic>
#include <string>

#include "tavrolune-core/src/log_sinks.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-core/src/program.hpp"
#include "tavrolune-replay/src/args.hpp"
#include "tavrolune-replay/src/replay.hpp"

namespace {

// A replay that ends, for whatever reason it logged, ends with status 0; only the failures that
// leave it no way to go on (a bus session that cannot be made, an interrupt handler that cannot be
// installed) are errors.
tavrolune::Result<void> replay_main(const tavrolune_replay::args::Args& args) {
    if (args.tracy) tavrolune::profiling::start();
    const auto filter = tavrolune::log::Filter::from_level_text(std::to_string(args.log_level));
    TAVROLUNE_ASSERT(filter, "the level option holds a level from 0 to 5");
    TAVROLUNE_TRY_VOID(tavrolune::log::install_structured_logger(*filter));
    static std::atomic<bool> keep_running{true};
    return tavrolune_replay::run(args, keep_running, true);
}

}  // namespace

int main(int argc, char** argv) {
    return tavrolune::program::run(argc, argv, tavrolune_replay::args::parse_args,
                                   {.report = tavrolune::program::print_error}, replay_main);
}

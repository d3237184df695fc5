/*
 * Parses the arguments, runs the recorder inside a stage group after starting the signal thread,
 * and reports any error that ends the run as "Error: " followed by the recorder's text for it.
 */
#include "tavrolune-core/src/program.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-recorder/src/args.hpp"
#include "tavrolune-recorder/src/recorder.hpp"
#include "tavrolune-recorder/src/topics.hpp"

int main(int argc, char** argv) {
    const tavrolune::program::Ending ending{.report = [](const tavrolune::Error& error) {
        tavrolune::program::print_line("Error: " + tavrolune_recorder::run_error_text(error));
    }};
    return tavrolune::program::run(argc, argv, tavrolune_recorder::args::parse_args, ending,
                                   [](const tavrolune_recorder::args::Args& args) -> tavrolune::Result<void> {
                                       tavrolune::Stages stages;
                                       TAVROLUNE_TRY_VOID(tavrolune_recorder::start_signal_thread(stages));
                                       // The recorder's result goes through stages.finish, so the
                                       // stages are finished on failure as well as success.
                                       return stages.finish(tavrolune_recorder::run_recorder(args, stages));
                                   });
}

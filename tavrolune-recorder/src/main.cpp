#include "tavrolune-core/src/program.hpp"
#include "tavrolune-recorder/src/args.hpp"
#include "tavrolune-recorder/src/recorder.hpp"
#include "tavrolune-recorder/src/topics.hpp"

int main(int argc, char** argv) {
    // Never destroyed: the process ends at once after the run, and a failed run leaves its topic
    // threads running, neither stopped nor waited for.
    tavrolune_recorder::TopicThreads threads;
    const tavrolune::program::Ending ending{
        .report =
            [](const tavrolune::Error& error) {
                tavrolune::program::print_line("Error: " + tavrolune_recorder::run_error_text(error));
            },
        .end_at_once = true};
    return tavrolune::program::run(
        argc, argv, tavrolune_recorder::args::parse_args, ending,
        [&threads](const tavrolune_recorder::args::Args& args) -> tavrolune::Result<void> {
            TAVROLUNE_TRY_VOID(tavrolune_recorder::start_signal_thread());
            return tavrolune_recorder::run_recorder(args, threads);
        });
}

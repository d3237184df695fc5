#include "tavrolune-camera/src/args.hpp"
#include "tavrolune-camera/src/camera.hpp"
#include "tavrolune-core/src/log_sinks.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-core/src/program.hpp"

namespace {

// The capture loop has no normal end: the program runs until it is stopped from outside, or until
// the run fails.
tavrolune::Result<void> camera_main(const tavrolune_camera::args::Args& args) {
    if (args.tracy) tavrolune::profiling::start();
    TAVROLUNE_TRY_VOID(tavrolune::log::install_structured_logger());
    if (args.task_console) tavrolune_camera::prepare_task_console();
    return tavrolune_camera::run(args);
}

}  // namespace

int main(int argc, char** argv) {
    return tavrolune::program::run(argc, argv, tavrolune_camera::args::parse_args,
                                   {.report = tavrolune::program::print_error}, camera_main);
}

#include "tavrolune-core/src/log_sinks.hpp"
#include "tavrolune-core/src/profiling.hpp"
#include "tavrolune-core/src/program.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-model/src/lib.hpp"

namespace {

tavrolune::Result<void> model_main(const tavrolune_model::args::Args& args) {
    if (args.tracy) tavrolune::profiling::start();
    TAVROLUNE_TRY_VOID(tavrolune::log::install_structured_logger());
    return tavrolune_model::run_service(args);
}

}  // namespace

int main(int argc, char** argv) {
    // The service's failures are lines of its log; every end of the service, whatever its cause,
    // gives status 1.
    return tavrolune::program::run(
        argc, argv, tavrolune_model::args::parse_args,
        {.success_status = 1,
         .report = tavrolune::program::log_error(std::string(tavrolune_model::kLogTarget))},
        model_main);
}

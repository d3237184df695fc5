/*
 * Entry point of the web server: the shared program runner parses the options with parse_args and
 * then calls websrv_main, which installs the plain logger before serving through async_main.
 */
#include "tavrolune-core/src/log_sinks.hpp"
#include "tavrolune-core/src/program.hpp"
#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/program.hpp"

namespace {

tavrolune::Result<void> websrv_main(const tavrolune_websrv::args::Args& args) {
    TAVROLUNE_TRY_VOID(tavrolune::log::install_plain_logger());
    return tavrolune_websrv::program::async_main(args);
}

}  // namespace

int main(int argc, char** argv) {
    // What the runner is given to report a failure with: one printed line, "Error: " followed by
    // the diagnostic form of the error.
    const tavrolune::program::Ending ending{.report = [](const tavrolune::Error& error) {
        tavrolune::program::print_line("Error: " + tavrolune_websrv::program::diagnostic(error));
    }};
    return tavrolune::program::run(argc, argv, tavrolune_websrv::args::parse_args, ending, websrv_main);
}

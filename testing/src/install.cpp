#include "testing/src/install.hpp"

#include "tavrolune-core/src/process.hpp"

namespace tavrolune_testing {

tavrolune::Result<void> install_tree(const std::filesystem::path& destdir) {
    TAVROLUNE_TRY(const auto ran, tavrolune::process::output(
                                      {TAVROLUNE_CMAKE_COMMAND,
                                       {"--install", TAVROLUNE_BUILD_TREE, "--prefix", "/usr", "--strip"},
                                       {{"DESTDIR", destdir.string()}}}));
    if (!tavrolune::process::succeeded(ran.status))
        return tavrolune::Error{tavrolune::ErrorKind::Internal,
                                "cmake --install: " + tavrolune::process::output_form(ran)};
    return tavrolune::ok();
}

}  // namespace tavrolune_testing

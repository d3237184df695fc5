// tavrolune-modelgen: writes the detection models of the synthetic scene as model packages.
//   tavrolune-modelgen OUTPUT_DIR [--input-size N]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tools/modelgen/scene_models.hpp"

// Exit code 2 means bad usage, 1 means a file-system or packaging failure, and 0 means every model
// was written.
int main(int argc, char** argv) {
    std::string dir;
    int input_size = 160;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A trailing "--input-size" with no value, a second directory or any other dash argument
        // falls through to the usage error.
        if (arg == "--input-size" && i + 1 < argc) {
            input_size = std::atoi(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
            dir = arg;
        } else {
            std::fprintf(stderr, "usage: tavrolune-modelgen OUTPUT_DIR [--input-size N]\n");
            return 2;
        }
    }
    // atoi returns 0 for text that is not a number, so it is rejected here together with negatives
    // and sizes that are not multiples of 20.
    if (dir.empty() || input_size <= 0 || input_size % 20 != 0) {
        std::fprintf(stderr, "usage: tavrolune-modelgen OUTPUT_DIR [--input-size N]  (N a multiple of 20)\n");
        return 2;
    }
    std::error_code ec;
    // A directory that already exists is not an error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    // Stops at the first failure, and files already written stay in place.
    for (const tavrolune_tools::SceneModel& model : tavrolune_tools::scene_models(input_size)) {
        auto package = tavrolune_tools::scene_package(model);
        if (!package) {
            std::fprintf(stderr, "package %s: %s\n", model.file_name.c_str(),
                         package.error().to_string().c_str());
            return 1;
        }
        const std::filesystem::path path = std::filesystem::path(dir) / model.file_name;
        // trunc replaces any earlier file with the same name.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(package->data()),
                   static_cast<std::streamsize>(package->size()));
        // Write errors are only checked here, after flush.
        if (!file.flush()) {
            std::fprintf(stderr, "write %s failed\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrolune-core/src/result.hpp"

// A model package: the model file's bytes followed by a zip archive with the configuration and
// the labels, found by readers through the archive's end record.
namespace tavrolune_tools {

struct ZipEntry {
    std::string name;
    std::string content;
    bool compress = true;  // deflate, or stored
    bool symlink = false;  // a symbolic link whose target is `content`
};

// The model bytes with the archive of `entries` appended (nothing appended when there are none).
tavrolune::Result<std::vector<std::uint8_t>> write_package(std::vector<std::uint8_t> model,
                                                           const std::vector<ZipEntry>& entries);

}  // namespace tavrolune_tools

#pragma once

// What the hostile tests and the hostile benchmark both need: the server's memory as the kernel
// counts it, and a finished recording whose listing is large.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-mcap/src/writer.hpp"

namespace tavrolune_websrv::testing {

// The resident memory of this process (the server runs in it), in bytes; 0 when it cannot be read.
inline std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

// Writes a finished recording with `channels` channels of one message each; false when it could
// not be written.
inline bool write_wide_recording(const std::filesystem::path& path, std::uint16_t channels) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    auto writer = tavrolune_mcap::Writer::open(
        std::make_unique<tavrolune_mcap::FileSink>(tavrolune::UniqueFd{fd}, path.string()));
    if (!writer) return false;
    const std::uint8_t byte = 1;
    for (std::uint16_t i = 0; i < channels; ++i) {
        auto channel = writer->add_channel(0, "/topic/with/a/longer/name/" + std::to_string(i), "cdr");
        if (!channel || !writer->write({*channel, 0, std::uint64_t{i} * 1000, 0}, {&byte, 1})) return false;
    }
    return writer->finish().has_value();
}

}  // namespace tavrolune_websrv::testing

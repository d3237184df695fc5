#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/options.hpp"

// The web server's options: the command line with environment fall-backs, read once at start-up
// into `Args`, which is plain data copied into every application instance and live-topic thread.
namespace tavrolune_websrv::args {

inline constexpr const char* kName = "tavrolune-websrv";
inline constexpr const char* kVersion = "3.6.5";
inline constexpr const char* kAbout = "Tavrolune Web UI Server";

// One field per option, in the order of the help.
struct Args {
    std::string docroot = "/usr/share/webui";
    bool system = false;  // the service-manager variant of the recorder, replay and settings routes
    tavrolune_bus::BusOptions bus;
    std::string mask = "/rt/model/mask_compressed";
    std::string detect = "/rt/model/boxes2d";
    std::string h264 = "/rt/camera/h264";
    bool draw_box = true;
    bool draw_labels = true;
    bool mirror = true;
    std::string storage_path = ".";
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    // Units and targets of the device beyond the system's own that the control routes may act on.
    std::vector<std::string> units;
};

// The command with its options bound to the fields of `args` (which must outlive it). mask,
// detect, h264, draw-box, draw-labels, mirror and storage-path each conflict with system.
tavrolune::options::Command build_command(Args& args);

using Parsed = tavrolune::options::Parsed<Args>;
Parsed parse_args(const std::vector<std::string>& arguments,
                  const tavrolune::options::Environment& environment);

}  // namespace tavrolune_websrv::args

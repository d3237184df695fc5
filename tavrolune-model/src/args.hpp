#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/options.hpp"
#include "tavrolune-core/src/result.hpp"

// The detection service's options: the command line with environment fall-backs (the seven topic
// options have none), read once at start-up into `Args`, which is plain data and is copied whole
// where a task needs it.
namespace tavrolune_model::args {

inline constexpr const char* kName = "tavrolune-model";
inline constexpr const char* kVersion = "2.5.3";
inline constexpr const char* kAbout = "Pellix Detection Service";

// The text written next to each box of the annotations.
enum class LabelStyle : std::uint8_t { Index, Label, Score, LabelScore, Track };

// One field per option, in the order of the help. The defaults below are the option table's;
// parsing fills every field from its one source.
struct Args {
    std::string camera_topic = "rt/camera/dma";
    std::string detect_topic = "rt/model/boxes2d";
    std::string info_topic = "rt/model/info";
    std::string mask_topic = "rt/model/mask";
    std::string mask_compressed_topic = "rt/model/mask_compressed";
    std::filesystem::path model;
    LabelStyle labels = LabelStyle::Label;
    std::string engine = "npu";
    float threshold = 0.45f;
    float iou = 0.45f;
    std::uint64_t max_boxes = 100;
    std::int32_t label_offset = 0;
    std::optional<std::filesystem::path> decoder_model;  // accepted; nothing reads it
    bool track = false;
    float track_extra_lifespan = 0.5f;
    float track_high_conf = 0.7f;
    float track_iou = 0.25f;
    float track_update = 0.25f;
    bool visualization = false;
    std::string visual_topic = "rt/model/visualization";
    std::string camera_info_topic = "rt/camera/info";
    bool mask_compression = false;
    std::int32_t mask_compression_level = 1;
    std::vector<std::uint64_t> mask_classes;  // empty: every class
    bool tracy = false;
    tavrolune_bus::BusOptions bus;
};

// The class list of `mask-classes`: decimal u64 values (an optional leading '+') separated by
// single spaces, in order, repeats kept; the empty text is the empty list. An empty piece (a
// leading, trailing or doubled space), any other character, or a value past 64 bits refuses the
// whole text, saying which.
tavrolune::Result<std::vector<std::uint64_t>> parse_mask_classes(std::string_view text);

// The command with every option bound to the fields of `args` (which must outlive it).
tavrolune::options::Command build_command(Args& args);

using Parsed = tavrolune::options::Parsed<Args>;
// Parses the arguments that follow the program name against the environment.
Parsed parse_args(const std::vector<std::string>& arguments,
                  const tavrolune::options::Environment& environment);

}  // namespace tavrolune_model::args

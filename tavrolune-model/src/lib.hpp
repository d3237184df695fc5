#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-model/src/frame_loop.hpp"
#include "tavrolune-model/src/identification.hpp"
#include "tavrolune-model/src/intake.hpp"
#include "tavrolune-model/src/placeholders.hpp"
#include "tavrolune-model/src/service.hpp"

// The detection service: its start-up, which brings up the intake of camera frames and camera
// information (intake), the placeholders published while the model loads (placeholders), the
// identification of the model's outputs (identification) and then runs the frame loop
// (frame_loop) that turns each newest frame into published results.
namespace tavrolune_model {

// The largest model file the service reads: a TensorFlow Lite flatbuffer stays below 2 GiB (its
// offsets are 32-bit), and what a package appends to it is small beside it.
inline constexpr std::size_t kMaxModelFileBytes = std::size_t{2} << 30;

// The error line for a model file this build cannot run (no extension, "rtm", anything but
// "tflite", compared exactly); nothing for a TensorFlow Lite model.
std::optional<std::string> model_extension_refusal(const std::filesystem::path& path);

// The service after its options are parsed and logging is installed: opens the bus session,
// learns the stream resolution, publishes placeholders while the model loads, identifies the
// model's outputs, declares the publishers, starts the mask tasks, opens G2D and runs the frame
// loop. Every end is a failure, and releases what exists, joining every task first: the error of
// a start-up step, with the service's line for it, or the frame loop's failure to run the model.
tavrolune::Result<void> run_service(const args::Args& args);

}  // namespace tavrolune_model

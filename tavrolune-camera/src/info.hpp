#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// The two messages that describe the camera and never change while the program runs: the camera
// information (from the camera information file or built-in defaults) and the static transform
// from the base frame to the camera's optical frame (their serialised forms are in messages).
namespace tavrolune_camera {

// The key the static transform is republished on; no option changes it.
inline constexpr const char* kTfStaticKey = "rt/tf_static";

// The camera information file's size limit; larger files are refused before they are read.
inline constexpr std::size_t kMaxCameraInfoFileBytes = 1u << 20;

// Reads the camera information file whole. Only a regular file of at most
// kMaxCameraInfoFileBytes is read: a FIFO, a device or an endless file would hang the start-up or
// exhaust the memory. Errors: the open failure ("Cannot open file <path>: ..."), InvalidArgument
// for a file that is not a regular file or is too large.
tavrolune::Result<std::string> read_camera_info_file(const std::filesystem::path& path);

// Builds the camera information from the file's text (nothing: the built-in defaults, a 1920 ×
// 1080 image with focal length 1270 and the principal point in its centre). The file's
// "dewarpConfigArray" entry gives the intrinsic matrix, "bypass" true also its distortion
// coefficients, and "source_image" the size (a missing width or height is logged and defaulted).
// The stamp is CLOCK_MONOTONIC_RAW now. Errors, InvalidArgument: "file should be proper JSON:
// ...", a file without the arrays the message needs, and a value that cannot be what its field
// claims (a "bypass" that is not true or false, a matrix or coefficient that is not a number, a
// size that is not a whole number of pixels), named by its field.
tavrolune::Result<tavrolune_msgs::CameraInfo> camera_info_from(const std::optional<std::string>& file_text,
                                                               const std::string& camera_frame_id);

// Both steps: the file at `path` (when given) read and built into the camera information.
tavrolune::Result<tavrolune_msgs::CameraInfo> load_camera_info(
    const std::optional<std::filesystem::path>& path, const std::string& camera_frame_id);

// The static transform: translation from the first three values of `vec`, rotation x, y, z, w from
// the first four of `quat`, published as given (not normalised). The stamp is CLOCK_MONOTONIC_RAW
// now, or 0 when that clock cannot be read. The option parser guarantees the lengths.
tavrolune_msgs::TransformStamped build_camera_transform(const std::string& base_frame_id,
                                                        const std::string& camera_frame_id,
                                                        std::span<const double> vec,
                                                        std::span<const double> quat);

// Puts the static transform once: on the program's bus session, one publication on
// kTfStaticKey without a declared publisher.
using PutTransform = std::function<tavrolune::Result<void>()>;

// How the task waits for its next put: until the time point or the stop request, whichever
// comes first; true when the stop was requested.
using SleepUntil = std::function<bool(std::chrono::steady_clock::time_point, const std::stop_token&)>;
bool sleep_until_or_stopped(std::chrono::steady_clock::time_point until, const std::stop_token& stop);

// The republishing task: calls `put` at once and then once a second, on a fixed schedule (each
// put is due a second after the one before was due, so a late one shifts none after it), until a
// put fails (the task then ends without a word, as nobody reads its result) or `stop` is
// requested. Runs on the calling thread; start_tf_static gives it a thread of its own.
void publish_tf_static(const PutTransform& put, const std::stop_token& stop,
                       const SleepUntil& sleep_until = sleep_until_or_stopped);

// Starts publish_tf_static as the stage "tf_static" of `stages`, which stops and joins it; it ends
// with success whatever ended it. A thread that cannot be created is the operating system's error.
tavrolune::Result<void> start_tf_static(tavrolune::Stages& stages, PutTransform put);

}  // namespace tavrolune_camera

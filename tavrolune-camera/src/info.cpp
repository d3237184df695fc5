#include "tavrolune-camera/src/info.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/thread.hpp"

namespace tavrolune_camera {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;
using tavrolune_msgs::CameraInfo;
using tavrolune_msgs::TransformStamped;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "tavrolune_camera";

constexpr std::uint32_t kDefaultWidth = 1920;
constexpr std::uint32_t kDefaultHeight = 1080;
constexpr std::array<double, 9> kDefaultK = {1270, 0, 960, 0, 1270, 540, 0, 0, 1};
constexpr std::array<double, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr std::size_t kDefaultDistortionCount = 5;

// CLOCK_MONOTONIC_RAW as a message stamp: the low 32 bits of the seconds, and the nanoseconds.
Result<tavrolune_msgs::Time> monotonic_raw_stamp() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0)
        return tavrolune::last_os_error("read CLOCK_MONOTONIC_RAW");
    return tavrolune_msgs::Time{static_cast<std::int32_t>(static_cast<std::uint32_t>(now.tv_sec)),
                                static_cast<std::uint32_t>(now.tv_nsec)};
}

}  // namespace

Result<std::string> read_camera_info_file(const std::filesystem::path& path) {
    auto text = tavrolune::read_file<std::string>(path, kMaxCameraInfoFileBytes);
    // A failure of the system takes the camera's words; the refusals of what is not a regular
    // file of the allowed size (InvalidArgument) keep theirs.
    if (!text && text.error().kind != ErrorKind::InvalidArgument)
        return tavrolune::os_error("Cannot open file " + path.string(), text.error().os_error);
    return text;
}

namespace {

// The JSON reader throws; its failure becomes the load's error here.
Result<Json> parse_json(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return Error{ErrorKind::InvalidArgument, std::string("file should be proper JSON: ") + e.what()};
    }
}

// A member of an object, or null when `value` is not an object or lacks the key.
const Json* member(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

Error invalid_field(const std::string& field, const std::string& expected, const Json& found) {
    return Error{ErrorKind::InvalidArgument, field + " should be " + expected + ", found " +
                                                 (found.is_string() ? "a string" : found.dump())};
}

// The elements of an array of numbers; any other element is an error naming its place.
Result<std::vector<double>> numbers(const Json& array, const char* field) {
    std::vector<double> out;
    out.reserve(array.size());
    for (const Json& element : array) {
        const std::string place = std::string(field) + "[" + std::to_string(out.size()) + "]";
        if (!element.is_number()) return invalid_field(place, "a number", element);
        const double value = element.get<double>();
        if (!std::isfinite(value)) return invalid_field(place, "a finite number", element);
        out.push_back(value);
    }
    return out;
}

// A size of the source image: a missing or non-numeric value is logged and defaulted; a number
// that cannot be a size in pixels (negative, fractional, beyond 32 bits) is an error.
Result<std::uint32_t> source_size(const Json* source_image, const char* key, const char* missing_line,
                                  std::uint32_t fallback) {
    const Json* value = source_image == nullptr ? nullptr : member(*source_image, key);
    if (value == nullptr || !value->is_number()) {
        tavrolune::log::error(kLogTarget, "{}", missing_line);
        return fallback;
    }
    const double size = value->get<double>();
    if (!(size >= 0.0 && size <= 4294967295.0) || std::trunc(size) != size)
        return invalid_field(std::string("source_image.") + key, "a whole number from 0 to 4294967295",
                             *value);
    return static_cast<std::uint32_t>(size);
}

CameraInfo camera_info(const std::string& frame_id, tavrolune_msgs::Time stamp, std::uint32_t width,
                       std::uint32_t height, std::vector<double> d, const std::array<double, 9>& k) {
    CameraInfo info;
    info.header.stamp = stamp;
    info.header.frame_id = frame_id;
    info.height = height;
    info.width = width;
    info.distortion_model = "plumb_bob";
    info.d = std::move(d);
    info.k = k;
    info.r = kIdentity;
    // The projection is the intrinsic matrix with a zero fourth column.
    info.p = {k[0], k[1], k[2], 0, k[3], k[4], k[5], 0, k[6], k[7], k[8], 0};
    info.binning_x = 1;
    info.binning_y = 1;
    info.roi = {0, 0, height, width, false};
    return info;
}

}  // namespace

Result<CameraInfo> camera_info_from(const std::optional<std::string>& file_text,
                                    const std::string& camera_frame_id) {
    if (!file_text) {
        TAVROLUNE_TRY(const auto stamp, monotonic_raw_stamp());
        return camera_info(camera_frame_id, stamp, kDefaultWidth, kDefaultHeight,
                           std::vector<double>(kDefaultDistortionCount, 0.0), kDefaultK);
    }
    TAVROLUNE_TRY(const Json document, parse_json(*file_text));

    const Json* bypass_value = member(document, "bypass");
    if (bypass_value != nullptr && !bypass_value->is_boolean())
        return invalid_field("bypass", "true or false", *bypass_value);
    const bool bypass = bypass_value != nullptr && bypass_value->get<bool>();

    const Json* configs = member(document, "dewarpConfigArray");
    if (configs == nullptr || !configs->is_array())
        return Error{ErrorKind::InvalidArgument, "Did not find dewarpConfigArray as an array"};
    static const Json kEmptyEntry = Json::object();
    const Json& entry = configs->empty() ? kEmptyEntry : configs->front();

    std::vector<double> d(kDefaultDistortionCount, 0.0);
    if (bypass) {
        const Json* coefficients = member(entry, "distortion_coeff");
        if (coefficients == nullptr || !coefficients->is_array())
            return Error{ErrorKind::InvalidArgument, "Did not find distortion_coeff as an array"};
        TAVROLUNE_TRY(d, numbers(*coefficients, "distortion_coeff"));
    }

    const Json* matrix = member(entry, "camera_matrix");
    if (matrix == nullptr || !matrix->is_array())
        return Error{ErrorKind::InvalidArgument, "Did not find camera_matrix as an array"};
    std::array<double, 9> k{};
    if (matrix->size() != k.size()) {
        return Error{ErrorKind::InvalidArgument,
                     "camera_matrix should have 9 elements, found " + std::to_string(matrix->size())};
    }
    TAVROLUNE_TRY(const std::vector<double> k_values, numbers(*matrix, "camera_matrix"));
    std::copy(k_values.begin(), k_values.end(), k.begin());

    const Json* source_image = member(entry, "source_image");
    TAVROLUNE_TRY(
        const std::uint32_t width,
        source_size(source_image, "width", "Could not find camera width in camera info json", kDefaultWidth));
    TAVROLUNE_TRY(const std::uint32_t height,
                  source_size(source_image, "height", "Could not find camera height in camera info json",
                              kDefaultHeight));

    TAVROLUNE_TRY(const auto stamp, monotonic_raw_stamp());
    return camera_info(camera_frame_id, stamp, width, height, std::move(d), k);
}

Result<CameraInfo> load_camera_info(const std::optional<std::filesystem::path>& path,
                                    const std::string& camera_frame_id) {
    std::optional<std::string> text;
    if (path) {
        TAVROLUNE_TRY(text, read_camera_info_file(*path));
    }
    return camera_info_from(text, camera_frame_id);
}

TransformStamped build_camera_transform(const std::string& base_frame_id, const std::string& camera_frame_id,
                                        std::span<const double> vec, std::span<const double> quat) {
    TAVROLUNE_ASSERT(vec.size() >= 3 && quat.size() >= 4, "transform options shorter than the parser allows");
    TransformStamped tf;
    tf.header.stamp = monotonic_raw_stamp().value_or(tavrolune_msgs::Time{});
    tf.header.frame_id = base_frame_id;
    tf.child_frame_id = camera_frame_id;
    tf.transform.translation = {vec[0], vec[1], vec[2]};
    tf.transform.rotation = {quat[0], quat[1], quat[2], quat[3]};
    return tf;
}

bool sleep_until_or_stopped(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, until, [] { return false; });
    return stop.stop_requested();
}

void publish_tf_static(const PutTransform& put, const std::stop_token& stop, const SleepUntil& sleep_until) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        if (!put()) return;
        next += std::chrono::seconds(1);
        if (sleep_until(next, stop)) return;
    }
}

Result<void> start_tf_static(tavrolune::Stages& stages, PutTransform put) {
    return stages.start("tf_static", [put = std::move(put)](const std::stop_token& stop) -> Result<void> {
        publish_tf_static(put, stop);
        return {};
    });
}

}  // namespace tavrolune_camera

#include "tavrolune-camera/src/info.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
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
    if (::clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0) {
        const int err = errno;
        return tavrolune::os_error("read CLOCK_MONOTONIC_RAW", err);
    }
    return tavrolune_msgs::Time{static_cast<std::int32_t>(static_cast<std::uint32_t>(now.tv_sec)),
                                static_cast<std::uint32_t>(now.tv_nsec)};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    tavrolune::UniqueFd fd{::open(shown.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        const int err = errno;
        return tavrolune::os_error("Cannot open file " + shown, err);
    }
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = tavrolune::retry_on_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
        if (n < 0) {
            const int err = errno;
            return tavrolune::os_error("read " + shown, err);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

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

// Array elements as numbers; an element that is not a number counts as 0.
std::vector<double> numbers(const Json& array) {
    std::vector<double> out;
    out.reserve(array.size());
    for (const Json& element : array) out.push_back(element.is_number() ? element.get<double>() : 0.0);
    return out;
}

// A size read as a double, clamped to 32 bits and truncated toward zero.
std::uint32_t clamp_size(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t source_size(const Json* source_image, const char* key, const char* missing_line,
                          std::uint32_t fallback) {
    const Json* value = source_image == nullptr ? nullptr : member(*source_image, key);
    if (value == nullptr || !value->is_number()) {
        tavrolune::log::error(kLogTarget, "{}", missing_line);
        return fallback;
    }
    return clamp_size(value->get<double>());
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

Result<CameraInfo> load_camera_info(const std::optional<std::filesystem::path>& path,
                                    const std::string& camera_frame_id) {
    if (!path) {
        TAVROLUNE_TRY(const auto stamp, monotonic_raw_stamp());
        return camera_info(camera_frame_id, stamp, kDefaultWidth, kDefaultHeight,
                           std::vector<double>(kDefaultDistortionCount, 0.0), kDefaultK);
    }
    TAVROLUNE_TRY(const std::string text, read_whole_file(*path));
    TAVROLUNE_TRY(const Json document, parse_json(text));

    const Json* bypass_value = member(document, "bypass");
    const bool bypass = bypass_value != nullptr && bypass_value->is_boolean() && bypass_value->get<bool>();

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
        d = numbers(*coefficients);
    }

    const Json* matrix = member(entry, "camera_matrix");
    if (matrix == nullptr || !matrix->is_array())
        return Error{ErrorKind::InvalidArgument, "Did not find camera_matrix as an array"};
    const std::vector<double> k_values = numbers(*matrix);
    std::array<double, 9> k{};
    if (k_values.size() != k.size()) {
        return Error{ErrorKind::InvalidArgument,
                     "camera_matrix should have 9 elements, found " + std::to_string(k_values.size())};
    }
    std::copy(k_values.begin(), k_values.end(), k.begin());

    const Json* source_image = member(entry, "source_image");
    const std::uint32_t width =
        source_size(source_image, "width", "Could not find camera width in camera info json", kDefaultWidth);
    const std::uint32_t height = source_size(
        source_image, "height", "Could not find camera height in camera info json", kDefaultHeight);

    TAVROLUNE_TRY(const auto stamp, monotonic_raw_stamp());
    return camera_info(camera_frame_id, stamp, width, height, std::move(d), k);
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

Result<std::vector<std::uint8_t>> serialize_camera_info(const CameraInfo& info) {
    return tavrolune_msgs::encode(info);
}
Result<std::vector<std::uint8_t>> serialize_transform_stamped(const TransformStamped& tf) {
    return tavrolune_msgs::encode(tf);
}
Result<std::vector<std::uint8_t>> serialize_compressed_video(const tavrolune_msgs::CompressedVideo& video) {
    return tavrolune_msgs::encode(video);
}
Result<std::vector<std::uint8_t>> serialize_compressed_image(const tavrolune_msgs::CompressedImage& image) {
    return tavrolune_msgs::encode(image);
}

void publish_tf_static(const PutTransform& put, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        if (!put()) return;
        next += std::chrono::seconds(1);
        std::unique_lock lock(mutex);
        wake.wait_until(lock, stop, next, [] { return false; });
    }
}

Result<std::jthread> start_tf_static(PutTransform put) {
    return tavrolune::start_named_thread(
        "tf_static", [put = std::move(put)](const std::stop_token& stop) { publish_tf_static(put, stop); });
}

}  // namespace tavrolune_camera

#include "tavrolune-camera/src/info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_camera {
namespace {

using tavrolune::ErrorKind;
using tavrolune::log::Level;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr std::array<double, 9> kDefaultK = {1270, 0, 960, 0, 1270, 540, 0, 0, 1};

TEST(CameraInfo, BuiltInDefaultsWithoutAFile) {
    auto info = load_camera_info(std::nullopt, "camera_optical");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->header.frame_id, "camera_optical");
    EXPECT_EQ(info->width, 1920u);
    EXPECT_EQ(info->height, 1080u);
    EXPECT_EQ(info->distortion_model, "plumb_bob");
    EXPECT_THAT(info->d, ElementsAre(0, 0, 0, 0, 0));
    EXPECT_THAT(info->k, ElementsAreArray(kDefaultK));
    EXPECT_THAT(info->r, ElementsAre(1, 0, 0, 0, 1, 0, 0, 0, 1));
    EXPECT_THAT(info->p, ElementsAre(1270, 0, 960, 0, 0, 1270, 540, 0, 0, 0, 1, 0));
    EXPECT_EQ(info->binning_x, 1u);
    EXPECT_EQ(info->binning_y, 1u);
    EXPECT_EQ(info->roi, (tavrolune_msgs::RegionOfInterest{0, 0, 1080, 1920, false}));
}

// A file whose configuration entry holds `entry` (a JSON object's members), with `top` as further
// top-level members.
std::string camera_file(const std::string& entry, const std::string& top = "") {
    return "{" + top + (top.empty() ? "" : ", ") + "\"dewarpConfigArray\": [{" + entry + "}]}";
}
const std::string kMatrix = R"("camera_matrix": [1000, 0, 640, 0, 1001, 360, 0, 0, 1])";
const std::string kEightCoefficients = R"("distortion_coeff": [1, 2, 3, 4, 5, 6, 7, 8])";
const std::string kSource = R"("source_image": {"width": 1280, "height": 720})";

struct LoadCase {
    std::string_view name;
    std::string content;
    std::vector<double> d;
    std::uint32_t width;
    std::uint32_t height;
};

TEST(CameraInfo, FileFillsTheMessage) {
    const LoadCase cases[] = {
        {"bypass false keeps five zeros",
         camera_file(kMatrix + ", " + kEightCoefficients + ", " + kSource, R"("bypass": false)"),
         {0, 0, 0, 0, 0},
         1280,
         720},
        {"bypass absent",
         camera_file(kMatrix + ", " + kEightCoefficients + ", " + kSource),
         {0, 0, 0, 0, 0},
         1280,
         720},
        {"bypass inside the entry is not seen",
         camera_file(kMatrix + ", " + kEightCoefficients + ", " + kSource + R"(, "bypass": true)"),
         {0, 0, 0, 0, 0},
         1280,
         720},
        {"bypass true takes the coefficients",
         camera_file(kMatrix + ", " + kEightCoefficients + ", " + kSource, R"("bypass": true)"),
         {1, 2, 3, 4, 5, 6, 7, 8},
         1280,
         720},
        {"trailing whitespace is fine",
         camera_file(kMatrix + ", " + kSource) + " \t\r\n",
         {0, 0, 0, 0, 0},
         1280,
         720},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir dir;
        auto info = load_camera_info(dir.write("camera.json", c.content), "cam");
        ASSERT_TRUE(info) << info.error().to_string();
        EXPECT_EQ(info->header.frame_id, "cam");
        EXPECT_THAT(info->d, ElementsAreArray(c.d));
        EXPECT_THAT(info->k, ElementsAre(1000, 0, 640, 0, 1001, 360, 0, 0, 1));
        EXPECT_THAT(info->p, ElementsAre(1000, 0, 640, 0, 0, 1001, 360, 0, 0, 0, 1, 0));
        EXPECT_THAT(info->r, ElementsAre(1, 0, 0, 0, 1, 0, 0, 0, 1));
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        EXPECT_EQ(info->roi, (tavrolune_msgs::RegionOfInterest{0, 0, c.height, c.width, false}));
    }
}

TEST(CameraInfo, MissingSourceSizeIsLoggedAndDefaulted) {
    struct Case {
        std::string_view name;
        std::string source;
        std::uint32_t width, height;
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"no width",
         R"(, "source_image": {"height": 720})",
         1920,
         720,
         {"Could not find camera width in camera info json"}},
        {"height not a number",
         R"(, "source_image": {"width": 1280, "height": "720"})",
         1280,
         1080,
         {"Could not find camera height in camera info json"}},
        {"no source image",
         "",
         1920,
         1080,
         {"Could not find camera width in camera info json",
          "Could not find camera height in camera info json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir dir;
        tavrolune::log::Capture capture;
        auto info = load_camera_info(dir.write("camera.json", camera_file(kMatrix + c.source)), "cam");
        ASSERT_TRUE(info) << info.error().to_string();
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, Level::Error);
            EXPECT_EQ(lines[i].target, "tavrolune_camera");
            EXPECT_EQ(lines[i].message, c.lines[i]);
        }
    }
}

TEST(CameraInfo, FilesThatCannotServeFailTheLoad) {
    struct Case {
        std::string_view name;
        std::string content;
        std::string_view message;
    };
    const Case cases[] = {
        {"text after the value", camera_file(kMatrix) + " x", "file should be proper JSON"},
        {"not JSON", "{\"dewarpConfigArray\": [", "file should be proper JSON"},
        {"no configuration array", "{}", "Did not find dewarpConfigArray as an array"},
        {"configuration not an array", R"({"dewarpConfigArray": {}})",
         "Did not find dewarpConfigArray as an array"},
        {"document not an object", "[1, 2]", "Did not find dewarpConfigArray as an array"},
        {"empty configuration array", R"({"dewarpConfigArray": []})",
         "Did not find camera_matrix as an array"},
        {"empty configuration array with bypass", R"({"bypass": true, "dewarpConfigArray": []})",
         "Did not find distortion_coeff as an array"},
        {"bypass without coefficients", camera_file(kMatrix, R"("bypass": true)"),
         "Did not find distortion_coeff as an array"},
        {"coefficients not an array",
         camera_file(kMatrix + R"(, "distortion_coeff": 1)", R"("bypass": true)"),
         "Did not find distortion_coeff as an array"},
        {"matrix not an array", camera_file(R"("camera_matrix": 5)"),
         "Did not find camera_matrix as an array"},
        {"eight matrix elements", camera_file(R"("camera_matrix": [1, 2, 3, 4, 5, 6, 7, 8])"),
         "camera_matrix should have 9 elements, found 8"},
        {"ten matrix elements", camera_file(R"("camera_matrix": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])"),
         "camera_matrix should have 9 elements, found 10"},
        // Values that cannot be what their field claims are named, not taken as 0 or false.
        {"bypass as a text", camera_file(kMatrix + ", " + kEightCoefficients, R"("bypass": "true")"),
         "bypass should be true or false, found a string"},
        {"bypass as a number", camera_file(kMatrix, R"("bypass": 1)"),
         "bypass should be true or false, found 1"},
        {"a matrix element that is a text", camera_file(R"("camera_matrix": [1, "x", 3, 4, 5, 6, 7, 8, 9])"),
         "camera_matrix[1] should be a number, found a string"},
        {"a matrix element that is null", camera_file(R"("camera_matrix": [1, 2, 3, 4, 5, 6, 7, 8, null])"),
         "camera_matrix[8] should be a number, found null"},
        {"a matrix element beyond any double",
         camera_file(R"("camera_matrix": [1e400, 0, 0, 0, 1, 0, 0, 0, 1])"), "file should be proper JSON"},
        {"a coefficient that is a text",
         camera_file(kMatrix + R"(, "distortion_coeff": [0.1, "0.2"])", R"("bypass": true)"),
         "distortion_coeff[1] should be a number, found a string"},
        {"a negative width", camera_file(kMatrix + R"(, "source_image": {"width": -5, "height": 1080})"),
         "source_image.width should be a whole number from 0 to 4294967295, found -5"},
        {"a fractional height",
         camera_file(kMatrix + R"(, "source_image": {"width": 1920, "height": 1080.5})"),
         "source_image.height should be a whole number from 0 to 4294967295, found 1080.5"},
        {"a width beyond 32 bits",
         camera_file(kMatrix + R"(, "source_image": {"width": 1e12, "height": 1080})"),
         "source_image.width should be a whole number from 0 to 4294967295, found 1000000000000.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir dir;
        auto info = load_camera_info(dir.write("camera.json", c.content), "cam");
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind, ErrorKind::InvalidArgument);
        EXPECT_THAT(info.error().to_string(), HasSubstr(c.message));
    }
}

TEST(CameraInfo, MissingFileNamesThePathAndTheSystemError) {
    tavrolune_testing::TempDir dir;
    const auto path = dir / "absent.json";
    auto info = load_camera_info(path, "cam");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(info.error().to_string(), "Cannot open file " + path.string() + ": No such file or directory");
}

TEST(CameraInfo, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    tavrolune_testing::TempDir dir;
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Exactly at the limit: a valid file padded with spaces.
    std::string at_limit = camera_file(kMatrix);
    at_limit.resize(kMaxCameraInfoFileBytes, ' ');
    struct Case {
        std::string_view name;
        std::filesystem::path path;
        std::string_view message;  // empty: the file loads
    };
    const Case cases[] = {
        {"a FIFO nobody writes to", fifo, "is not a regular file"},
        {"a device that never ends", "/dev/zero", "is not a regular file"},
        {"a directory", dir.path(), "is not a regular file"},
        {"one byte over the limit", dir.write("large.json", at_limit + " "), "is larger than 1048576 bytes"},
        {"exactly at the limit", dir.write("limit.json", at_limit), ""},
        // A mebibyte of nesting is parsed without running out of stack.
        {"deeply nested arrays",
         dir.write("nested.json", std::string(1u << 19, '[') + std::string(1u << 19, ']')),
         "Did not find dewarpConfigArray as an array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = load_camera_info(c.path, "cam");
        if (c.message.empty()) {
            EXPECT_TRUE(info) << info.error().to_string();
            continue;
        }
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind, ErrorKind::InvalidArgument);
        EXPECT_THAT(info.error().to_string(), HasSubstr(c.message));
        if (c.message == "is not a regular file") {
            EXPECT_THAT(info.error().to_string(), HasSubstr(c.path.string()));
        }
    }
}

TEST(CameraTransform, TakesTheLeadingOptionValuesUnnormalised) {
    const std::vector<double> vec = {1, 2, 3, 4};
    const std::vector<double> quat = {-1, 1, -1, 1};
    const auto tf = build_camera_transform("base_link", "camera_optical", vec, quat);
    EXPECT_EQ(tf.header.frame_id, "base_link");
    EXPECT_EQ(tf.child_frame_id, "camera_optical");
    EXPECT_EQ(tf.transform.translation, (tavrolune_msgs::Vector3{1, 2, 3}));
    EXPECT_EQ(tf.transform.rotation, (tavrolune_msgs::Quaternion{-1, 1, -1, 1}));
}

// The schedule the task keeps, read from the deadlines it sleeps until: the first put at once, each
// next one due exactly a second after the one before was due, whatever the sleeps took; a failed
// put or a stop during a sleep ends it.
TEST(TfStatic, PutsAtOnceThenOnAFixedOneSecondScheduleUntilAPutFailsOrAStop) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        std::string name;
        int failing_put;     // the put that fails (0: none does)
        int stopping_sleep;  // the sleep the stop comes in (0: none)
        int puts;
        int sleeps;
    };
    const Case cases[] = {
        {"the fourth put fails", 4, 0, 4, 3},
        {"the stop comes in the third sleep", 0, 3, 3, 3},
        {"the first put fails", 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Clock::time_point> put_at;
        std::vector<Clock::time_point> due;
        std::stop_source stop;
        const Clock::time_point before = Clock::now();
        publish_tf_static(
            [&]() -> tavrolune::Result<void> {
                put_at.push_back(Clock::now());
                if (static_cast<int>(put_at.size()) == c.failing_put)
                    return tavrolune::Error{tavrolune::ErrorKind::Io, "session closed"};
                return {};
            },
            stop.get_token(),
            [&](Clock::time_point until, const std::stop_token& token) {
                due.push_back(until);
                if (static_cast<int>(due.size()) == c.stopping_sleep) stop.request_stop();
                return token.stop_requested();
            });
        ASSERT_EQ(static_cast<int>(put_at.size()), c.puts);
        ASSERT_EQ(static_cast<int>(due.size()), c.sleeps);
        if (due.empty()) continue;
        // The schedule starts when the task does, before its first put.
        EXPECT_GE(due[0], before + std::chrono::seconds(1));
        EXPECT_LE(due[0], put_at[0] + std::chrono::seconds(1));
        for (std::size_t i = 1; i < due.size(); ++i) EXPECT_EQ(due[i] - due[i - 1], std::chrono::seconds(1));
    }
}

// On a thread of its own: the first put at once, the second not before its second, and a failed
// put ends the task by itself, before any stop is requested, and the stage with success.
TEST(TfStatic, RunsOnItsOwnThreadUntilAPutFails) {
    std::atomic<int> puts = 0;
    std::atomic<bool> fail = false;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> second_put{};
    tavrolune::Stages stages;
    ASSERT_TRUE(start_tf_static(stages, [&]() -> tavrolune::Result<void> {
        if (puts == 1) second_put = std::chrono::steady_clock::now() - start;
        ++puts;
        if (fail) return tavrolune::Error{tavrolune::ErrorKind::Io, "session closed"};
        return {};
    }));
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return puts >= 2; }, std::chrono::seconds(30)));
    EXPECT_GE(second_put.load(), std::chrono::milliseconds(990));
    fail = true;
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return puts >= 3; }, std::chrono::seconds(30)));
    // The thread goes by itself (its task entry may stay listed for a moment once it has ended).
    ASSERT_TRUE(tavrolune_testing::wait_until([] {
        for (const std::string& name : tavrolune_testing::thread_names())
            if (name == "tf_static") return false;
        return true;
    }));
    EXPECT_FALSE(stages.stop_token().stop_requested());
    EXPECT_TRUE(stages.finish());
    EXPECT_EQ(puts, 3);
}

}  // namespace
}  // namespace tavrolune_camera

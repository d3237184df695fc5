// The video-library wrapper against the PC build of the library, with every call it makes
// recorded on the way (recording_shim.cpp).
#include "moxtrellian-sys/src/lib.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "moxtrellian-sys/tests/recording_shim.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace moxtrellian_sys {
namespace {

using tavrolune::errno_text;
using tavrolune::platform::fourcc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Clearing the recording shim before and after each test makes each test see only its own library
// calls.
class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override { recording_shim::clear(); }
    void TearDown() override { recording_shim::clear(); }

    // The calls recorded after the last call of `function`.
    static std::vector<std::string> calls_after(std::string_view function) {
        // Walks the record from its end and stops at the last line starting with "function(". The
        // insert at the front keeps the calls in their recorded order.
        const auto& all = recording_shim::calls();
        // The "(" keeps mxl_camera_mirror from matching a record of mxl_camera_mirror_v.
        const std::string call = std::string(function) + "(";
        std::vector<std::string> out;
        // Given [open, init, mirror(1), mirror_v(0)] and "mxl_camera_init_device", the loop
        // returns [mirror(1), mirror_v(0)]. If the function was never called, every recorded call
        // is returned.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (std::string_view(*it).starts_with(call)) break;
            out.insert(out.begin(), *it);
        }
        return out;
    }
};

// ---- Camera -------------------------------------------------------------------------------------

TEST_F(WrapperTest, CameraReportsTheGrantedSizeNotTheRequestedOne) {
    // The asked size goes to open_camera; the granted size is what the Camera must report.
    struct Case {
        const char* name;
        const char* path;
        std::uint32_t width, height;
        std::uint32_t granted_width, granted_height;
    };
    const Case cases[] = {
        {"odd size rounded down to even", "synthetic:boxes", 641, 481, 640, 480},
        {"larger than the sensor", "synthetic:boxes:1920x1080", 3840, 2160, 1920, 1080},
        {"supported as asked", "synthetic:boxes", 1280, 720, 1280, 720},
    };
    // All cases share one test, so each clears the record itself before opening its camera.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_shim::clear();
        auto camera = open_camera(c.path, c.width, c.height, Mirror::None);
        ASSERT_TRUE(camera) << camera.error().to_string();
        EXPECT_EQ(camera->width(), c.granted_width);
        EXPECT_EQ(camera->height(), c.granted_height);
        // The device keeps YUYV, the format the wrapper requests.
        EXPECT_EQ(camera->fourcc(), fourcc("YUYV"));
        // The request names the asked size, four buffers and YUYV.
        EXPECT_THAT(recording_shim::calls_of("mxl_camera_init_device"),
                    ElementsAre("mxl_camera_init_device(" + std::to_string(c.width) + "x" +
                                std::to_string(c.height) + ", 4 buffers, YUYV) = 0"));
    }
}

// Checks the two switch calls and that the captured bytes equal the synthetic scene rendered with
// the same flips.
TEST_F(WrapperTest, MirrorSettingSetsBothSwitchesAndFlipsThePicture) {
    struct Case {
        Mirror mirror;
        const char* text;
        int horizontal, vertical;
    };
    const Case cases[] = {
        {Mirror::None, "none", 0, 0},
        {Mirror::Horizontal, "horizontal", 1, 0},
        {Mirror::Vertical, "vertical", 0, 1},
        {Mirror::Both, "both", 1, 1},
    };
    // A small picture keeps the byte comparison cheap: 160 × 120 × 2 = 38,400 bytes.
    constexpr std::uint32_t kWidth = 160;
    constexpr std::uint32_t kHeight = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        recording_shim::clear();
        EXPECT_EQ(mirror_text(c.mirror), c.text);
        auto camera = open_camera("synthetic:boxes", kWidth, kHeight, c.mirror);
        ASSERT_TRUE(camera) << camera.error().to_string();
        EXPECT_EQ(camera->mirror(), c.mirror);
        // Only the calls after init are checked, so the exact switch values for each case are
        // pinned.
        EXPECT_THAT(calls_after("mxl_camera_init_device"),
                    ElementsAre("mxl_camera_mirror(" + std::to_string(c.horizontal) + ") = 0",
                                "mxl_camera_mirror_v(" + std::to_string(c.vertical) + ") = 0"));

        // The switches reach the picture: the frame is the scene flipped as asked.
        ASSERT_TRUE(start_capturing(*camera));
        auto buffer = read_buffer(*camera);
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        // The capture timestamp chooses which scene frame the synthetic camera drew.
        const CaptureTime t = buffer->timestamp();
        // seconds × 10^9 + nanoseconds gives the time in nanoseconds, as the scene expects.
        const auto frame = moxtrellian_host::scene_frame_at(t.seconds * 1'000'000'000 + t.nanoseconds);
        // YUYV stores two bytes per pixel.
        std::vector<std::uint8_t> expected(std::size_t{kWidth} * kHeight * 2);
        moxtrellian_host::render_scene_yuyv(frame, kWidth, kHeight, c.horizontal != 0, c.vertical != 0,
                                            expected);
        // The buffer's own descriptor is mapped read-only; the buffer keeps ownership of it.
        auto mapped =
            tavrolune::Mapping::map(buffer->fd(), buffer->length(), tavrolune::Mapping::Access::ReadOnly);
        ASSERT_TRUE(mapped);
        // Compares only the expected size, width × height × 2 bytes.
        EXPECT_EQ(std::memcmp(mapped->data(), expected.data(), expected.size()), 0);
    }
}

TEST_F(WrapperTest, PathWithNulByteIsRefusedBeforeAnyLibraryCall) {
    // The explicit length of 15 keeps the embedded NUL. "synthetic" is nine characters, which puts
    // the NUL at position 9.
    const std::string path("synthetic\0boxes", 15);
    auto camera = open_camera(path, 640, 480, Mirror::None);
    ASSERT_FALSE(camera);
    EXPECT_EQ(camera.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(camera.error().to_string(), "nul byte found in provided data at position: 9");
    // An empty record proves the path check runs before the open.
    EXPECT_THAT(recording_shim::calls(), IsEmpty());
}

// ENOENT maps to NotFound, and the message is the system's alone with nothing added.
TEST_F(WrapperTest, MissingDeviceFailsWithTheSystemsMessage) {
    auto camera = open_camera("/dev/tavrolune-no-such-camera", 640, 480, Mirror::Both);
    ASSERT_FALSE(camera);
    EXPECT_EQ(camera.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(camera.error().os_error, ENOENT);
    EXPECT_EQ(camera.error().to_string(), "No such file or directory");
    // Only the open is recorded: nothing follows a null handle.
    EXPECT_THAT(recording_shim::calls(),
                ElementsAre("mxl_camera_open_device(/dev/tavrolune-no-such-camera) = null"));
}

// Mirror::Both makes both switch calls pass 1, so each failure point has a known call list after
// it.
TEST_F(WrapperTest, FailedSetUpLeavesNoDeviceOpen) {
    struct Case {
        const char* failing;
        std::vector<std::string> after_failure;
    };
    const Case cases[] = {
        // Nothing was initialised: only the open is undone.
        {"mxl_camera_init_device", {"mxl_camera_close_device() = 0"}},
        // The vertical switch is still set.
        {"mxl_camera_mirror",
         {"mxl_camera_mirror_v(1) = 0", "mxl_camera_stop_capturing() = -1", "mxl_camera_uninit_device() = 0",
          "mxl_camera_close_device() = 0"}},
        {"mxl_camera_mirror_v",
         {"mxl_camera_stop_capturing() = -1", "mxl_camera_uninit_device() = 0",
          "mxl_camera_close_device() = 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        recording_shim::clear();
        // The injected EIO makes the named function fail once; the calls after it must still undo
        // the device.
        recording_shim::fail_next(c.failing, EIO);
        auto camera = open_camera("synthetic:boxes", 640, 480, Mirror::Both);
        ASSERT_FALSE(camera);
        EXPECT_EQ(camera.error().kind, ErrorKind::Io);
        EXPECT_EQ(camera.error().to_string(), errno_text(EIO));
        // calls_after starts at the last call of the failing function. For mxl_camera_mirror this
        // shows mxl_camera_mirror_v(1) still being called before teardown.
        EXPECT_EQ(calls_after(c.failing), c.after_failure);
    }
}

// The camera lives in an inner scope, so its teardown is recorded before the check below.
TEST_F(WrapperTest, FailedStartReturnsTheErrorAndDroppingTheCameraClosesIt) {
    {
        auto camera = open_camera("synthetic:boxes", 320, 240, Mirror::None);
        ASSERT_TRUE(camera);
        recording_shim::fail_next("mxl_camera_start_capturing", EBUSY);
        auto started = start_capturing(*camera);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(), errno_text(EBUSY));
    }
    // Stop still returns -1 because the injected EBUSY kept capturing from starting.
    EXPECT_THAT(calls_after("mxl_camera_start_capturing"),
                ElementsAre("mxl_camera_stop_capturing() = -1", "mxl_camera_uninit_device() = 0",
                            "mxl_camera_close_device() = 0"));
}

// Teardown is checked after the last setup call; a failed stop does not cut uninit and close
// short.
TEST_F(WrapperTest, DroppingACameraWhoseStopFailsStillUninitialisesAndClosesIt) {
    {
        // Capturing never started, so the library refuses to stop it.
        auto camera = open_camera("synthetic:boxes", 320, 240, Mirror::None);
        ASSERT_TRUE(camera);
    }
    EXPECT_THAT(calls_after("mxl_camera_mirror_v"),
                ElementsAre("mxl_camera_stop_capturing() = -1", "mxl_camera_uninit_device() = 0",
                            "mxl_camera_close_device() = 0"));
}

// Covers the count, the move and the release order in one scope.
TEST_F(WrapperTest, CaptureBufferIsGivenBackOnceAndBeforeTheCameraCloses) {
    {
        auto camera = open_camera("synthetic:boxes", 320, 240, Mirror::None);
        ASSERT_TRUE(camera);
        ASSERT_TRUE(start_capturing(*camera));
        auto buffer = read_buffer(*camera);
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        EXPECT_GE(buffer->fd(), 0);
        // 320 × 240 × 2 = 153,600 bytes for YUYV.
        EXPECT_EQ(buffer->length(), 320U * 240U * 2U);
        // Checks the nanoseconds are already below 10^9 for this library.
        EXPECT_LT(buffer->timestamp().nanoseconds, 1'000'000'000U);
        // The moved-from value left inside the result has a null handle. Only moved releases the
        // buffer, and since it is destroyed first, that happens before the camera.
        CameraBuffer moved = std::move(*buffer);  // the moved-from value gives nothing back
        EXPECT_THAT(recording_shim::calls_of("mxl_camera_release_buffer"), IsEmpty());
    }
    // The release comes before stop, uninit and close, and this time stop returns 0 because
    // capturing started.
    EXPECT_THAT(calls_after("mxl_camera_get_data"),
                ElementsAre("mxl_camera_release_buffer() = 0", "mxl_camera_stop_capturing() = 0",
                            "mxl_camera_uninit_device() = 0", "mxl_camera_close_device() = 0"));
}

// Reading before start_capturing makes the library refuse with EINVAL, which reaches the error
// unchanged.
TEST_F(WrapperTest, FailedReadCarriesTheLibrarysErrno) {
    auto camera = open_camera("synthetic:boxes", 320, 240, Mirror::None);
    ASSERT_TRUE(camera);
    // Not capturing: the library refuses to hand out a buffer.
    auto buffer = read_buffer(*camera);
    ASSERT_FALSE(buffer);
    EXPECT_EQ(buffer.error().os_error, EINVAL);
    EXPECT_EQ(buffer.error().to_string(), errno_text(EINVAL));
}

// The duplicate must be a new close-on-exec number for the same buffer and carry the camera's
// format.
TEST_F(WrapperTest, DupBufferFdGivesACloseOnExecDuplicateWithTheCamerasFormat) {
    auto camera = open_camera("synthetic:boxes", 320, 240, Mirror::None);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(start_capturing(*camera));
    auto buffer = read_buffer(*camera);
    ASSERT_TRUE(buffer);
    auto image = dup_buffer_fd(*camera, buffer->fd());
    ASSERT_TRUE(image) << image.error().to_string();
    // 3 is the lowest number F_DUPFD_CLOEXEC may choose here.
    EXPECT_GE(image->fd.get(), 3);
    EXPECT_NE(image->fd.get(), buffer->fd());
    EXPECT_EQ(::fcntl(image->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::fstat(image->fd.get(), &a), 0);
    ASSERT_EQ(::fstat(buffer->fd(), &b), 0);
    // Equal inode numbers show both descriptors refer to the same buffer.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(image->width, 320U);
    EXPECT_EQ(image->height, 240U);
    EXPECT_EQ(image->fourcc, fourcc("YUYV"));

    // An invalid descriptor fails in fcntl with EBADF.
    auto bad = dup_buffer_fd(*camera, -1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), errno_text(EBADF));
}

// ---- Frames -------------------------------------------------------------------------------------

TEST(FourccText, IsTheFourBytesWhenValidUtf8AndEscapedOtherwise) {
    // fourcc_text reads the code's bytes from the lowest first, so 0x000A09FF gives the 0xFF byte,
    // then a tab, a newline and a zero byte.
    struct Case {
        const char* name;
        std::uint32_t code;
        std::string text;
    };
    // Each case names how its bytes should come out: a two-byte UTF-8 character stays whole, and a
    // lone continuation byte is escaped.
    const Case cases[] = {
        {"ascii", fourcc("YUYV"), "YUYV"},
        {"two-byte character", 0x4241A9C3,
         "\xC3\xA9"
         "AB"},
        {"invalid bytes", 0xFFFFFFFF, "\\xff\\xff\\xff\\xff"},
        {"lone continuation byte", 0x41414180, "\\x80AAA"},
        {"control characters escaped", 0x000A09FF, "\\xff\\t\\n\\x00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fourcc_text(c.code), c.text);
    }
}

// Each test gets its own DMA buffer of 64 × 48 × 4 = 12,288 bytes, enough for a 64x48 RGBA
// picture.
class FrameTest : public WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        auto buffer = tavrolune::platform::alloc_dma_buffer(std::size_t{64 * 48 * 4});
        ASSERT_TRUE(buffer);
        buffer_ = std::move(*buffer);
    }
    UniqueFd buffer_;
};

// The top byte 0xFF is not valid UTF-8, so its text is escaped, longer than four bytes, and
// refused before mxl_frame_init.
TEST_F(FrameTest, FourccWithoutFourCharacterTextIsRefusedWithoutALibraryCall) {
    auto frame = new_frame({buffer_.get(), 64, 48, 0xFF424752});
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(frame.error().to_string(), "fourcc must be 4 character ascii code");
    EXPECT_THAT(recording_shim::calls(), IsEmpty());
}

// The frame is dropped at the end of the inner scope, so the release is the last recorded call.
TEST_F(FrameTest, FrameOverADescriptorIsInitialisedAttachedAndReleased) {
    {
        auto frame = new_frame({buffer_.get(), 64, 48, fourcc("RGBA")});
        ASSERT_TRUE(frame) << frame.error().to_string();
    }
    EXPECT_THAT(recording_shim::calls(),
                ElementsAre("mxl_frame_init(64x48, stride 0, RGBA) = handle",
                            "mxl_frame_attach(fd, 0, 0) = 0", "mxl_frame_release()"));
}

// The number is kept after its descriptor is closed, so attach fails with EBADF. The frame already
// made must still be released.
TEST_F(FrameTest, FailedAttachReleasesTheNewFrame) {
    const int closed = buffer_.get();
    buffer_.reset();
    auto frame = new_frame({closed, 64, 48, fourcc("RGBA")});
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().os_error, EBADF);
    EXPECT_EQ(frame.error().to_string(), "Bad file descriptor");
    EXPECT_THAT(recording_shim::calls(),
                ElementsAre("mxl_frame_init(64x48, stride 0, RGBA) = handle",
                            "mxl_frame_attach(fd, 0, 0) = -1", "mxl_frame_release()"));
}

// ---- Encoder ------------------------------------------------------------------------------------

TEST_F(WrapperTest, EncoderIsReleasedBeforeItsOutputFrame) {
    {
        // Bitrate Mbps25 is recorded as 2 in the create call.
        auto encoder = create_encoder(H264Bitrate::Mbps25, 15, 320, 240);
        ASSERT_TRUE(encoder) << encoder.error().to_string();
        // The moved-from result releases nothing; only moved does, and only once.
        Encoder moved = std::move(*encoder);  // released once, by its last owner
    }
    EXPECT_THAT(recording_shim::calls(), ElementsAre("mxl_encoder_create(2, H264, 15) = handle",
                                                     "mxl_encoder_new_output_frame(320x240, 15, 0) = handle",
                                                     "mxl_encoder_release()", "mxl_frame_release()"));
}

// Every failure gives the same Vendor error text whatever errno was injected, and any encoder
// already made is released.
TEST_F(WrapperTest, EncoderThatCannotBeMadeIsNullStringErrorAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        const char* failing;  // null: the library refuses on its own
        std::uint32_t frame_rate;
        std::vector<std::string> calls;
    };
    // "= injected" marks a failure forced by the shim, while "= null" is the library's own refusal
    // of frame rate 0.
    const Case cases[] = {
        {"no encoder", "mxl_encoder_create", 30, {"mxl_encoder_create(0, H264, 30) = injected"}},
        {"no output frame",
         "mxl_encoder_new_output_frame",
         30,
         {"mxl_encoder_create(0, H264, 30) = handle",
          "mxl_encoder_new_output_frame(320x240, 30, 0) = injected", "mxl_encoder_release()"}},
        {"frame rate refused by the library", nullptr, 0, {"mxl_encoder_create(0, H264, 0) = null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_shim::clear();
        if (c.failing != nullptr) recording_shim::fail_next(c.failing, ENOMEM);
        auto encoder = create_encoder(H264Bitrate::Auto, c.frame_rate, 320, 240);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().kind, ErrorKind::Vendor);
        EXPECT_EQ(encoder.error().to_string(), "invalid null string provided");
        EXPECT_EQ(recording_shim::calls(), c.calls);
    }
}

// Encodes the whole 64x48 source, then a crop that reaches past its right edge.
TEST_F(FrameTest, EncodeGivesAnnexBKeyFrameAndAnEmptyOutputIsAFailedEncode) {
    auto encoder = create_encoder(H264Bitrate::Auto, 30, 64, 48);
    ASSERT_TRUE(encoder);
    auto source = new_frame({buffer_.get(), 64, 48, fourcc("RGBA")});
    ASSERT_TRUE(source);

    // The first picture of a fresh encoder is expected to be a key frame.
    EXPECT_TRUE(encode(*encoder, *source, encoder->output(), {0, 0, 64, 48}));
    auto bytes = encoder->output().encoded_bytes();
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    ASSERT_GE(bytes->size(), 4U);
    // Annex B output begins with the start code 00 00 00 01.
    EXPECT_THAT(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 4), ElementsAre(0, 0, 0, 1));

    // A crop outside the source encodes nothing, and nothing of the last picture is left over.
    EXPECT_FALSE(encode(*encoder, *source, encoder->output(), {32, 0, 64, 48}));
    auto empty = encoder->output().encoded_bytes();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ErrorKind::Vendor);
    // The empty output reads as 0 bytes, so nothing of the previous picture is left in the frame.
    EXPECT_THAT(empty.error().to_string(), HasSubstr("0 bytes"));
}

}  // namespace
}  // namespace moxtrellian_sys

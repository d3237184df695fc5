// The decoder state and its ring in this process, on the PC builds of the video library and the
// blitter: what the H.264 and JPEG paths do with bad input, sizes and the decoder's input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-replay/src/image.hpp"
#include "tavrolune-replay/src/replay.hpp"
#include "tavrolune-replay/tests/fixtures.hpp"

namespace tavrolune_replay {
namespace {

using namespace tavrolune_replay::testing;
using tavrolune::log::Capture;
using tavrolune::log::Level;
using video_decode::Size;
using video_decode::VideoDecoder;

// target_ns divides a log-time offset by the speed and truncates, saturating at the uint64
// maximum: 10 / 3.0 = 3.33 gives 3, and 1 / 1e-300 is far beyond 2^64, so it gives the maximum.
// Negative, NaN and infinite speeds all give 0.
TEST(PacerTarget, OffsetOverSpeedTruncatedAndSaturated) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t offset;
        double speed;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {100'000'000, 2.0, 50'000'000},
        {100'000'000, 0.5, 200'000'000},
        {0, 1.0, 0},
        {10, 3.0, 3},
        {1, 1e-300, kMax},
        {kMax, 1.0, kMax},
        {kMax / 2, 1e-3, kMax},
        {7, -1.0, 0},
        {7, std::numeric_limits<double>::quiet_NaN(), 0},
        {7, std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " / " + std::to_string(c.speed));
        EXPECT_EQ(Pacer::target_ns(c.offset, c.speed), c.expected);
    }
}

TEST(PacerDue, MeasuredFromTheReferenceAndNeverWrapped) {
    // At speed 2 each step of log time is halved on the clock: 100 ms after the reference is due
    // 50 ms after the reference's deadline, and 300 ms after it is due 150 ms after.
    Pacer pacer(2.0);
    const auto reference = pacer.due(kStart);
    EXPECT_EQ(pacer.due(kStart + 100'000'000) - reference, std::chrono::milliseconds(50));
    EXPECT_EQ(pacer.due(kStart - kSecond), reference);  // earlier than the reference: at once
    EXPECT_EQ(pacer.due(kStart + 300'000'000) - reference, std::chrono::milliseconds(150));
    // A first log time of 0 takes no reference: the next message takes it.
    Pacer zero(1.0);
    // A first message without a reference is due at once, so its deadline is no later than now.
    const auto at_once = zero.due(0);
    EXPECT_LE(at_once, Pacer::Clock::now());
    const auto taken = zero.due(kStart);
    EXPECT_EQ(zero.due(kStart + kSecond) - taken, std::chrono::seconds(1));
    // Log times centuries apart at a crawl: the deadline stays at the end of the clock.
    Pacer far(1e-9);
    (void)far.due(1);
    EXPECT_EQ(far.due(kStart), Pacer::Clock::time_point::max());
    // Nearly the whole 64 bits apart: no wrap into an earlier deadline.
    Pacer wide(1.0);
    (void)wide.due(1);
    EXPECT_EQ(wide.due(std::numeric_limits<std::uint64_t>::max()), Pacer::Clock::time_point::max());
}

TEST(PictureSurface, PlanesFollowInTheLayoutsAddressWidthAndTheVisibleRectangleBoundsIt) {
    namespace platform = tavrolune::platform;
    // NV12 has a luma plane followed by a chroma plane, both placed from the padded picture size.
    const std::uint32_t nv12 = platform::fourcc("NV12");
    // 1920 x 1088 NV12: the chroma plane 2088960 bytes after the luma, a quarter of that further on
    // where a third plane would be.
    auto wide = video_decode::picture_surface<g2d_sys::G2DSurface>(nv12, 1920, 1088, 0x1'0000'0000,
                                                                   {0, 0, 1920, 1080});
    ASSERT_TRUE(wide) << wide.error().to_string();
    EXPECT_EQ(wide->format, 20);
    EXPECT_EQ(wide->planes[0], 0x1'0000'0000u);
    // 1920 × 1088 = 2088960 = 0x1FE000 bytes of luma, so the chroma plane starts at 0x1'0000'0000
    // + 0x1FE000.
    EXPECT_EQ(wide->planes[1], 0x1'001F'E000u);
    // A quarter of 0x1FE000, 0x7F800, further on lands at 0x27D800 past the base.
    EXPECT_EQ(wide->planes[2], 0x1'0027'D800u);
    // The crop becomes left, top, right and bottom, while stride and width keep the padded 1920
    // and height the padded 1088, so the whole coded picture is described but only the visible
    // rows are bounded.
    EXPECT_EQ((std::vector<int>{wide->left, wide->top, wide->right, wide->bottom, wide->stride, wide->width,
                                wide->height}),
              (std::vector<int>{0, 0, 1920, 1080, 1920, 1920, 1088}));
    // 32-bit planes of a picture that straddles 2 GiB: the third plane's address lies above it.
    auto legacy = video_decode::picture_surface<g2d_sys::G2DSurfaceLegacy>(nv12, 4096, 3840, 0x7F00'0000,
                                                                           {16, 8, 4000, 3800});
    ASSERT_TRUE(legacy) << legacy.error().to_string();
    // 4096 × 3840 = 0xF00000 bytes puts chroma at 0x7FF00000, and a quarter of that (0x3C0000)
    // further on gives 0x802C0000, above 2^31; the casts read the fields as unsigned for the
    // comparison.
    EXPECT_EQ(static_cast<std::uint32_t>(legacy->planes[0]), 0x7F00'0000u);
    EXPECT_EQ(static_cast<std::uint32_t>(legacy->planes[1]), 0x7FF0'0000u);
    EXPECT_EQ(static_cast<std::uint32_t>(legacy->planes[2]), 0x802C'0000u);
    // The crop is x, y, width, height: right = 16 + 4000 = 4016 and bottom = 8 + 3800 = 3808.
    EXPECT_EQ((std::vector<int>{legacy->left, legacy->top, legacy->right, legacy->bottom}),
              (std::vector<int>{16, 8, 4016, 3808}));
    // Other formats have one plane.
    auto packed = video_decode::picture_surface<g2d_sys::G2DSurfaceLegacy>(platform::fourcc("YUYV"), 64, 32,
                                                                           0x1000, {0, 0, 64, 32});
    ASSERT_TRUE(packed);
    // A one-plane format leaves the second and third plane addresses at 0.
    EXPECT_EQ((std::vector<int>{packed->planes[0], packed->planes[1], packed->planes[2]}),
              (std::vector<int>{0x1000, 0, 0}));

    struct Refused {
        const char* name;
        std::uint32_t fourcc;
        moxtrellian_sys::Rect crop;
        const char* text;
    };
    // A crop starting at x 8 with width 64 reaches 72 on a 64-wide picture, and one of width 0 is
    // empty; both are refused as not inside, and the H264 fourcc is quoted by name.
    for (const Refused& c : {Refused{"a format the blitter does not take",
                                     platform::fourcc("H264"),
                                     {0, 0, 64, 32},
                                     "pixel format \"H264\""},
                             Refused{"a rectangle beyond the right edge", nv12, {8, 0, 64, 32}, "not inside"},
                             Refused{"an empty rectangle", nv12, {0, 0, 0, 32}, "not inside"}}) {
        SCOPED_TRACE(c.name);
        auto refused = video_decode::picture_surface<g2d_sys::G2DSurface>(c.fourcc, 64, 32, 0x1000, c.crop);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr(c.text));
    }
}

// Gives each test a blitter opened under the image module's log target, a peer bus session without
// multicast scouting for the stream functions to take, and args with the DMA topic. state_ starts
// empty, like the decoder state before a recording's first picture.
class DecodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = g2d_sys::open_g2d(std::string(image::kLogTarget));
        ASSERT_TRUE(opened) << opened.error().to_string();
        g2d_.emplace(std::move(*opened));
        auto config = tavrolune_bus::args_to_zenoh_config(
            {.mode = tavrolune_bus::Mode::Peer, .connect = {}, .listen = {}, .no_multicast_scouting = true});
        ASSERT_TRUE(config);
        auto session = tavrolune_bus::Session::open(std::move(*config));
        ASSERT_TRUE(session) << session.error().to_string();
        session_.emplace(std::move(*session));
        args_.dma_topic = "rt/camera/dma";
    }

    // encode must succeed for a well-formed message, so value() is taken directly.
    std::vector<std::uint8_t> jpeg_message(const std::string& format, std::vector<std::uint8_t> data) {
        tavrolune_msgs::CompressedImage image;
        image.header = {{1, 2}, "cam"};
        image.format = format;
        image.data = std::move(data);
        return tavrolune_msgs::encode(image).value();
    }
    std::vector<std::uint8_t> video_message(const std::string& format, std::vector<std::uint8_t> data) {
        return tavrolune_msgs::encode(tavrolune_msgs::CompressedVideo{{1, 2}, "cam", std::move(data), format})
            .value();
    }

    std::optional<g2d_sys::G2D> g2d_;
    std::optional<tavrolune_bus::Session> session_;
    args::Args args_;
    std::optional<VideoDecoder> state_;
};

// A bad format, bytes that are no message and undecodable pictures are each logged as errors; a
// refused format makes no decoder state, and a failed picture leaves no ring and no counted frame.
TEST_F(DecodeTest, UnsupportedFormatsAndUndecodableDataChangeNothing) {
    Capture capture;
    // h265 is refused from its format string alone, before any decoder state is made.
    stream_h264(video_message("h265", {0, 0, 0, 1}), state_, *g2d_, 1, args_, *session_);
    EXPECT_TRUE(capture.contains(Level::Error, "Unsupported CompressedVideo format h265"));
    EXPECT_FALSE(state_);  // no decoder made for it
    image::stream_jpeg(jpeg_message("png", {1, 2}), state_, *g2d_, 1, args_, *session_);
    EXPECT_TRUE(capture.contains(Level::Error, "Unsupported CompressedImage format png"));
    EXPECT_FALSE(state_);
    // These three bytes are not a message at all, so deserialising fails before any format is
    // read.
    image::stream_jpeg(std::vector<std::uint8_t>{0, 1, 0}, state_, *g2d_, 1, args_, *session_);
    EXPECT_TRUE(capture.contains(Level::Error, "Could not deserialize CompressedImage message: "));

    image::stream_jpeg(jpeg_message("jpeg", {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}), state_, *g2d_, 1,
                       args_, *session_);
    // The failure is logged twice, once where the frame failed and again as the message's failure.
    EXPECT_TRUE(capture.contains(Level::Error, "Could not decode frame: tjDecompressHeader3"));
    EXPECT_TRUE(capture.contains(Level::Error, "Could not decode video message: tjDecompressHeader3"));
    // The decoder state exists once a JPEG is tried, but no ring is made, since no picture size
    // was read.
    ASSERT_TRUE(state_);
    EXPECT_TRUE(state_->images.empty());

    capture.clear();
    stream_h264(video_message("h264", std::vector<std::uint8_t>(64, 0x42)), state_, *g2d_, 1, args_,
                *session_);
    EXPECT_TRUE(capture.contains(Level::Error, "Could not decode frame: Decoder Error"));
    EXPECT_TRUE(capture.contains(Level::Error, "Could not decode video message: Decoder Error"));
    EXPECT_TRUE(state_->input.empty());  // bytes the decoder refused are not offered again
    EXPECT_EQ(state_->frame_count, 0u);
}

TEST(SequenceSizes, TheCodedSizeOfEachParameterSetBeforeTheDecoderSeesIt) {
    // small[0] is a key frame carrying a parameter set; small[1] carries none.
    const auto small = encode_h264({scene_rgba(0, 320, 240), scene_rgba(1, 320, 240)}, 320, 240);
    const auto full_hd = encode_h264({scene_rgba(0, 1920, 1080)}, 1920, 1080);
    auto cut = h264_stream_start(640, 480);
    cut.resize(8);  // the set ends inside its fields
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::vector<Size> expected;
    };
    const Case cases[] = {
        {"a key frame of the camera's encoder", small[0], {{320, 240}}},
        {"1080 lines, coded in whole macroblocks", full_hd[0], {{1920, 1088}}},
        {"a frame without parameter sets", small[1], {}},
        {"the baseline profile at the largest size taken", h264_stream_start(8192, 8192), {{8192, 8192}}},
        {"the high profile with a scaling list", h264_stream_start(1280, 720, true), {{1280, 720}}},
        {"beyond the largest size", h264_stream_start(16384, 16384), {{16384, 16384}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sizes = video_decode::sequence_sizes(c.data);
        ASSERT_TRUE(sizes) << sizes.error().to_string();
        EXPECT_EQ(*sizes, c.expected);
    }
    // A set cut inside its fields is a protocol error naming where it ended, not an empty list.
    auto refused = video_decode::sequence_sizes(cut);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("before the picture size"));
}

TEST_F(DecodeTest, PicturesLargerThanTheReplayTakesAreRefusedBeforeTheyAreDecoded) {
    Capture capture;
    // 16384 is above kMaxPictureSide, so the access unit is refused from its parameter set alone;
    // the bound is given as 8192 on a side.
    stream_h264(video_message("h264", h264_stream_start(16384, 16384)), state_, *g2d_, 1, args_, *session_);
    EXPECT_TRUE(capture.contains(
        Level::Error,
        "Could not decode frame: H.264 pictures of 16384x16384 are larger than 8192 on a side"));
    EXPECT_TRUE(
        capture.contains(Level::Error, "Could not decode video message: H.264 pictures of 16384x16384"));
    ASSERT_TRUE(state_);
    EXPECT_TRUE(state_->input.empty());  // never offered to the decoder
    EXPECT_TRUE(state_->images.empty());

    // A header that only claims 16384 × 16384 is refused from the header, before any buffer is
    // made.
    image::stream_jpeg(jpeg_message("jpeg", jpeg_claiming(16384, 16384)), state_, *g2d_, 1, args_, *session_);
    EXPECT_TRUE(capture.contains(
        Level::Error, "Could not decode frame: JPEG of 16384x16384 is larger than 8192 on a side"));
    EXPECT_TRUE(state_->images.empty());
    EXPECT_EQ(state_->frame_count, 0u);
}

// A recording's pictures may be twice its camera's width and height, never more than 8192 on a
// side; without camera information (or with a side of 0), 8192 on a side.
TEST(LargestPicture, TwiceTheCameraWithin8192) {
    struct Case {
        std::optional<Size> camera;
        Size largest;
    };
    // 1920 × 1080 doubles to 3840 × 2160; 5000 doubles to 10000 and is cut to 8192, while 100
    // gives 200. The largest 32-bit sides would overflow when doubled yet must still give 8192,
    // and a side of 0 counts as no camera information.
    const Case cases[] = {
        {Size{1920, 1080}, {3840, 2160}}, {Size{640, 480}, {1280, 960}},
        {Size{5000, 100}, {8192, 200}},   {Size{4294967295u, 4294967295u}, {8192, 8192}},
        {Size{0, 1080}, {8192, 8192}},    {std::nullopt, {8192, 8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera ? std::to_string(c.camera->width) + "x" + std::to_string(c.camera->height)
                              : "none");
        EXPECT_EQ(video_decode::largest_picture(c.camera), c.largest);
    }
}

// Under a recording's bound, a picture larger than its camera allows is refused before it is
// decoded, and one within it plays; H.264 is measured in whole macroblocks.
TEST_F(DecodeTest, ARecordingsCameraBoundsItsPictures) {
    // A 160 × 120 camera bounds this recording at 320 × 240.
    video_decode::PictureGuard guard(video_decode::largest_picture(Size{160, 120}));
    Capture capture;
    // 400 columns exceed 320 even though 200 rows fit, and the refusal names the 320x240 bound.
    EXPECT_FALSE(image::decode_jpeg(jpeg_message("jpeg", encode_jpeg(scene_rgba(0, 400, 200), 400, 200)),
                                    state_, *g2d_, guard, "/camera/jpeg"));
    EXPECT_TRUE(
        capture.contains(Level::Error, "Could not decode frame: JPEG of 400x200 is larger than 320x240"));
    ASSERT_TRUE(state_);
    EXPECT_TRUE(state_->images.empty());
    // A picture exactly at the bound plays.
    EXPECT_TRUE(image::decode_jpeg(jpeg_message("jpeg", encode_jpeg(scene_rgba(0, 320, 240), 320, 240)),
                                   state_, *g2d_, guard, "/camera/jpeg"));
    std::optional<VideoDecoder> video;
    // 336 columns make 21 macroblocks of 16, more than the 320 allowed.
    const auto wide = encode_h264({scene_rgba(0, 336, 240)}, 336, 240);
    EXPECT_FALSE(decode_h264(video_message("h264", wide[0]), video, *g2d_, guard, "/camera/h264"));
    EXPECT_TRUE(capture.contains(Level::Error, "H.264 pictures of 336x240 are larger than 320x240"));
    // 234 rows round up to 15 macroblocks, 240, which is exactly the bound.
    const auto tall = encode_h264({scene_rgba(0, 320, 234)}, 320, 234);  // coded as 320x240
    EXPECT_TRUE(decode_h264(video_message("h264", tall[0]), video, *g2d_, guard, "/camera/h264"));
}

// A topic whose undecodable pictures in a row add up to the decoding work of four of the largest
// pictures is decoded no more, told once; a picture decoded ends a run, a failure of unknown size
// adds nothing, and each topic counts its own.
TEST_F(DecodeTest, ARunOfUndecodablePicturesGivesTheirTopicUp) {
    // The default bound makes kGivingUpPixels 4 × 8192 × 8192 = 268435456, and each claiming
    // header adds 67108864.
    video_decode::PictureGuard guard;
    const auto claiming = jpeg_message("jpeg", jpeg_claiming(8192, 8192));
    const auto good = jpeg_message("jpeg", encode_jpeg(scene_rgba(0, 64, 48), 64, 48));
    const auto garbage = jpeg_message("jpeg", {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'});
    Capture capture;
    const auto decode = [&](const std::vector<std::uint8_t>& message, const std::string& topic) {
        return image::decode_jpeg(message, state_, *g2d_, guard, topic).has_value();
    };
    // Three claims add up to 201326592, short of the bound.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(decode(claiming, "/a"));
    EXPECT_TRUE(decode(good, "/a"));  // the run starts again
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(decode(claiming, "/a"));
    // Garbage has no known size; the warning's count of 4 below shows these ten added nothing to
    // the run.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(decode(garbage, "/a"));
    // /b keeps its own run, so this failure adds nothing to /a's.
    EXPECT_FALSE(decode(claiming, "/b"));
    EXPECT_TRUE(guard.decodes("/a"));
    EXPECT_FALSE(capture.contains(Level::Warn, "no longer decoded"));
    // The fourth claim since the good picture brings the run to 4 × 67108864 = 268435456, so /a is
    // given up and warned about once.
    EXPECT_FALSE(decode(claiming, "/a"));
    EXPECT_FALSE(guard.decodes("/a"));
    EXPECT_TRUE(capture.contains(
        Level::Warn,
        "The pictures of /a are no longer decoded: 4 in a row failed, of 268435456 pixels together"));
    capture.clear();
    EXPECT_FALSE(decode(good, "/a"));  // given up: not even read
    EXPECT_TRUE(capture.lines().empty());
    // Only /a was given up; /b still decodes.
    EXPECT_TRUE(decode(good, "/b"));
}

TEST_F(DecodeTest, DecoderInputIsNeverOfferedTwice) {
    const auto picture = scene_rgba(0, 320, 240);
    const auto units = encode_h264({picture, picture, picture}, 320, 240);
    // Used directly with decode_message, whose bound defaults to kLargestPicture.
    auto state = VideoDecoder::create();
    ASSERT_TRUE(state);
    // Two access units in one message: the first is converted, the second waits, unread, for the
    // next message.
    std::vector<std::uint8_t> both = units[0];
    both.insert(both.end(), units[1].begin(), units[1].end());
    const auto first = video_decode::decode_message(*state, *g2d_, both);
    ASSERT_TRUE(std::holds_alternative<video_decode::Converted>(first));
    EXPECT_EQ(state->input, units[1]);
    const auto second = video_decode::decode_message(*state, *g2d_, units[2]);
    ASSERT_TRUE(std::holds_alternative<video_decode::Converted>(second));
    // frame_count was 1 after the first frame, so next_slot gives 1 % 4 = 1.
    EXPECT_EQ(std::get<video_decode::Converted>(second).slot, 1u);
    EXPECT_EQ(state->input, units[2]);
    // An empty message still lets the decoder take what the input holds.
    const auto third = video_decode::decode_message(*state, *g2d_, {});
    ASSERT_TRUE(std::holds_alternative<video_decode::Converted>(third));
    EXPECT_TRUE(state->input.empty());
    EXPECT_EQ(state->frame_count, 3u);
}

TEST_F(DecodeTest, PaddedPicturesAreCutToTheVisibleRectangle) {
    // 1080 rows decode into pictures of 1088: the ring and the frame are the visible 1920 x 1080.
    const auto picture = scene_rgba(7, 1920, 1080);
    const auto units = encode_h264({picture}, 1920, 1080);
    auto state = VideoDecoder::create();
    ASSERT_TRUE(state);
    const auto outcome = video_decode::decode_message(*state, *g2d_, units[0]);
    ASSERT_TRUE(std::holds_alternative<video_decode::Converted>(outcome));
    // Each of the kRingSize buffers is sized to the visible rectangle, not to the coded 1088 rows.
    ASSERT_EQ(state->images.size(), 4u);
    EXPECT_EQ(state->images[0].width, 1920u);
    EXPECT_EQ(state->images[0].height, 1080u);
    // 1920 × 1080 × 4 = 8294400 bytes: RGBA of the visible picture only.
    const std::size_t bytes = std::size_t{1920} * 1080 * 4;
    auto map =
        tavrolune::Mapping::map(state->images[0].fd.get(), bytes, tavrolune::Mapping::Access::ReadOnly);
    ASSERT_TRUE(map);
    // Compression loses detail, so the result is held to a PSNR floor rather than to equality.
    EXPECT_GT(psnr_rgb(map->data(), picture.data(), std::size_t{1920} * 1080), 30.0);
}

TEST(DecodeLayouts, BothSurfaceLayoutsConvertTheSamePicture) {
    const auto picture = scene_rgba(3, 320, 240);
    const auto units = encode_h264({picture}, 320, 240);
    struct Case {
        const char* version;
        g2d_sys::SurfaceLayout layout;
    };
    // The two versions select opposite layouts. The variable is set only around open_g2d, and
    // surface_layout still matches after it is unset, so the layout is fixed when the blitter
    // opens.
    for (const Case c : {Case{"6.4.11:1049710", g2d_sys::SurfaceLayout::Legacy},
                         Case{"6.4.11:1049711", g2d_sys::SurfaceLayout::Wide}}) {
        SCOPED_TRACE(c.version);
        ::setenv("TAVROLUNE_HOST_G2D_VERSION", c.version, 1);
        auto g2d = g2d_sys::open_g2d(std::string(image::kLogTarget));
        ::unsetenv("TAVROLUNE_HOST_G2D_VERSION");
        ASSERT_TRUE(g2d) << g2d.error().to_string();
        EXPECT_EQ(g2d->surface_layout(), c.layout);
        auto state = VideoDecoder::create();
        ASSERT_TRUE(state);
        ASSERT_TRUE(std::holds_alternative<video_decode::Converted>(
            video_decode::decode_message(*state, *g2d, units[0])));
        auto map = tavrolune::Mapping::map(state->images[0].fd.get(), std::size_t{320} * 240 * 4,
                                           tavrolune::Mapping::Access::ReadOnly);
        ASSERT_TRUE(map);
        EXPECT_GT(psnr_rgb(map->data(), picture.data(), std::size_t{320} * 240), 30.0);
    }
}

TEST_F(DecodeTest, AFailedBlitIsLoggedTwiceAndAnnouncesNothing) {
    const auto picture = scene_rgba(0, 320, 240);
    const auto units = encode_h264({picture, picture}, 320, 240);
    // Each variable makes one step of the host blitter fail and is set only around one message.
    for (const char* knob : {"TAVROLUNE_HOST_G2D_BLIT_FAIL", "TAVROLUNE_HOST_G2D_FINISH_FAIL"}) {
        SCOPED_TRACE(knob);
        // A fresh state for each variable, so its frame count and input start empty.
        std::optional<VideoDecoder> state;
        Capture capture;
        ::setenv(knob, "1", 1);
        stream_h264(video_message("h264", units[0]), state, *g2d_, 1, args_, *session_);
        ::unsetenv(knob);
        const std::string what =
            std::string(knob).find("BLIT") != std::string::npos ? "g2d_blit failed" : "g2d_finish failed";
        EXPECT_TRUE(capture.contains(Level::Error, "Color space conversion failed: " + what));
        EXPECT_TRUE(capture.contains(Level::Error, "Could not decode video message: " + what));
        ASSERT_TRUE(state);
        // A failed conversion counts no frame and announces nothing, and the rest of the input is
        // dropped.
        EXPECT_EQ(state->frame_count, 0u);
        EXPECT_TRUE(state->input.empty());
    }
}

TEST_F(DecodeTest, TheRingIsRemadeOnlyWhenTheSizeChangesAndJpegOfAnotherSizeIsSkipped) {
    auto state = VideoDecoder::create();
    ASSERT_TRUE(state);
    ASSERT_TRUE(video_decode::ensure_ring(*state, *g2d_, {64, 48}));
    ASSERT_EQ(state->images.size(), 4u);
    std::vector<int> fds;
    for (const auto& image : state->images) fds.push_back(image.fd.get());
    // The same size remakes nothing: every descriptor number stays.
    ASSERT_TRUE(video_decode::ensure_ring(*state, *g2d_, {64, 48}));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(state->images[i].fd.get(), fds[i]);
    ASSERT_TRUE(video_decode::ensure_ring(*state, *g2d_, {32, 16}));
    ASSERT_EQ(state->images.size(), 4u);
    ASSERT_EQ(state->buffers.size(), 4u);
    for (const auto& image : state->images) {
        EXPECT_EQ(image.width, 32u);
        EXPECT_EQ(image.height, 16u);
    }
    // The old ring was freed before the new one was made: its descriptor numbers are reused.
    EXPECT_EQ(state->images[0].fd.get(), fds[0]);

    state_.emplace(std::move(*state));
    Capture capture;
    image::stream_jpeg(jpeg_message("jpeg", encode_jpeg(scene_rgba(0, 64, 48), 64, 48)), state_, *g2d_, 1,
                       args_, *session_);
    // The JPEG path does not remake a ring of another size; it skips the picture with a warning
    // that names both sizes.
    EXPECT_TRUE(capture.contains(Level::Warn, "Skipping JPEG of 64x48: the DMA buffers are 32x16"));
    EXPECT_EQ(state_->frame_count, 0u);
    image::stream_jpeg(jpeg_message("jpeg", encode_jpeg(scene_rgba(0, 32, 16), 32, 16)), state_, *g2d_, 1,
                       args_, *session_);
    // A JPEG of the ring's size is converted and counted.
    EXPECT_EQ(state_->frame_count, 1u);
}

TEST_F(DecodeTest, FailedAllocationsAreReportedAndRetried) {
    ::setenv("TAVROLUNE_HOST_G2D_ALLOC_FAIL", "1", 1);
    Capture capture;
    image::stream_jpeg(jpeg_message("jpeg", encode_jpeg(scene_rgba(0, 32, 16), 32, 16)), state_, *g2d_, 1,
                       args_, *session_);
    ::unsetenv("TAVROLUNE_HOST_G2D_ALLOC_FAIL");
    EXPECT_TRUE(capture.contains(Level::Error, "Could not allocate image on g2d: g2d_alloc failed"));
    EXPECT_TRUE(capture.contains(Level::Error, "Could not decode video message: g2d_alloc failed"));
    ASSERT_TRUE(state_);
    // No buffer survives when every allocation failed; the next message, once allocation works,
    // makes all four.
    EXPECT_TRUE(state_->images.empty());
    image::stream_jpeg(jpeg_message("jpeg", encode_jpeg(scene_rgba(0, 32, 16), 32, 16)), state_, *g2d_, 1,
                       args_, *session_);
    EXPECT_EQ(state_->images.size(), 4u);
    EXPECT_EQ(state_->frame_count, 1u);

    // A ring whose every allocation failed holds no buffer: a picture of another size makes it.
    std::optional<VideoDecoder> failed = VideoDecoder::create().value();
    ::setenv("TAVROLUNE_HOST_G2D_ALLOC_FAIL", "1", 1);
    EXPECT_FALSE(video_decode::ensure_ring(*failed, *g2d_, {64, 48}));
    ::unsetenv("TAVROLUNE_HOST_G2D_ALLOC_FAIL");
    image::stream_jpeg(jpeg_message("jpeg", encode_jpeg(scene_rgba(0, 32, 16), 32, 16)), failed, *g2d_, 1,
                       args_, *session_);
    // A ring without buffers does not cause a skip against the 64x48 asked for earlier: the
    // buffers are made at the JPEG's own 32x16.
    EXPECT_FALSE(capture.contains(Level::Warn, "Skipping JPEG"));
    ASSERT_EQ(failed->images.size(), 4u);
    EXPECT_EQ(failed->images[0].width, 32u);
    EXPECT_EQ(failed->frame_count, 1u);
}

}  // namespace
}  // namespace tavrolune_replay

// The PC build of the video library: the synthetic scene and camera, the H.264 encoder checked by
// our decoder and by a public one (ffmpeg), and the decoder's calls as the replay makes them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "host/moxtrellian/annexb.hpp"
#include "host/moxtrellian/synthetic_scene.hpp"
#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "testing/src/testing.hpp"

extern char** environ;

namespace {

using moxtrellian_host::scene_boxes;
using moxtrellian_host::scene_colour;
using moxtrellian_host::SceneBox;
using moxtrellian_host::Yuv;
using namespace moxtrellian_sys;
using tavrolune::Mapping;
using tavrolune::platform::fourcc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Synthetic scene ----------------------------------------------------------------------------

TEST(SyntheticScene, BoxColoursAreBt601LimitedRange) {
    // Y = 16 + (65.481 R + 128.553 G + 24.966 B) / 255, Cb and Cr likewise, rounded.
    struct Case {
        int cls;
        Yuv expected;
    };
    const Case cases[] = {{0, {97, 101, 207}}, {1, {133, 90, 68}}, {2, {78, 201, 108}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        const Yuv got = scene_colour(c.cls);
        EXPECT_EQ(got.y, c.expected.y);
        EXPECT_EQ(got.u, c.expected.u);
        EXPECT_EQ(got.v, c.expected.v);
    }
}

TEST(SyntheticScene, BoxesHaveTheirSizeStayInsideAndBounce) {
    struct Case {
        std::uint32_t width, height;
        int box_w, box_h;
    };
    const Case cases[] = {
        {640, 480, 128, 120}, {1920, 1080, 384, 270}, {1282, 722, 256, 180}, {3840, 2160, 768, 540}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::set<int> x_directions[3];
        SceneBox previous[3]{};
        for (std::uint64_t n = 1'000'000; n < 1'000'000 + 4 * c.width; ++n) {
            const auto boxes = scene_boxes(n, c.width, c.height);
            for (int i = 0; i < 3; ++i) {
                const SceneBox& b = boxes[static_cast<std::size_t>(i)];
                ASSERT_EQ(b.cls, i);
                ASSERT_EQ(b.w, c.box_w);
                ASSERT_EQ(b.h, c.box_h);
                ASSERT_EQ(b.x % 2, 0);
                ASSERT_GE(b.x, 0);
                ASSERT_GE(b.y, 0);
                ASSERT_LE(b.x + b.w, static_cast<int>(c.width));
                ASSERT_LE(b.y + b.h, static_cast<int>(c.height));
                if (n > 1'000'000) {
                    // A few pixels per frame at 640 × 480, scaled with the size.
                    const int step = std::abs(b.x - previous[i].x);
                    ASSERT_LE(step, 6 * static_cast<int>(c.width) / 640 + 2);
                    if (b.x != previous[i].x) x_directions[i].insert(b.x > previous[i].x ? 1 : -1);
                }
                previous[i] = b;
            }
        }
        for (const auto& directions : x_directions) EXPECT_EQ(directions.size(), 2U);  // it came back
    }
}

TEST(SyntheticScene, RenderShowsTheBoxesOnTheGreyBackground) {
    constexpr std::uint32_t kW = 640;
    constexpr std::uint32_t kH = 480;
    std::vector<std::uint8_t> picture(kW * kH * 2);
    for (const std::uint64_t n : {0ULL, 17ULL, 123456789ULL}) {
        SCOPED_TRACE(n);
        moxtrellian_host::render_scene_yuyv(n, kW, kH, false, false, picture);
        const auto boxes = scene_boxes(n, kW, kH);
        const auto covered_by = [&](std::uint32_t x, std::uint32_t y) {
            int top = -1;  // later boxes are drawn over earlier ones
            for (const SceneBox& b : boxes)
                if (static_cast<int>(x) >= b.x && static_cast<int>(x) < b.x + b.w &&
                    static_cast<int>(y) >= b.y && static_cast<int>(y) < b.y + b.h)
                    top = b.cls;
            return top;
        };
        for (std::uint32_t y = 0; y < kH; y += 7) {
            for (std::uint32_t x = 0; x < kW; x += 2) {
                const std::uint8_t* pair = picture.data() + (y * kW + x) * 2;
                const int cls = covered_by(x, y);
                if (cls < 0) {
                    ASSERT_EQ(pair[0], moxtrellian_host::scene_background_luma(x, y));
                    ASSERT_GE(pair[0], 90);
                    ASSERT_LE(pair[0], 160);
                    ASSERT_EQ(pair[1], 128);
                    ASSERT_EQ(pair[3], 128);
                } else {
                    const Yuv c = scene_colour(cls);
                    ASSERT_EQ(pair[0], c.y) << x << "," << y;
                    ASSERT_EQ(pair[1], c.u);
                    ASSERT_EQ(pair[3], c.v);
                }
            }
        }
    }
}

TEST(SyntheticScene, MirroredRenderIsTheDrawnPictureFlipped) {
    constexpr std::uint32_t kW = 320;
    constexpr std::uint32_t kH = 240;
    std::vector<std::uint8_t> plain(kW * kH * 2);
    std::vector<std::uint8_t> flipped(kW * kH * 2);
    moxtrellian_host::render_scene_yuyv(42, kW, kH, false, false, plain);
    for (const auto& [h, v] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        SCOPED_TRACE(std::to_string(h) + std::to_string(v));
        moxtrellian_host::render_scene_yuyv(42, kW, kH, h, v, flipped);
        for (std::uint32_t y = 0; y < kH; ++y) {
            for (std::uint32_t x = 0; x < kW; ++x) {
                const std::uint32_t sx = h ? kW - 1 - x : x;
                const std::uint32_t sy = v ? kH - 1 - y : y;
                const std::uint8_t* got = flipped.data() + (y * kW + x) * 2;
                const std::uint8_t* want = plain.data() + (sy * kW + sx) * 2;
                ASSERT_EQ(got[0], want[0]) << x << "," << y;  // luma of the pixel
                // Chroma belongs to the pixel pair: the pair of the mirrored pixel.
                const std::uint8_t* got_pair = flipped.data() + (y * kW + (x & ~1U)) * 2;
                const std::uint8_t* want_pair = plain.data() + (sy * kW + (sx & ~1U)) * 2;
                ASSERT_EQ(got_pair[1], want_pair[1]);
                ASSERT_EQ(got_pair[3], want_pair[3]);
            }
        }
    }
}

TEST(SyntheticScene, RedrawingOnlyTheBoxesGivesTheWholePicture) {
    // How the camera refills a buffer that showed an earlier frame (boxes overlap and cross the
    // old places over these frames).
    constexpr std::uint32_t kW = 320;
    constexpr std::uint32_t kH = 240;
    moxtrellian_host::SceneRenderer renderer(kW, kH);
    std::vector<std::uint8_t> updated(kW * kH * 2);
    std::vector<std::uint8_t> whole(kW * kH * 2);
    for (const bool flip : {false, true}) {
        renderer.render(0, flip, flip, updated);
        for (std::uint64_t n = 4; n < 400; n += 4) {
            SCOPED_TRACE(n);
            renderer.render_over(n, flip, flip, updated, renderer.placed_boxes(n - 4, flip, flip));
            renderer.render(n, flip, flip, whole);
            ASSERT_EQ(updated, whole);
        }
    }
}

TEST(SyntheticScene, FrameTimesAreThirtyPerSecondAndInvertible) {
    struct Case {
        std::uint64_t frame;
        std::int64_t time;
    };
    const Case cases[] = {{0, 0},           {1, 33'333'334},     {2, 66'666'667},
                          {3, 100'000'000}, {30, 1'000'000'000}, {31, 1'033'333'334}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(moxtrellian_host::scene_frame_time(c.frame), c.time);
        EXPECT_EQ(moxtrellian_host::scene_frame_at(c.time), c.frame);
        if (c.frame > 0) {
            EXPECT_EQ(moxtrellian_host::scene_frame_at(c.time - 1), c.frame - 1);
        }
    }
}

// ---- Synthetic camera ---------------------------------------------------------------------------

TEST(SyntheticCamera, DeliversTheSceneInFourBuffersInTurnAtThirtyFramesPerSecond) {
    constexpr std::uint32_t kW = 320;
    constexpr std::uint32_t kH = 240;
    auto camera = open_camera("synthetic:boxes", kW, kH, Mirror::None);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(start_capturing(*camera));
    std::vector<int> fds;
    std::vector<std::uint64_t> frames;
    std::vector<std::uint8_t> expected(kW * kH * 2);
    for (int i = 0; i < 6; ++i) {
        auto buffer = read_buffer(*camera);
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        EXPECT_TRUE(tavrolune::platform::is_dma_buffer(buffer->fd()));
        EXPECT_EQ(buffer->length(), kW * kH * 2);
        const CaptureTime t = buffer->timestamp();
        const std::int64_t nanos = t.seconds * 1'000'000'000 + t.nanoseconds;
        const std::uint64_t frame = moxtrellian_host::scene_frame_at(nanos);
        // Paced by the clock: never handed out before its time.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        EXPECT_GE(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec, nanos);
        EXPECT_EQ(moxtrellian_host::scene_frame_time(frame), nanos);  // stamped with its frame's time
        moxtrellian_host::render_scene_yuyv(frame, kW, kH, false, false, expected);
        auto mapped = Mapping::map(buffer->fd(), buffer->length(), Mapping::Access::ReadOnly);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(std::memcmp(mapped->data(), expected.data(), expected.size()), 0);
        fds.push_back(buffer->fd());
        frames.push_back(frame);
    }
    // Each a later frame (a slow reader misses some); the buffers taken in turn.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i], frames[i - 1]);
    EXPECT_EQ(std::set<int>(fds.begin(), fds.end()).size(), 4U);
    EXPECT_EQ(fds[4], fds[0]);
    EXPECT_EQ(fds[5], fds[1]);
}

TEST(SyntheticCamera, ReadingAFifthBufferWhileHoldingFourFailsInsteadOfWaitingForever) {
    auto camera = open_camera("synthetic:boxes", 128, 96, Mirror::None);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(start_capturing(*camera));
    std::vector<CameraBuffer> held;
    for (int i = 0; i < 4; ++i) {
        auto buffer = read_buffer(*camera);
        ASSERT_TRUE(buffer);
        held.push_back(std::move(*buffer));
    }
    auto fifth = read_buffer(*camera);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error().os_error, EBUSY);
    held.pop_back();  // one given back: capture goes on
    EXPECT_TRUE(read_buffer(*camera));
}

TEST(Camera, PathsThatAreNotCapturableFailAsOnTheBoard) {
    struct Case {
        const char* path;
        int err;
    };
    const Case cases[] = {
        {"/dev/tavrolune-no-such-camera", ENOENT},  // a V4L2 device that is not there
        {"/dev/null", ENOTTY},                      // not a V4L2 device at all
        {"synthetic:boxes:10x10", EINVAL},          // a sensor size below the smallest picture
        {"synthetic:boxes:640x", EINVAL},
        {"synthetic:nope", ENOENT},  // a scene the synthetic camera does not draw
        {"synthetic:nope:640x480", ENOENT},
        {"synthetic:", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto camera = open_camera(c.path, 640, 480, Mirror::None);
        ASSERT_FALSE(camera);
        EXPECT_EQ(camera.error().os_error, c.err);
        EXPECT_EQ(camera.error().to_string(), tavrolune::errno_text(c.err));
    }
}

// ---- H.264 --------------------------------------------------------------------------------------

// A memfd picture that the encoder reads, redrawn for every frame as the pipelines do.
class Source {
public:
    Source(std::uint32_t width, std::uint32_t height, std::uint32_t code)
        : width_(width), height_(height), fourcc_(code), yuyv_(std::size_t{width} * height * 2) {
        const auto bytes = tavrolune::platform::frame_bytes(code, width, height);
        auto fd = tavrolune::platform::alloc_dma_buffer(bytes);
        TAVROLUNE_ASSERT(fd.has_value(), "allocate source");
        fd_ = std::move(*fd);
        auto map = Mapping::map(fd_.get(), bytes, Mapping::Access::ReadWrite);
        TAVROLUNE_ASSERT(map.has_value(), "map source");
        map_ = std::move(*map);
    }

    // The scene's frame, or with a noise amplitude random values of 128 ± it, which fill any bitrate.
    void draw(std::uint64_t frame, int noise = 0) {
        if (noise > 0) {
            std::uint64_t state = frame * 0x9E3779B97F4A7C15ULL + 1;
            for (auto& byte : yuyv_) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                byte = static_cast<std::uint8_t>(128 - noise +
                                                 static_cast<int>(state % std::uint64_t(2 * noise + 1)));
            }
        } else {
            moxtrellian_host::render_scene_yuyv(frame, width_, height_, false, false, yuyv_);
        }
        const int w = static_cast<int>(width_);
        const int h = static_cast<int>(height_);
        if (fourcc_ == fourcc("YUYV")) {
            std::memcpy(map_.data(), yuyv_.data(), yuyv_.size());
        } else {
            // Bytes R, G, B, A: libyuv's "ABGR".
            std::vector<std::uint8_t> argb(map_.size());
            libyuv::YUY2ToARGB(yuyv_.data(), w * 2, argb.data(), w * 4, w, h);
            libyuv::ARGBToABGR(argb.data(), w * 4, map_.data(), w * 4, w, h);
        }
    }

    // The luma of the drawn picture, one byte per pixel.
    std::vector<std::uint8_t> luma() const {
        std::vector<std::uint8_t> y(std::size_t{width_} * height_);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = yuyv_[i * 2];
        return y;
    }
    const std::vector<std::uint8_t>& yuyv() const { return yuyv_; }

    DmaImage image() const { return {fd_.get(), width_, height_, fourcc_}; }

private:
    std::uint32_t width_, height_, fourcc_;
    std::vector<std::uint8_t> yuyv_;
    tavrolune::UniqueFd fd_;
    Mapping map_;
};

double psnr(const std::uint8_t* a, int stride_a, const std::uint8_t* b, int stride_b, int width, int height) {
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double d = double(a[y * stride_a + x]) - double(b[y * stride_b + x]);
            sum += d * d;
        }
    const double mse = sum / (double(width) * height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Stream {
    std::vector<std::vector<std::uint8_t>> pictures;  // one access unit each
    std::vector<bool> key_frames;
    std::vector<std::vector<std::uint8_t>> source_luma;

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> all;
        for (const auto& p : pictures) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

Stream encode_scene(Source& source, std::uint32_t frame_rate, std::uint32_t out_w, std::uint32_t out_h,
                    Rect crop, int count, H264Bitrate bitrate = H264Bitrate::Auto, int noise = 0) {
    Stream stream;
    auto encoder = create_encoder(bitrate, frame_rate, out_w, out_h);
    TAVROLUNE_ASSERT(encoder.has_value(), "create encoder");
    for (int i = 0; i < count; ++i) {
        source.draw(5000 + static_cast<std::uint64_t>(i), noise);
        auto frame = new_frame(source.image());
        TAVROLUNE_ASSERT(frame.has_value(), "new frame");
        stream.key_frames.push_back(encode(*encoder, *frame, encoder->output(), crop));
        auto bytes = encoder->output().encoded_bytes();
        TAVROLUNE_ASSERT(bytes.has_value(), "encoded bytes");
        stream.pictures.emplace_back(bytes->begin(), bytes->end());
        stream.source_luma.push_back(source.luma());
    }
    return stream;
}

std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
    std::vector<int> types;
    for (const auto& nal : moxtrellian_host::nal_units(au)) types.push_back(nal.type);
    return types;
}

// Runs a program with its standard output into a file; its exit status, or -1 if it could not run.
int run(const std::vector<std::string>& args, const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool have_ffmpeg() {
    tavrolune_testing::TempDir dir;
    return run({"ffprobe", "-version"}, dir / "out") == 0 && run({"ffmpeg", "-version"}, dir / "out") == 0;
}

struct StreamCase {
    const char* name;
    std::uint32_t width, height, fourcc;
    int frames;
    std::int32_t padded_height;  // whole macroblocks
};

class EncodeDecode : public ::testing::TestWithParam<StreamCase> {};

// The encoded scene is H.264 that a public decoder reads, and our decoder gives the very same
// pictures (decoding is exact), padded to whole macroblocks, close to the source.
TEST_P(EncodeDecode, EncodedSceneDecodesWithOurDecoderAndWithFfmpeg) {
    const StreamCase& c = GetParam();
    const int w = static_cast<int>(c.width);
    const int h = static_cast<int>(c.height);
    Source source(c.width, c.height, c.fourcc);
    const Stream stream = encode_scene(source, 30, c.width, c.height, {0, 0, w, h}, c.frames);

    // Key frames are IDR pictures led by their parameter sets, one a second of pictures.
    ASSERT_TRUE(stream.key_frames[0]);
    EXPECT_THAT(nal_types(stream.pictures[0]), ElementsAre(7, 8, 5));
    for (std::size_t i = 0; i < stream.pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stream.key_frames[i], i % 30 == 0);
        EXPECT_EQ(moxtrellian_host::access_unit_length(stream.pictures[i]), stream.pictures[i].size());
        const auto types = nal_types(stream.pictures[i]);
        EXPECT_EQ(std::count(types.begin(), types.end(), 5) > 0, stream.key_frames[i]);
    }

    // Our decoder, fed one access unit per call as the replay does.
    auto decoder = Decoder::create();
    ASSERT_TRUE(decoder);
    std::vector<std::vector<std::uint8_t>> ours;
    const std::int32_t padded_w = (w + 15) & ~15;
    for (std::size_t i = 0; i < stream.pictures.size(); ++i) {
        SCOPED_TRACE(i);
        DecodeStep step = decoder->decode(stream.pictures[i]);
        EXPECT_FALSE(step.error());
        EXPECT_EQ(step.size_known(), i == 0);  // reported once, with the first picture
        EXPECT_EQ(step.used, stream.pictures[i].size());
        ASSERT_TRUE(step.frame.has_value());
        const Frame& frame = *step.frame;
        EXPECT_EQ(frame.fourcc(), fourcc("NV12"));
        EXPECT_EQ(frame.width(), padded_w);
        EXPECT_EQ(frame.height(), c.padded_height);
        EXPECT_EQ(frame.paddr(), -1);
        EXPECT_EQ(decoder->crop(), (Rect{0, 0, w, h}));
        auto fd = frame.handle();
        ASSERT_TRUE(fd) << fd.error().to_string();
        EXPECT_TRUE(tavrolune::platform::is_dma_buffer(fd->get()));
        const std::size_t nv12 = std::size_t(padded_w) * std::size_t(c.padded_height) * 3 / 2;
        auto map = Mapping::map(fd->get(), nv12, Mapping::Access::ReadOnly);
        ASSERT_TRUE(map) << map.error().to_string();
        // The picture in I420 for comparing with ffmpeg's output.
        std::vector<std::uint8_t> i420(std::size_t(w) * std::size_t(h) * 3 / 2);
        libyuv::NV12ToI420(
            map->data(), padded_w, map->data() + std::size_t(padded_w) * std::size_t(c.padded_height),
            padded_w, i420.data(), w, i420.data() + w * h, w / 2, i420.data() + w * h * 5 / 4, w / 2, w, h);
        EXPECT_GT(psnr(i420.data(), w, stream.source_luma[i].data(), w, w, h), 30.0);
        ours.push_back(std::move(i420));
    }

    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    tavrolune_testing::TempDir dir;
    const auto file = dir.write("scene.h264", [&] {
        const auto all = stream.bytes();
        return std::string(all.begin(), all.end());
    }());
    ASSERT_EQ(run({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                   "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                   "default=noprint_wrappers=1", file.string()},
                  dir / "probe.txt"),
              0);
    const std::string probe = tavrolune_testing::read_file(dir / "probe.txt");
    EXPECT_THAT(probe, HasSubstr("codec_name=h264\n"));
    EXPECT_THAT(probe, HasSubstr("width=" + std::to_string(w) + "\n"));
    EXPECT_THAT(probe, HasSubstr("height=" + std::to_string(h) + "\n"));
    EXPECT_THAT(probe, HasSubstr("nb_read_frames=" + std::to_string(c.frames) + "\n"));

    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "h264", "-i", file.string(), "-fps_mode", "passthrough",
                   "-f", "rawvideo", "-pix_fmt", "yuv420p", (dir / "scene.yuv").string()},
                  dir / "ffmpeg.txt"),
              0);
    const std::string raw = tavrolune_testing::read_file(dir / "scene.yuv");
    const std::size_t picture = std::size_t(w) * std::size_t(h) * 3 / 2;
    ASSERT_EQ(raw.size(), picture * std::size_t(c.frames));
    for (std::size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        const auto* theirs = reinterpret_cast<const std::uint8_t*>(raw.data()) + i * picture;
        EXPECT_EQ(std::memcmp(theirs, ours[i].data(), picture), 0);
        EXPECT_GT(psnr(theirs, w, stream.source_luma[i].data(), w, w, h), 30.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, EncodeDecode,
                         ::testing::Values(StreamCase{"Yuyv640x480", 640, 480, fourcc("YUYV"), 32, 480},
                                           StreamCase{"Rgba640x360", 640, 360, fourcc("RGBA"), 4, 368},
                                           StreamCase{"Yuyv1920x1080", 1920, 1080, fourcc("YUYV"), 3, 1088}),
                         [](const ::testing::TestParamInfo<StreamCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(Encoder, CropRectangleIsScaledToTheOutputSize) {
    // A tile of a 1280 × 720 camera: the bottom-right quarter, encoded at twice its size.
    Source source(1280, 720, fourcc("YUYV"));
    const Rect quarter{640, 360, 640, 360};
    const Stream stream = encode_scene(source, 15, 1280, 720, quarter, 1);
    auto decoder = Decoder::create();
    ASSERT_TRUE(decoder);
    DecodeStep step = decoder->decode(stream.pictures[0]);
    ASSERT_TRUE(step.frame.has_value());
    EXPECT_EQ(decoder->crop(), (Rect{0, 0, 1280, 720}));
    auto fd = step.frame->handle();
    ASSERT_TRUE(fd);
    auto map = Mapping::map(fd->get(), 1280 * 720, Mapping::Access::ReadOnly);
    ASSERT_TRUE(map);

    // The quarter of the source luma, doubled by pixel repetition, is what the picture shows;
    // the other quarters are not.
    const auto& luma = stream.source_luma[0];
    const auto doubled = [&](int x0, int y0) {
        std::vector<std::uint8_t> out(1280 * 720);
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 1280; ++x)
                out[std::size_t(y) * 1280 + std::size_t(x)] =
                    luma[std::size_t(y0 + y / 2) * 1280 + std::size_t(x0 + x / 2)];
        return out;
    };
    const double right = psnr(map->data(), 1280, doubled(640, 360).data(), 1280, 1280, 720);
    const double wrong = psnr(map->data(), 1280, doubled(0, 0).data(), 1280, 1280, 720);
    EXPECT_GT(right, 28.0);
    EXPECT_LT(wrong, right - 6.0);
}

TEST(Encoder, BitrateSettingsSelectTheirTargetBitrate) {
    // Noise takes every bit it is given, so a second of it shows the target. (The scene itself
    // needs about 2.5 Mbit/s at 1920 × 1080 and stays below every target.)
    Source source(960, 540, fourcc("YUYV"));
    struct Case {
        H264Bitrate setting;
        double mbps;
    };
    for (const Case& c :
         {Case{H264Bitrate::Mbps5, 5}, Case{H264Bitrate::Mbps25, 25}, Case{H264Bitrate::Mbps50, 50}}) {
        SCOPED_TRACE(c.mbps);
        const auto bytes =
            encode_scene(source, 30, 960, 540, {0, 0, 960, 540}, 30, c.setting, 20).bytes().size();
        const double mbps = double(bytes) * 8 / 1e6;  // 30 pictures at 30 per second
        EXPECT_GT(mbps, c.mbps * 0.6);
        EXPECT_LT(mbps, c.mbps * 1.5);
    }
}

TEST(Encoder, EveryPictureIsEncodedEvenWhenTheTargetOverwhelmsTheEncoder) {
    // Full-range noise at 100 Mbit/s outgrows the codec's buffers at this size; the encoder
    // starts afresh with a key frame instead of failing from then on.
    Source source(640, 480, fourcc("YUYV"));
    const Stream stream = encode_scene(source, 30, 640, 480, {0, 0, 640, 480}, 6, H264Bitrate::Mbps100, 127);
    for (const auto& picture : stream.pictures) EXPECT_FALSE(picture.empty());
}

TEST(Encoder, OutputSizesItCannotEncodeAreRefused) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
    };
    const Case cases[] = {{"odd width", 641, 480}, {"too small", 8, 8}, {"too large", 8192, 4320}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = create_encoder(H264Bitrate::Auto, 30, c.width, c.height);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().to_string(), "invalid null string provided");
    }
}

// ---- Decoder as the replay calls it -------------------------------------------------------------

class DecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Source source(320, 240, fourcc("YUYV"));
        stream_ = new Stream(encode_scene(source, 30, 320, 240, {0, 0, 320, 240}, 3));
    }
    static void TearDownTestSuite() { delete stream_; }
    static const std::vector<std::uint8_t>& picture(int i) { return stream_->pictures[std::size_t(i)]; }
    static Stream* stream_;
};
Stream* DecoderTest::stream_ = nullptr;

TEST_F(DecoderTest, PicturesBeforeTheFirstKeyFrameAreSkippedQuietly) {
    auto decoder = Decoder::create();
    ASSERT_TRUE(decoder);
    // A recording that starts between key frames.
    DecodeStep step = decoder->decode(picture(1));
    EXPECT_EQ(step.flags, 0U);
    EXPECT_EQ(step.used, picture(1).size());
    EXPECT_FALSE(step.frame.has_value());
    step = decoder->decode(picture(0));
    EXPECT_TRUE(step.size_known());
    EXPECT_TRUE(step.frame.has_value());
}

TEST_F(DecoderTest, InputOfSeveralPicturesIsDecodedOnePictureAPerCall) {
    auto decoder = Decoder::create();
    ASSERT_TRUE(decoder);
    std::vector<std::uint8_t> input = picture(0);
    input.insert(input.end(), picture(1).begin(), picture(1).end());
    DecodeStep first = decoder->decode(input);
    EXPECT_EQ(first.used, picture(0).size());
    EXPECT_TRUE(first.frame.has_value());
    DecodeStep second = decoder->decode(std::span(input).subspan(first.used));
    EXPECT_EQ(second.used, picture(1).size());
    EXPECT_EQ(second.flags, 0U);
    EXPECT_TRUE(second.frame.has_value());
}

TEST_F(DecoderTest, InputThatIsNotH264IsADecodingErrorAndEmptyInputIsNothing) {
    auto decoder = Decoder::create();
    ASSERT_TRUE(decoder);
    const std::vector<std::uint8_t> garbage(100, 0x55);
    DecodeStep step = decoder->decode(garbage);
    EXPECT_TRUE(step.error());
    EXPECT_LE(step.used, garbage.size());
    EXPECT_FALSE(step.frame.has_value());

    step = decoder->decode({});
    EXPECT_EQ(step.flags, 0U);
    EXPECT_EQ(step.used, 0U);
    EXPECT_FALSE(step.frame.has_value());

    // After an error the decoder still decodes the stream.
    step = decoder->decode(picture(0));
    EXPECT_FALSE(step.error());
    EXPECT_TRUE(step.frame.has_value());
}

TEST_F(DecoderTest, DecodedPicturesOutliveTheDecoderAndTheirBuffersAreReused) {
    std::optional<Frame> kept;
    {
        auto decoder = Decoder::create();
        ASSERT_TRUE(decoder);
        DecodeStep a = decoder->decode(picture(0));
        ASSERT_TRUE(a.frame.has_value());
        auto fd_a = a.frame->handle();
        ASSERT_TRUE(fd_a);
        struct stat st_a {};
        ASSERT_EQ(::fstat(fd_a->get(), &st_a), 0);
        a.frame.reset();  // given back: the next picture reuses its buffer
        DecodeStep b = decoder->decode(picture(1));
        ASSERT_TRUE(b.frame.has_value());
        auto fd_b = b.frame->handle();
        ASSERT_TRUE(fd_b);
        struct stat st_b {};
        ASSERT_EQ(::fstat(fd_b->get(), &st_b), 0);
        EXPECT_EQ(st_a.st_ino, st_b.st_ino);
        kept = std::move(b.frame);
    }
    auto fd = kept->handle();
    ASSERT_TRUE(fd);
    auto map = Mapping::map(fd->get(), 320 * 240 * 3 / 2, Mapping::Access::ReadOnly);
    EXPECT_TRUE(map);
}

// ---- Annex B ------------------------------------------------------------------------------------

TEST(AnnexB, AccessUnitEndsWhereTheNextPictureBegins) {
    using Bytes = std::vector<std::uint8_t>;
    // NAL headers: 0x67 SPS, 0x68 PPS, 0x65 IDR slice, 0x41 non-IDR slice, 0x09 delimiter.
    // A slice's next byte starts with bit 1 when it is the picture's first slice (first_mb 0).
    const Bytes sps{0, 0, 0, 1, 0x67, 0x42, 0xC0};
    const Bytes pps{0, 0, 1, 0x68, 0xCE};
    const Bytes idr{0, 0, 1, 0x65, 0x88, 0x84};
    const Bytes idr_second_slice{0, 0, 1, 0x65, 0x40, 0x11};  // first_mb > 0: same picture
    const Bytes p{0, 0, 0, 1, 0x41, 0x9A, 0x02};
    const Bytes aud{0, 0, 0, 1, 0x09, 0xF0};
    const auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes data;
        std::size_t expected;
    };
    const Case cases[] = {
        {"key frame then picture", cat({sps, pps, idr, p}), sps.size() + pps.size() + idr.size()},
        {"two slices of one picture", cat({idr, idr_second_slice, p}), idr.size() + idr_second_slice.size()},
        {"delimiter starts the next picture", cat({p, aud, p}), p.size()},
        {"parameter sets start the next picture", cat({p, sps, pps, idr}), p.size()},
        {"one picture", cat({sps, pps, idr}), sps.size() + pps.size() + idr.size()},
        {"leading bytes count with the first", cat({Bytes{7, 7}, p, p}), 2 + p.size()},
        {"no start code", Bytes{1, 2, 3, 4}, 4},
        {"empty unit between start codes", cat({Bytes{0, 0, 1}, p, p}), 3 + p.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(moxtrellian_host::access_unit_length(c.data), c.expected);
    }
    EXPECT_TRUE(moxtrellian_host::nal_units(Bytes{1, 2, 3, 4}).empty());
    EXPECT_TRUE(moxtrellian_host::nal_units(Bytes{0, 0, 1, 0, 0, 1}).empty());
    EXPECT_THAT(nal_types(cat({sps, pps, idr, p})), ElementsAre(7, 8, 5, 1));
}

}  // namespace

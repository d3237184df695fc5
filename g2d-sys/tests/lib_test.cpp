#include "g2d-sys/src/lib.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "g2d-sys/tests/test_support.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace g2d_sys {
namespace {

using g2d_sys_test::kImageTarget;
using g2d_sys_test::make_image;
using g2d_sys_test::open_descriptors;
using g2d_sys_test::ScopedEnv;
using tavrolune::ErrorKind;
using tavrolune::platform::fourcc;
using ::testing::HasSubstr;

// The numbers start 11 bytes into the stored text.
std::string stored(std::string_view numbers) { return "# host-g2d " + std::string(numbers); }

bool library_loaded(const char* name) {
    void* handle = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// ---- version text ----

struct VersionCase {
    std::string_view name;
    std::string text;  // as stored, prefix included
    G2DVersion expected;
};

TEST(G2DVersion, ParsesNumbersAfterTheElevenBytePrefix) {
    const VersionCase cases[] = {
        {"full", stored("6.4.11:1049711"), {6, 4, 11, 1049711}},
        {"two numbers", stored("6.4"), {6, 4, 0, 0}},
        {"empty", stored(""), {0, 0, 0, 0}},
        {"not a number", stored("6.x.11:12"), {6, 0, 11, 12}},
        {"extra pieces", stored("6.4.11.5:7:9"), {6, 4, 11, 7}},
        {"signs", stored("-1.+2.3:4"), {-1, 2, 3, 4}},
        {"too large", stored("99999999999999999999.1.2:3"), {0, 1, 2, 3}},
        {"64-bit ends",
         stored("9223372036854775807.-9223372036854775808.9223372036854775808:0"),
         {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0, 0}},
        {"sign only and two signs", stored("+.-.+-5:-"), {0, 0, 0, 0}},
        {"blank inside", stored("6.4.11 :1049711"), {6, 4, 0, 1049711}},
        // An invalid byte becomes U+FFFD, three bytes, so only six more prefix bytes follow it.
        {"invalid byte in prefix",
         "ab\xff"
         "123456"
         "7.8.9:10",
         {7, 8, 9, 10}},
        {"trailing text", stored("6.4.11:1049711:release"), {6, 4, 11, 1049711}},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto version = parse_g2d_version(c.text);
        ASSERT_TRUE(version) << version.error().to_string();
        EXPECT_EQ(*version, c.expected);
    }
}

TEST(G2DVersion, TextTooShortOrCutInsideACharacterIsAnError) {
    const std::string cases[] = {
        "", "a",
        "# host-g2",  // 9 bytes: 7 after the two skipped
        "ab12345678\xc3\xa9"
        "1.2",  // the tenth byte after the skip is inside "é"
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        auto version = parse_g2d_version(text);
        ASSERT_FALSE(version);
        EXPECT_EQ(version.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_THAT(version.error().to_string(), HasSubstr("G2D version text"));
    }
    // Exactly the prefix: every number is missing.
    EXPECT_EQ(parse_g2d_version("# host-g2d ").value(), (G2DVersion{0, 0, 0, 0}));
}

TEST(G2DVersion, TextFormAndOrder) {
    EXPECT_EQ(format_g2d_version({6, 4, 11, 1049711}), "6.4.11:1049711");
    EXPECT_EQ(format_g2d_version({-1, 2, 3, -4}), "-1.2.3:-4");
    EXPECT_LT((G2DVersion{6, 4, 11, 1049710}), (G2DVersion{6, 4, 11, 1049711}));
    EXPECT_LT((G2DVersion{5, 99, 99, 0}), (G2DVersion{6, 0, 0, 0}));
    EXPECT_LT((G2DVersion{-1, 9, 9, 9}), (G2DVersion{0, 0, 0, 0}));
}

TEST(SurfaceLayout, WideFromVersion6_4_11Build1049711) {
    struct Case {
        G2DVersion version;
        SurfaceLayout expected;
    };
    const Case cases[] = {
        {{6, 4, 11, 1049710}, SurfaceLayout::Legacy},  {{6, 4, 11, 1049711}, SurfaceLayout::Wide},
        {{6, 4, 12, 0}, SurfaceLayout::Wide},          {{6, 5, 0, 0}, SurfaceLayout::Wide},
        {{7, 0, 0, 0}, SurfaceLayout::Wide},           {{6, 3, 99, 99999999}, SurfaceLayout::Legacy},
        {{5, 99, 99, 0}, SurfaceLayout::Legacy},       {{0, 0, 0, 0}, SurfaceLayout::Legacy},
        {{6, 4, 10, 99999999}, SurfaceLayout::Legacy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format_g2d_version(c.version));
        EXPECT_EQ(surface_layout(c.version), c.expected);
    }
}

TEST(G2D, VersionAndLayoutComeFromTheLibrary) {
    struct Case {
        std::string numbers;
        G2DVersion version;
        SurfaceLayout layout;
    };
    const Case cases[] = {
        {"6.4.11:1049711", {6, 4, 11, 1049711}, SurfaceLayout::Wide},
        {"6.4.11:1049710", {6, 4, 11, 1049710}, SurfaceLayout::Legacy},
        {"garbage", {0, 0, 0, 0}, SurfaceLayout::Legacy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.numbers);
        ScopedEnv version("TAVROLUNE_HOST_G2D_VERSION", c.numbers);
        auto g2d = open_g2d(kImageTarget);
        ASSERT_TRUE(g2d) << g2d.error().to_string();
        EXPECT_EQ(g2d->version(), c.version);
        EXPECT_EQ(g2d->surface_layout(), c.layout);
    }
}

// ---- opening and closing ----

TEST(G2D, EveryEntryResolvesInTheHostLibrary) {
    auto library = G2DLibrary::load(kLibraryName);
    ASSERT_TRUE(library) << library.error().to_string();
    std::vector<std::string> names;
    G2DLibrary::for_each_entry(*library, [&](const char* name, const auto& entry) {
        names.emplace_back(name);
        EXPECT_TRUE(entry.resolved()) << name;
    });
    const std::vector<std::string> expected = {"g2d_open",
                                               "g2d_close",
                                               "g2d_make_current",
                                               "g2d_clear",
                                               "g2d_blit",
                                               "g2d_copy",
                                               "g2d_multi_blit",
                                               "g2d_query_hardware",
                                               "g2d_query_feature",
                                               "g2d_query_cap",
                                               "g2d_enable",
                                               "g2d_disable",
                                               "g2d_cache_op",
                                               "g2d_alloc",
                                               "g2d_buf_from_fd",
                                               "g2d_buf_export_fd",
                                               "g2d_buf_from_virt_addr",
                                               "g2d_free",
                                               "g2d_flush",
                                               "g2d_finish"};
    EXPECT_EQ(names, expected);
}

TEST(G2D, EachOpenLoadsAndEachCloseUnloadsTheLibrary) {
    tavrolune::log::Capture capture;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto g2d = open_g2d(kImageTarget);
        ASSERT_TRUE(g2d) << g2d.error().to_string();
        EXPECT_TRUE(library_loaded(kLibraryName));
        EXPECT_EQ(format_g2d_version(g2d->version()), "6.4.11:1049711");
        G2D moved = std::move(g2d).value();
        close_g2d(moved);
        EXPECT_FALSE(library_loaded(kLibraryName));
        close_g2d(moved);  // a closed G2D closes nothing twice
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, tavrolune::log::Level::Debug);
        EXPECT_EQ(line.target, kImageTarget);
        EXPECT_EQ(line.message, "G2D closed");
    }
}

TEST(G2D, MissingLibraryGivesTheLoaderMessage) {
    auto g2d = G2D::open(kImageTarget, "libg2d-not-installed.so.2");
    ASSERT_FALSE(g2d);
    ASSERT_NE(g2d.error().library_error(), nullptr);
    EXPECT_EQ(g2d.error().kind(), ErrorKind::NotFound);
    EXPECT_THAT(g2d.error().to_string(), HasSubstr("libg2d-not-installed.so.2"));
}

TEST(G2D, FailingOpenGivesTheSystemErrorAndUnloads) {
    ScopedEnv knob("TAVROLUNE_HOST_G2D_OPEN_ERRNO", "13");
    auto g2d = open_g2d(kImageTarget);
    ASSERT_FALSE(g2d);
    EXPECT_EQ(g2d.error().to_string(), "Permission denied (os error 13)");
    EXPECT_EQ(g2d.error().os_error(), 13);
    EXPECT_EQ(g2d.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_FALSE(library_loaded(kLibraryName));
}

TEST(G2D, UnreadableVersionIsAnErrorOfTheOpen) {
    {
        ScopedEnv text("TAVROLUNE_HOST_G2D_VERSION_TEXT", "short");
        auto g2d = open_g2d(kImageTarget);
        ASSERT_FALSE(g2d);
        EXPECT_EQ(g2d.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_THAT(g2d.error().to_string(), HasSubstr("shorter than its prefix"));
        EXPECT_FALSE(library_loaded(kLibraryName));
    }
    auto g2d = G2D::open(kImageTarget, "libg2d-without-version.so.2");
    ASSERT_FALSE(g2d);
    EXPECT_EQ(g2d.error().kind(), ErrorKind::Vendor);
    EXPECT_THAT(g2d.error().to_string(), HasSubstr("read G2D version"));
    EXPECT_THAT(g2d.error().to_string(), HasSubstr("_G2D_VERSION"));
}

TEST(G2D, LibraryLackingAnUncalledEntryOpensAndBlits) {
    auto g2d = G2D::open(kImageTarget, "libg2d-without-multi-blit.so.2");
    ASSERT_TRUE(g2d) << g2d.error().to_string();
    EXPECT_FALSE(g2d->library().g2d_multi_blit.resolved());
    auto src = make_image("RGBA", 8, 8);
    auto dst = make_image("RGBA", 4, 4);
    auto blitted = g2d_blit_and_finish(*g2d, src.image, dst.image);
    EXPECT_TRUE(blitted) << blitted.error().to_string();
}

TEST(G2DDeathTest, CallingAnUnresolvedEntryStopsWithTheLookupFailure) {
    EXPECT_DEATH(
        {
            auto g2d = G2D::open(kImageTarget, "libg2d-without-finish.so.2");
            if (!g2d) return;
            auto src = make_image("RGBA", 8, 8);
            auto dst = make_image("RGBA", 8, 8);
            (void)g2d_blit_and_finish(*g2d, src.image, dst.image);
        },
        "^Expected function, got error\\.: DlSym \\{ desc: \"[^\"]*libg2d-without-finish\\.so\\.2: undefined "
        "symbol: g2d_finish\" \\}");
}

// ---- buffers ----

TEST(G2DBuffer, AllocExportAndFree) {
    auto g2d = open_g2d(kImageTarget);
    ASSERT_TRUE(g2d) << g2d.error().to_string();
    tavrolune::log::Capture capture;
    {
        auto buffer = alloc_g2d_buffer(*g2d, 1920, 1080);
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        EXPECT_EQ(buffer->size(), 8'294'400u);
        auto fd = export_g2d_buffer_fd(*buffer);
        ASSERT_TRUE(fd) << fd.error().to_string();
        EXPECT_EQ(tavrolune::platform::dma_buffer_size(fd->get()).value(), 8'294'400u);
        // Each export is a descriptor of its own.
        auto again = export_g2d_buffer_fd(*buffer);
        ASSERT_TRUE(again);
        EXPECT_NE(again->get(), fd->get());
    }
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Debug, "G2D Buffer alloc'd"));
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Debug, "G2D Buffer freed"));
    for (const auto& line : capture.lines()) EXPECT_EQ(line.target, kImageTarget);
}

TEST(G2DBuffer, BuffersAreFreedInListOrder) {
    auto g2d = open_g2d(kImageTarget);
    ASSERT_TRUE(g2d);
    std::vector<G2DBuffer> buffers;
    buffers.reserve(4);
    for (int i = 0; i < 4; ++i) buffers.push_back(alloc_g2d_buffer(*g2d, 16, 16).value());
    const int before = open_descriptors();
    tavrolune::log::Capture capture;
    drop_g2d_buffers(buffers);
    EXPECT_TRUE(buffers.empty());
    EXPECT_EQ(capture.lines().size(), 4u);
    EXPECT_EQ(open_descriptors(), before - 4);  // each buffer's memfd is gone
}

TEST(G2DBuffer, SizesThatAreZeroOrBeyond32BitsAreRefused) {
    auto g2d = open_g2d(kImageTarget);
    ASSERT_TRUE(g2d);
    struct Case {
        std::uint32_t width, height;
        std::string_view message;
    };
    const Case cases[] = {
        {0, 720, "0 bytes"},
        {1920, 0, "0 bytes"},
        {32768, 16384, "2147483648 bytes do not fit"},   // 2^31: one past the library's int
        {65536, 65536, "17179869184 bytes do not fit"},  // wraps to 0 in 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto buffer = alloc_g2d_buffer(*g2d, c.width, c.height);
        ASSERT_FALSE(buffer);
        EXPECT_EQ(buffer.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_THAT(buffer.error().to_string(), HasSubstr(c.message));
    }
}

TEST(G2DBuffer, LibraryFailuresAreErrorsOfTheCall) {
    auto g2d = open_g2d(kImageTarget);
    ASSERT_TRUE(g2d);
    {
        ScopedEnv knob("TAVROLUNE_HOST_G2D_ALLOC_FAIL", "1");
        auto buffer = alloc_g2d_buffer(*g2d, 64, 64);
        ASSERT_FALSE(buffer);
        EXPECT_EQ(buffer.error().to_string(), "g2d_alloc failed");
    }
    auto buffer = alloc_g2d_buffer(*g2d, 64, 64);
    ASSERT_TRUE(buffer);
    ScopedEnv knob("TAVROLUNE_HOST_G2D_EXPORT_FAIL", "1");
    auto fd = export_g2d_buffer_fd(*buffer);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind(), ErrorKind::Vendor);
    EXPECT_EQ(fd.error().to_string(), "g2d_buf_export_fd failed");
}

// ---- surfaces ----

TEST(G2DFormat, FromFourcc) {
    struct Case {
        std::uint32_t code;
        std::int32_t number;  // 0: no surface
    };
    const Case cases[] = {
        {fourcc("RGB3"), 10}, {fourcc("RGBX"), 2}, {fourcc("RGBA"), 1}, {fourcc("NV12"), 20},
        {fourcc("YUYV"), 24}, {fourcc("BGRA"), 0}, {fourcc("NV16"), 0}, {0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tavrolune::platform::fourcc_text(c.code));
        const auto format = g2d_format(c.code);
        EXPECT_EQ(format.has_value(), c.number != 0);
        if (format) {
            EXPECT_EQ(static_cast<std::int32_t>(*format), c.number);
        }
    }
}

template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(const void* record) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), record, N);
    return out;
}

TEST(G2DSurface, RecordBytesOfA1280x720YuyvImage) {
    auto wide = surface_at(G2DFormat::Yuyv, 1280, 720, 0x0000'0012'3456'7890);
    ASSERT_TRUE(wide);
    // 1280 = 00 05 00 00, 720 = d0 02 00 00 (little endian).
    const std::array<std::uint8_t, 76> expected_wide = {
        24,   0,    0,    0,    0,    0, 0, 0,  // format, gap (not compared)
        0x90, 0x78, 0x56, 0x34, 0x12, 0, 0, 0,  // planes[0]
        0,    0,    0,    0,    0,    0, 0, 0,  // planes[1]
        0,    0,    0,    0,    0,    0, 0, 0,  // planes[2]
        0,    0,    0,    0,    0,    0, 0, 0,  // left, top
        0,    5,    0,    0,    0xd0, 2, 0, 0,  // right, bottom
        0,    5,    0,    0,    0,    5, 0, 0,  // stride, width
        0xd0, 2,    0,    0,    0,    0, 0, 0,  // height, blendfunc
        0,    0,    0,    0,    0,    0, 0, 0,  // global_alpha, clrcolor
        0,    0,    0,    0};                   // rot
    auto wide_bytes = bytes_of<76>(&*wide);
    for (std::size_t i = 4; i < 8; ++i) wide_bytes[i] = 0;
    EXPECT_EQ(wide_bytes, expected_wide);

    auto legacy = legacy_surface_at(G2DFormat::Yuyv, 1280, 720, 0x1234'5678);
    ASSERT_TRUE(legacy);
    const std::array<std::uint8_t, 60> expected_legacy = {
        24, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0,    0, 0, 0, 0,    0, 0, 0,   // format, planes
        0,  0, 0, 0, 0,    0,    0,    0,    0,    5, 0, 0, 0xd0, 2, 0, 0,   // left, top, right, bottom
        0,  5, 0, 0, 0,    5,    0,    0,    0xd0, 2, 0, 0,                  // stride, width, height
        0,  0, 0, 0, 0,    0,    0,    0,    0,    0, 0, 0, 0,    0, 0, 0};  // blendfunc .. rot
    EXPECT_EQ(bytes_of<60>(&*legacy), expected_legacy);
}

TEST(G2DSurface, Nv12CarriesItsChromaPlane) {
    auto wide = surface_at(G2DFormat::Nv12, 64, 32, 0x10'0000'0000);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->planes[0], 0x10'0000'0000u);
    EXPECT_EQ(wide->planes[1], 0x10'0000'0800u);
    EXPECT_EQ(wide->planes[2], 0u);
    auto legacy = legacy_surface_at(G2DFormat::Nv12, 64, 32, 0x1000'0000);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->planes[1], 0x1000'0800);
    EXPECT_EQ(surface_at(G2DFormat::Rgba8888, 64, 32, 0x1000)->planes[1], 0u);
}

TEST(G2DSurface, LegacyRecordRefusesImagesNotWhollyBelow4GiB) {
    struct Case {
        std::uint64_t address;
        bool fits;
    };
    const Case cases[] = {
        {0xffff'f000, true},     // 16 × 16 × 4 = 1024 bytes end at 0xffff'f400
        {0xffff'fc00, true},     // ends exactly at 4 GiB
        {0xffff'fe00, false},    // runs past 4 GiB
        {0x1'0000'0000, false},  // would keep only its low 32 bits, 0
        {0x1'2345'6789, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto legacy = legacy_surface_at(G2DFormat::Rgba8888, 16, 16, c.address);
        ASSERT_EQ(legacy.has_value(), c.fits);
        if (!c.fits) {
            EXPECT_EQ(legacy.error().kind(), ErrorKind::InvalidArgument);
            EXPECT_THAT(legacy.error().to_string(), HasSubstr("4 GiB"));
        }
        EXPECT_TRUE(surface_at(G2DFormat::Rgba8888, 16, 16, c.address));
    }
}

TEST(G2DSurface, FromImageUsesThePhysicalAddressOfTheBuffer) {
    auto yuyv = make_image("YUYV", 1280, 720);
    auto surface = surface_from_image(yuyv.image);
    ASSERT_TRUE(surface) << surface.error().to_string();
    EXPECT_EQ(surface->format, 24);
    EXPECT_EQ(surface->planes[0], tavrolune::platform::dma_buf_phys(yuyv.fd.get()).value());
    EXPECT_EQ(surface->right, 1280);
    EXPECT_EQ(surface->stride, 1280);
    EXPECT_EQ(surface->bottom, 720);
    auto legacy = legacy_surface_from_image(yuyv.image);
    ASSERT_TRUE(legacy) << legacy.error().to_string();  // the host maps buffers below 4 GiB
    EXPECT_EQ(static_cast<std::uint32_t>(legacy->planes[0]), surface->planes[0]);
}

TEST(G2DSurface, ImagesThatDoNotFitTheirBufferHaveNoSurface) {
    struct Case {
        std::string_view name;
        g2d_sys_test::TestImage image;
        std::string_view message;
    };
    Case cases[] = {
        {"buffer too small", make_image("RGBA", 64, 64, 64 * 64 * 4 - 1), "needs 16384"},
        {"NV12 without room for chroma", make_image("NV12", 64, 64, std::uint64_t{64 * 64}), "needs 6144"},
        {"no width", make_image("RGBA", 0, 16, 4096), "width and height"},
        {"beyond 32-bit signed", make_image("RGBA", 0x8000'0000u, 1, 4096), "width and height"},
        {"odd YUYV width", make_image("YUYV", 63, 2, 4096), "odd"},
        {"unknown fourcc", make_image("RGBA", 16, 16), "no G2D format for fourcc \"BGRA\""},
    };
    cases[5].image.image.fourcc = fourcc("BGRA");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wide = surface_from_image(c.image.image);
        ASSERT_FALSE(wide);
        EXPECT_EQ(wide.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_THAT(wide.error().to_string(), HasSubstr(c.message));
        auto legacy = legacy_surface_from_image(c.image.image);
        ASSERT_FALSE(legacy);
        EXPECT_THAT(legacy.error().to_string(), HasSubstr(c.message));
    }
}

TEST(G2DSurface, BadDescriptorGivesTheSystemError) {
    const DmaImage image{1'000'000, 16, 16, fourcc("RGBA")};
    auto surface = surface_from_image(image);
    ASSERT_FALSE(surface);
    EXPECT_EQ(surface.error().to_string(), "Bad file descriptor (os error 9)");
    EXPECT_EQ(surface.error().os_error(), 9);
}

// ---- blit and finish ----

TEST(G2DBlit, FailuresAreReportedAndLeaveNoDescriptorOpen) {
    auto g2d = open_g2d(kImageTarget);
    ASSERT_TRUE(g2d);
    auto src = make_image("YUYV", 64, 48);
    auto dst = make_image("RGBA", 32, 24);
    auto bad = make_image("RGBA", 32, 24);
    bad.image.fourcc = fourcc("NV16");
    struct Case {
        std::string_view name;
        const char* knob;  // null: none
        const DmaImage* destination;
        std::string_view message;
    };
    const Case cases[] = {
        {"blit fails", "TAVROLUNE_HOST_G2D_BLIT_FAIL", &dst.image, "g2d_blit failed"},
        {"finish fails", "TAVROLUNE_HOST_G2D_FINISH_FAIL", &dst.image, "g2d_finish failed"},
        {"destination has no surface", nullptr, &bad.image, "no G2D format"},
    };
    const int before = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedEnv> knob;
        if (c.knob != nullptr) knob.emplace(c.knob, "1");
        auto blitted = g2d_blit_and_finish(*g2d, src.image, *c.destination);
        ASSERT_FALSE(blitted);
        EXPECT_EQ(blitted.error().to_string().find(c.message), 0u) << blitted.error().to_string();
        EXPECT_EQ(open_descriptors(), before);
    }
    auto blitted = g2d_blit_and_finish(*g2d, src.image, dst.image);
    EXPECT_TRUE(blitted) << blitted.error().to_string();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(G2DBlit, ErrorsCarryOverToTheCommonErrorType) {
    const G2DError blit = G2DError::failure(ErrorKind::Vendor, "g2d_blit failed");
    EXPECT_EQ(blit.to_error().kind, ErrorKind::Vendor);
    EXPECT_EQ(blit.to_error().to_string(), "g2d_blit failed");
    const G2DError os = G2DError::system(9);
    EXPECT_EQ(os.to_error().kind, ErrorKind::NotFound);
    EXPECT_EQ(os.to_error().to_string(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace g2d_sys

namespace g2d_sys_test {

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace g2d_sys_test

/*
 * Tests the platform layer's buffer helpers against real kernel objects: fourcc packing and frame
 * sizes, DMA buffer allocation with its size and physical address, checks that a descriptor is a
 * frame buffer big enough for a shape, classification of a descriptor's origin, and taking a
 * descriptor out of another process. Several tests branch on is_board(). Off the board,
 * alloc_dma_buffer yields a memfd whose physical address can be read directly. On the board, only
 * buffers exported by a known heap or video device pass the origin check. Each test builds its own
 * descriptors, pipes or child process and needs no order between tests.
 */
#include "tavrolune-platform/src/platform.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tavrolune-core/src/mapping.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune::platform {
namespace {

using ::testing::HasSubstr;

TEST(Fourcc, FirstCharacterInLowestByte) {
    // The first character goes into bits 0–7: 'R' (0x52), 'G' (0x47), 'B' (0x42), then 'A' (0x41)
    // in bits 24–31, giving 0x41424752, and fourcc_text unpacks it back.
    EXPECT_EQ(fourcc("RGBA"), 0x41424752u);
    EXPECT_EQ(fourcc_text(0x41424752u), "RGBA");
    // NV12 is a full luma plane plus chroma at half its size: 640*480 = 307200 plus 153600 =
    // 460800 bytes.
    EXPECT_EQ(frame_bytes(fourcc("NV12"), 640, 480), 640u * 480u * 3u / 2u);
    // The largest allowed side, 16384, at 2 bytes per pixel, expected as 2^29 bytes computed in 64
    // bits.
    EXPECT_EQ(frame_bytes(fourcc("YUYV"), 16384, 16384), 16384ull * 16384ull * 2ull);
    // frame_bytes answers 0 for a format with no known layout, which check_frame_buffer reports as
    // an unknown pixel format.
    EXPECT_EQ(frame_bytes(fourcc("H264"), 64, 64), 0u);
}

TEST(DmaBuffer, AllocatedBufferHasItsSizeAndCannotGrow) {
    auto fd = alloc_dma_buffer(4096);
    ASSERT_TRUE(fd) << fd.error().to_string();
    EXPECT_TRUE(is_dma_buffer(fd->get()));
    auto size = dma_buffer_size(fd->get());
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 4096u);
    // The size is fixed at allocation, so a size checked once cannot later grow under a mapping.
    EXPECT_NE(::ftruncate(fd->get(), 8192), 0);
    // The buffer must be close-on-exec, so that it is not inherited by programs started with exec.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // A zero-byte request is refused with InvalidArgument rather than yielding an empty buffer.
    auto zero = alloc_dma_buffer(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, ErrorKind::InvalidArgument);
}

TEST(DmaBuffer, PhysAddressIsStableForDuplicatesAndReachesTheBytes) {
    auto fd = alloc_dma_buffer(1 << 16);
    ASSERT_TRUE(fd);
    auto map = Mapping::map(fd->get(), 1 << 16, Mapping::Access::ReadWrite);
    ASSERT_TRUE(map);
    std::memcpy(map->data(), "frame", 5);
    auto dup = fd->duplicate();
    ASSERT_TRUE(dup);
    // The address belongs to the buffer, not the descriptor, so the original and its duplicate
    // must report the same one.
    auto a = dma_buf_phys(fd->get());
    auto b = dma_buf_phys(dup->get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, 0u);
    // Only off the board is the address dereferenced in this process, where it must show the bytes
    // written through the mapping; on the board only equality and non-zero are checked.
    if (!is_board()) {
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(*a), "frame", 5), 0);
    }
}

TEST(CheckFrameBuffer, RefusesWhatIsNotAFrameBuffer) {
    // 640*480*2 = 614400 bytes, exactly one 640x480 frame at 2 bytes per pixel.
    auto fd = alloc_dma_buffer(640 * 480 * 2);
    ASSERT_TRUE(fd);
    tavrolune_testing::TempDir dir;
    const auto path = dir.write("plain", std::string(640 * 480 * 2, 'x'));
    UniqueFd plain{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(plain);
    // Another program's memory, of the right size: a bus peer may name it.
    UniqueFd foreign{::memfd_create("session-keys", MFD_CLOEXEC)};
    ASSERT_TRUE(foreign);
    ASSERT_EQ(::ftruncate(foreign.get(), 640 * 480 * 2), 0);
    struct Case {
        const char* name;
        int fd;
        std::uint32_t width, height, bpp;
        const char* error;  // nullptr: accepted
    };
    // Size cases against the 614400-byte buffer: 320*240*4 = 307200 fits, 640*480*4 = 1228800 does
    // not. The regular file and the foreign memfd have exactly the right size, so they fail on
    // origin alone.
    const Case cases[] = {
        {"exact fit", fd->get(), 640, 480, 2, nullptr},
        {"smaller frame", fd->get(), 320, 240, 4, nullptr},
        {"too small", fd->get(), 640, 480, 4, "smaller than"},
        {"zero width", fd->get(), 0, 480, 2, "outside 1 to 16384"},
        {"too tall", fd->get(), 1, 16385, 2, "outside 1 to 16384"},
        {"regular file", plain.get(), 640, 480, 2, "is not a"},
        {"another program's memfd", foreign.get(), 640, 480, 2, "is a memfd named \"session-keys\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_frame_buffer(c.fd, c.width, c.height, c.bpp);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            // ASSERT rather than EXPECT, so that error() is never read from an accepted result.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
            EXPECT_THAT(r.error().to_string(), HasSubstr(c.error));
        }
    }
}

TEST(BufferOrigin, IsWhatTheKernelSaysTheDescriptorIs) {
    UniqueFd named{::memfd_create("a name with spaces", MFD_CLOEXEC)};
    ASSERT_TRUE(named);
    auto stand_in = alloc_dma_buffer(4096);
    ASSERT_TRUE(stand_in);
    tavrolune_testing::TempDir dir;
    const auto path = dir.write("plain", "x");
    UniqueFd plain{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(plain);
    // A memfd's name comes back verbatim, spaces included; a regular file is Other and its name is
    // its path.
    const auto memfd = buffer_origin(named.get());
    EXPECT_EQ(memfd.kind, BufferOrigin::Kind::Memfd);
    EXPECT_EQ(memfd.name, "a name with spaces");
    const auto file = buffer_origin(plain.get());
    EXPECT_EQ(file.kind, BufferOrigin::Kind::Other);
    EXPECT_EQ(file.name, path.string());
    if (!is_board()) {
        // Off the board, alloc_dma_buffer's buffer is a memfd with this fixed name.
        EXPECT_EQ(buffer_origin(stand_in->get()).kind, BufferOrigin::Kind::Memfd);
        EXPECT_EQ(buffer_origin(stand_in->get()).name, "tavrolune-dma");
    }
}

TEST(CheckFrameOrigin, TakesOnlyTheFrameBuffersOfTheSystemsProducers) {
    // The temporary directory serves as the heap directory: its only entry, "linux,cma", is the
    // only heap name that check_frame_origin finds there, so "system" is refused.
    tavrolune_testing::TempDir heaps;
    (void)heaps.write("linux,cma", "");  // this machine's one heap
    using Kind = BufferOrigin::Kind;
    struct Case {
        const char* name;
        BufferOrigin origin;
        bool accepted_on_host, accepted_on_board;
        const char* error;
    };
    // Accepted everywhere are heaps listed in the directory and the two video buffer exporters.
    // The three memfd names are accepted only off the board. Everything else is refused in both
    // places, including exporter names that look like paths or are empty.
    const Case cases[] = {
        {"a buffer of this machine's heap", {Kind::DmaBuffer, "linux,cma"}, true, true, nullptr},
        {"a video device's buffer", {Kind::DmaBuffer, "videobuf2_dma_contig"}, true, true, nullptr},
        {"a webcam's buffer", {Kind::DmaBuffer, "videobuf2_vmalloc"}, true, true, nullptr},
        {"a heap this machine does not have",
         {Kind::DmaBuffer, "system"},
         false,
         false,
         "exported by \"system\""},
        {"a GPU's buffer", {Kind::DmaBuffer, "imx-drm"}, false, false, "not by a DMA heap or a video device"},
        {"a buffer made from a memfd", {Kind::DmaBuffer, "udmabuf"}, false, false, "exported by \"udmabuf\""},
        {"an exporter that names a path", {Kind::DmaBuffer, "../dma_heap"}, false, false, "exported by"},
        {"no exporter", {Kind::DmaBuffer, ""}, false, false, "exported by \"\""},
        {"the heap's stand-in", {Kind::Memfd, "tavrolune-dma"}, true, false, "is a memfd named"},
        {"the camera's stand-in", {Kind::Memfd, "moxtrellian-capture"}, true, false, "is a memfd named"},
        {"the replay's stand-in", {Kind::Memfd, "g2d-buffer"}, true, false, "is a memfd named"},
        {"another program's memfd",
         {Kind::Memfd, "session-keys"},
         false,
         false,
         "is a memfd named \"session-keys\""},
        {"a file", {Kind::Other, "/etc/shadow"}, false, false, "is not a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number 7 only labels the descriptor: the verdict rests on the given origin and heap
        // directory, and the number appears in the error as "fd 7 ".
        auto r = check_frame_origin(7, c.origin, heaps.path().string());
        if (is_board() ? c.accepted_on_board : c.accepted_on_host) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
            EXPECT_THAT(r.error().to_string(), HasSubstr("fd 7 "));
            EXPECT_THAT(r.error().to_string(), HasSubstr(c.error));
        }
    }
}

// 64x32 NV12 needs 64*32*3/2 = 3072 bytes, so the 2048-byte luma_only is refused. The 3072-byte
// buffer also fits YUYV at 48*32*2 = 3072 but not at 64*32*2 = 4096.
TEST(CheckFrameBuffer, FormatDecidesTheSizeANV12FrameNeedsItsChroma) {
    auto luma_only = alloc_dma_buffer(64 * 32);
    auto whole = alloc_dma_buffer(64 * 32 * 3 / 2);
    ASSERT_TRUE(luma_only && whole);
    auto short_nv12 = check_frame_buffer(luma_only->get(), FrameShape{64, 32, fourcc("NV12")});
    ASSERT_FALSE(short_nv12);
    EXPECT_THAT(short_nv12.error().to_string(), HasSubstr("smaller than a NV12 frame of 64x32 = 3072"));
    EXPECT_TRUE(check_frame_buffer(whole->get(), FrameShape{64, 32, fourcc("NV12")}));
    EXPECT_TRUE(check_frame_buffer(whole->get(), FrameShape{48, 32, fourcc("YUYV")}));
    EXPECT_FALSE(check_frame_buffer(whole->get(), FrameShape{64, 32, fourcc("YUYV")}));
    // A format without a known size is refused by name, even with a buffer far larger than 8x8
    // could need.
    auto unknown = check_frame_buffer(whole->get(), FrameShape{8, 8, fourcc("H264")});
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().to_string(), HasSubstr("unknown pixel format \"H264\""));
    EXPECT_FALSE(check_frame_buffer(whole->get(), FrameShape{0, 32, fourcc("NV12")}));
}

// A child process holds a buffer; the parent takes it by pid and descriptor number and sees the
// child's bytes.
TEST(DuplicateFdFrom, TakesDescriptorOfAnotherProcess) {
    // ready carries the child's descriptor number to the parent, and done keeps the child alive
    // until the parent has taken and checked the buffer.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto fd = alloc_dma_buffer(4096);
        // _exit skips the forked copy's exit handlers and static destructors, and a status of 1
        // fails the parent's WEXITSTATUS check.
        if (!fd) _exit(1);
        auto map = Mapping::map(fd->get(), 4096, Mapping::Access::ReadWrite);
        if (!map) _exit(1);
        // 15 bytes include the terminating NUL, so EXPECT_STREQ on the parent's mapping stops
        // there.
        std::memcpy(map->data(), "from the child", 15);
        const int number = fd->get();
        (void)!::write(ready[1], &number, sizeof number);
        char c;
        (void)!::read(done[0], &c, 1);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    int number = -1;
    // Blocks until the child has allocated, filled and published the buffer.
    ASSERT_EQ(::read(ready[0], &number, sizeof number), static_cast<ssize_t>(sizeof number));
    auto taken = duplicate_fd_from(child, number);
    ASSERT_TRUE(taken) << taken.error().to_string();
    // 64*32*2 = 4096, exactly the child's buffer, and the taken descriptor passes as a frame
    // buffer.
    EXPECT_TRUE(check_frame_buffer(taken->get(), 64, 32, 2));
    auto map = Mapping::map(taken->get(), 4096, Mapping::Access::ReadOnly);
    ASSERT_TRUE(map);
    EXPECT_STREQ(reinterpret_cast<const char*>(map->data()), "from the child");
    // A number not open in the child gives NotFound.
    auto missing = duplicate_fd_from(child, 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once the child is reaped, its pid names no process, so the same number now gives NotFound
    // too.
    auto gone = duplicate_fd_from(child, number);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
    ::close(ready[0]);
    ::close(done[1]);
}

}  // namespace
}  // namespace tavrolune::platform

// Paths opened beneath a folder, by the kernel and by the walk that stands in for it where the
// kernel has no openat2: the same paths open, and the same ones are refused with the same error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tavrolune-websrv/src/server/beneath.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv::server {
namespace {

namespace fs = std::filesystem;
using tavrolune_testing::TempDir;

// Each TEST_P runs once per Resolution value, so the kernel and the walk must give identical
// strings for every path.
class OpenBeneath : public ::testing::TestWithParam<Resolution> {
protected:
    // What the path opens to: the file's text, "folder", or the error's errno.
    std::string opened(int root, const std::string& relative) const {
        auto fd = open_beneath(root, relative, O_RDONLY | O_NONBLOCK, GetParam());
        // A failure becomes "errno N" through os_error_of, so the cases compare errno values
        // rather than error objects.
        if (!fd) return "errno " + std::to_string(tavrolune::os_error_of(fd.error()));
        struct stat st {};
        EXPECT_EQ(::fstat(fd->get(), &st), 0);
        // The descriptor must carry close-on-exec under both resolutions, though the flags passed
        // don't ask for it.
        EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
        // Folders are reported as "folder" and never read.
        if (S_ISDIR(st.st_mode)) return "folder";
        // One read into a zeroed 64-byte buffer covers every file here, since each holds a single
        // word.
        char text[64] = {};
        const ssize_t n = ::read(fd->get(), text, sizeof text);
        return n < 0 ? "unreadable" : std::string(text, static_cast<std::size_t>(n));
    }
};

// Builds the same string `opened` gives for a failure, so expected and actual values compare
// directly.
std::string error(int err) { return "errno " + std::to_string(err); }

// `outside` is an unrelated folder. `top` holds `root` with beside.txt one level above it, so a
// ".." that escapes `root` lands on a real file.
TEST_P(OpenBeneath, OpensWhatIsInsideAndNothingElse) {
    TempDir outside;
    outside.write("secret.txt", "secret");
    TempDir top;
    const fs::path root = top / "root";
    fs::create_directories(root / "sub/deeper");
    top.write("beside.txt", "beside");
    top.write("root/a.txt", "a");
    top.write("root/sub/b.txt", "b");
    top.write("root/sub/deeper/c.txt", "c");
    // Relative link targets resolve from the link's own folder. So sub/up.txt's "../a.txt" reaches
    // root/a.txt and stays inside.
    fs::create_symlink("a.txt", root / "alias.txt");
    fs::create_symlink("../a.txt", root / "sub/up.txt");
    fs::create_symlink("deeper", root / "sub/down");
    fs::create_symlink("sub/down/", root / "down-folder");
    fs::create_symlink("alias.txt", root / "alias-of-alias.txt");
    // The target lies inside `root`, yet the case table expects EXDEV for every absolute link.
    fs::create_symlink(root / "a.txt", root / "absolute-inside.txt");
    fs::create_symlink(outside / "secret.txt", root / "absolute-outside.txt");
    fs::create_symlink("../beside.txt", root / "relative-outside.txt");
    // From `sub`, "../.." reaches `top`, which is above `root`.
    fs::create_symlink("../..", root / "sub/above");
    fs::create_symlink("/etc", root / "etc");
    // `loop-a` and `loop-b` point at each other, so following either never ends and must give
    // ELOOP.
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    fs::create_symlink("missing.txt", root / "dangling.txt");
    // An O_PATH handle on `root` anchors every resolution in the table.
    tavrolune::UniqueFd dir{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(dir);

    struct Case {
        std::string path;
        std::string expected;
    };
    // An empty path gives ENOENT. A file used as a folder gives ENOTDIR. Any escape, absolute path
    // or absolute link gives EXDEV.
    const Case cases[] = {
        {"a.txt", "a"},
        {"sub/deeper/c.txt", "c"},
        {"sub//./b.txt", "b"},
        {"sub/../a.txt", "a"},  // ".." that stays inside
        {"sub/deeper/../../a.txt", "a"},
        {"alias.txt", "a"},  // links that stay inside are followed
        {"alias-of-alias.txt", "a"},
        {"sub/up.txt", "a"},
        {"sub/down/c.txt", "c"},
        {"down-folder", "folder"},
        {".", "folder"},
        {"sub/", "folder"},
        {"sub/deeper/..", "folder"},
        {"", error(ENOENT)},
        {"missing.txt", error(ENOENT)},
        {"missing/a.txt", error(ENOENT)},
        {"dangling.txt", error(ENOENT)},
        {"a.txt/", error(ENOTDIR)},
        {"a.txt/b", error(ENOTDIR)},
        {"..", error(EXDEV)},
        {"../beside.txt", error(EXDEV)},
        {"sub/../../beside.txt", error(EXDEV)},
        {"/etc/hostname", error(EXDEV)},
        {"absolute-inside.txt", error(EXDEV)},  // absolute links never
        {"absolute-outside.txt", error(EXDEV)},
        {"relative-outside.txt", error(EXDEV)},
        {"sub/above/beside.txt", error(EXDEV)},
        {"etc/hostname", error(EXDEV)},
        {"loop-a", error(ELOOP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(opened(dir.get(), c.path), c.expected);
    }
}

// /proc's magic links lead anywhere the process can reach (its working folder, its root, its open
// files): none is followed, wherever it points.
TEST_P(OpenBeneath, FollowsNoMagicLink) {
    tavrolune::UniqueFd proc{::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(proc);
    // Held open so that fd/N names a real open file of this process.
    tavrolune::UniqueFd held{::open("/proc/self/status", O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(held);
    const std::string held_fd = "fd/" + std::to_string(held.get());
    for (const std::string& path : {std::string("cwd"), std::string("cwd/."),
                                    std::string("root/etc/hostname"), std::string("exe"), held_fd}) {
        SCOPED_TRACE(path);
        // Magic links are refused with ELOOP, not EXDEV, whatever they point at.
        EXPECT_EQ(opened(proc.get(), path), error(ELOOP));
    }
    // An ordinary file under /proc/self still opens, so the refusals above come from the magic
    // links, not from /proc.
    EXPECT_THAT(opened(proc.get(), "status"), ::testing::StartsWith("Name:"));
}

// The name generator gives the two instances the suffixes Kernel and Walk.
INSTANTIATE_TEST_SUITE_P(Resolutions, OpenBeneath, ::testing::Values(Resolution::Kernel, Resolution::Walk),
                         [](const auto& p) { return p.param == Resolution::Kernel ? "Kernel" : "Walk"; });

}  // namespace
}  // namespace tavrolune_websrv::server

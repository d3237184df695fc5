/*
 * Checks the recorder's storage helpers: the file name built from the host name and local time,
 * the joining of directory and name, the STORAGE directory read from the environment and created,
 * the creation of a recording file under the first free name, the free-space query, and
 * StorageGuard. StorageGuard gets its clock and free-space figure from lambdas over variables the
 * test moves, while the file's real size is set with resize_file before each check. FixedZone pins
 * TZ so that local times are predictable, and current_umask lets the expected file modes be
 * computed. Each table test runs its cases under SCOPED_TRACE with a fresh log Capture.
 */
#include "tavrolune-recorder/src/storage.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tavrolune-core/src/log.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_recorder {
namespace {

namespace fs = std::filesystem;
using tavrolune::ErrorKind;
using tavrolune::log::Capture;
using tavrolune::log::Level;
using tavrolune::options::Environment;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

mode_t current_umask() {
    // The umask can only be read by setting it, so it is set to 0 and at once put back, leaving
    // the process mask as it was.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Sets TZ for the test's lifetime: a fixed zone two hours east of UTC, without daylight saving,
// that needs no time-zone database.
class FixedZone {
public:
    FixedZone() {
        // The old TZ is saved only when it was set, so the destructor can tell an unset TZ from
        // one that held a value.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "EET-2", 1);
    }
    ~FixedZone() {
        // Restores or removes TZ, then calls tzset so that later local-time conversions see the
        // restored zone rather than EET-2.
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was unset before the test.
    std::optional<std::string> saved_;
};

// Builds a UTC time point from calendar fields through sys_days. For example, utc(2025, 1, 31, 12,
// 5, 9) is 12:05:09 UTC, which reads as 14:05:09 under EET-2.
std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute,
                                          int second) {
    const std::chrono::sys_days date{std::chrono::year(year) / month / day};
    return date + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

TEST(McapFileName, HostNameUnderscoreAndLocalTime) {
    // Declared before the cases so that every expected name is computed in local time two hours
    // east.
    FixedZone zone;
    const std::string host63(63, 'h');
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point when;
        tavrolune::Result<std::string> host;
        std::string expected;
        bool warned;
    };
    // In "the zone moves the date", 23:00 UTC on 2024-12-31 plus two hours is 01:00 on 2025-01-01.
    // A host name that is not UTF-8 and a failed gethostname both fall back to the fixed prefix,
    // but only the failure warns.
    const Case cases[] = {
        {"the example", utc(2025, 1, 31, 12, 5, 9), std::string("board1"), "board1_2025_01_31_14_05_09.mcap",
         false},
        {"the zone moves the date", utc(2024, 12, 31, 23, 0, 0), std::string("board1"),
         "board1_2025_01_01_01_00_00.mcap", false},
        {"a host name of 63 characters is used whole", utc(2025, 3, 4, 5, 6, 7), host63,
         host63 + "_2025_03_04_07_06_07.mcap", false},
        {"dots and path characters stay", utc(2025, 1, 31, 12, 5, 9), std::string("cam.local"),
         "cam.local_2025_01_31_14_05_09.mcap", false},
        {"a host name that is not UTF-8", utc(2025, 1, 31, 12, 5, 9), std::string("bo\xff\xfe"),
         "pellix-recorder_2025_01_31_14_05_09.mcap", false},
        {"gethostname failed", utc(2025, 1, 31, 12, 5, 9), tavrolune::os_error("gethostname", ENAMETOOLONG),
         "pellix-recorder_2025_01_31_14_05_09.mcap", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        EXPECT_EQ(mcap_file_name(c.when, c.host), c.expected);
        // The warning is checked in every case, so the fallback for a host name that is not UTF-8
        // must stay silent; the warning's text carries the system's wording for ENAMETOOLONG.
        EXPECT_EQ(capture.contains(Level::Warn, "Failed to get hostname: File name too long"), c.warned);
    }
}

// The host name the system gives, changed in a UTS namespace of one thread's own.
TEST(McapFileName, ReadsTheSystemsHostName) {
    struct Case {
        std::string host;
        std::string prefix;
    };
    const Case cases[] = {{std::string(63, 'b'), std::string(63, 'b') + "_"},
                          {"bo\xff\xfe", "pellix-recorder_"}};
    for (const Case& c : cases) {
        std::string name;
        int failed = 0;
        // unshare acts only on the calling thread, so the changed host name stays on this extra
        // thread; mcap_file_name runs there so that it reads the new name.
        std::thread([&] {
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(c.host.data(), c.host.size()) != 0) {
                failed = errno;
                return;
            }
            name = mcap_file_name();
        }).join();
        // Where a UTS namespace cannot be made or the name cannot be set, the errno is kept and
        // the test is skipped rather than failed.
        if (failed != 0) GTEST_SKIP() << "no UTS namespace here: " << tavrolune::errno_text(failed);
        // Every non-word character of the prefix is escaped with a backslash. After the prefix,
        // only the shape yyyy_mm_dd_hh_mm_ss.mcap is checked, not the time itself.
        EXPECT_TRUE(
            std::regex_match(name, std::regex(std::regex_replace(c.prefix, std::regex("\\W"), "\\$&") +
                                              "\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.mcap")))
            << name;
    }
}

TEST(RecordingPath, JoinsTheDirectoryAndTheName) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "x.mcap"}, {"/data", "/data/x.mcap"}, {"/data/", "/data/x.mcap"}, {"rel/dir", "rel/dir/x.mcap"}};
    // An empty directory leaves the bare name, and a trailing slash is not doubled: "/data/" gives
    // "/data/x.mcap".
    for (const auto& [dir, path] : cases) EXPECT_EQ(recording_path(dir, "x.mcap"), path) << dir;
}

TEST(StorageDir, ComesFromStorageAndIsCreatedWithItsParents) {
    tavrolune_testing::TempDir tmp;
    const fs::path file = tmp.write("plain", "x");
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string expected;  // empty with an error below
        std::string error;     // the system's reason
    };
    const std::string deep = (tmp / "a" / "b").string();
    // An unset STORAGE and one that is not UTF-8 both give an empty path without an error. A
    // regular file at the path gives "File exists", and one above it gives "Not a directory".
    const Case cases[] = {
        {"unset", std::nullopt, "", ""},
        {"not UTF-8", (tmp / "\xff").string(), "", ""},
        {"two levels missing", deep, deep, ""},
        {"existing", tmp.path().string(), tmp.path().string(), ""},
        {"with a trailing slash", deep + "/", deep + "/", ""},
        {"a regular file", file.string(), "", "File exists"},
        {"under a regular file", (file / "sub").string(), "", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        std::map<std::string, std::string> env;
        if (c.value) env["STORAGE"] = *c.value;
        auto dir = storage_dir(Environment(env));
        // The debug line naming STORAGE= is expected only for a set value with no 0xff byte, so a
        // value that is not UTF-8 is neither logged nor used.
        EXPECT_EQ(capture.contains(Level::Debug, "STORAGE="),
                  c.value && c.value->find('\xff') == std::string::npos);
        if (!c.error.empty()) {
            ASSERT_FALSE(dir);
            EXPECT_THAT(dir.error().to_string(), HasSubstr(c.error));
            EXPECT_TRUE(
                capture.contains(Level::Error, "Failed to create STORAGE " + *c.value + ": " + c.error));
            continue;
        }
        ASSERT_TRUE(dir) << dir.error().to_string();
        EXPECT_EQ(*dir, c.expected);
        EXPECT_FALSE(capture.contains(Level::Error, "Failed"));
        if (!c.expected.empty()) {
            EXPECT_TRUE(fs::is_directory(c.expected));
        }
    }
    // Shows that the value which is not UTF-8 was never created on disk.
    EXPECT_FALSE(fs::exists(tmp / "\xff"));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
    // The parent "a", made by the two-levels case, must carry 0777 less the umask.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~current_umask());
}

TEST(CreateRecording, NeverOpensAnExistingFile) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        std::string created;
    };
    // The first free number is taken, not one past the highest: with r_1 and r_3 taken, r_2 is
    // chosen.
    const Case cases[] = {
        {"a free name", {}, "r.mcap"},
        {"a taken name gets _1", {"r.mcap"}, "r_1.mcap"},
        {"then _2", {"r.mcap", "r_1.mcap"}, "r_2.mcap"},
        {"the first free number", {"r.mcap", "r_1.mcap", "r_3.mcap"}, "r_2.mcap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir dir;
        // Each existing file gets its own content, so the later read proves that none was opened
        // or truncated.
        for (const std::string& name : c.existing) dir.write(name, "kept " + name);
        std::vector<std::string> announced;
        auto file = create_recording((dir / "r.mcap").string(),
                                     [&](const std::string& p) { announced.push_back(p); });
        ASSERT_TRUE(file) << file.error().to_string();
        EXPECT_EQ(file->path, (dir / c.created).string());
        // The callback is called once, with the final path and not with the name that was asked
        // for.
        EXPECT_EQ(announced, std::vector<std::string>{file->path});
        for (const std::string& name : c.existing)
            EXPECT_EQ(tavrolune_testing::read_file(dir / name), "kept " + name);
        // Writing through the returned fd and reading back by path shows that the fd is the file
        // at that path.
        ASSERT_EQ(::write(file->fd.get(), "new", 3), 3);
        EXPECT_EQ(tavrolune_testing::read_file(file->path), "new");
        struct stat st {};
        ASSERT_EQ(::stat(file->path.c_str(), &st), 0);
        // A new recording carries 0666 less the umask.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~current_umask());
    }
}

TEST(CreateRecording, ADanglingLinkTakesItsName) {
    tavrolune_testing::TempDir dir;
    // A link to a missing target counts as a taken name, so the new file is r_1.mcap, and the
    // link's target is never created through it.
    fs::create_symlink(dir / "nowhere", dir / "r.mcap");
    auto file = create_recording((dir / "r.mcap").string(), [](const std::string&) {});
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->path, (dir / "r_1.mcap").string());
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(CreateRecording, AMissingDirectoryIsTheError) {
    tavrolune_testing::TempDir dir;
    const std::string path = (dir / "missing" / "r.mcap").string();
    auto file = create_recording(path, [](const std::string&) {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(file.error().to_string(), "Failed to create " + path + ": No such file or directory");
}

TEST(FreeSpace, StatvfsOfThePathsFileSystem) {
    tavrolune_testing::TempDir dir;
    auto space = free_space(dir.path().string());
    ASSERT_TRUE(space) << space.error().to_string();
    EXPECT_GT(*space, 0u);
    // std::string("a\0b", 3) keeps the embedded null, which a C path cannot carry, so the call
    // refuses it with InvalidArgument.
    auto nul = free_space(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(nul.error().to_string(), "path contained a null");
    auto missing = free_space((dir / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

// The guard against a clock and a free-space figure of the test's, over a real file whose size the
// test sets.
TEST(StorageGuard, StopsWhenAMinuteAtTheLastRateNeedsMoreThanIsFree) {
    constexpr std::uint64_t kMiB = 1u << 20;
    struct Step {
        double at;                          // seconds after the guard started
        std::optional<std::uint64_t> size;  // nothing: the file is gone
        tavrolune::Result<std::uint64_t> free;
        // Fine means no low report, Low means a report, and Fails means check returns an error.
        enum { Fine, Low, Fails } outcome;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const auto gone = tavrolune::os_error("statvfs", EIO);
    // In "enough room for a minute", the file grows 1 MiB from 12 s to 18 s, about 0.17 MiB/s, so
    // a minute needs about 10 MiB, more than the 5 MiB free. In the five-seconds case, 10.99 s is
    // only 4.99 s after the check at 6 s, so the 8 MiB of growth goes unseen until 11.01 s. A zero
    // last size leaves no rate, so growth from 0 to 1 MiB with nothing free is still Fine.
    const Case cases[] = {
        {"the first size is only noted",
         {{1, kMiB, 1, Step::Fine}, {6, kMiB, 1, Step::Fine}, {12, 2 * kMiB, 1, Step::Low}}},
        {"enough room for a minute",
         {{6, kMiB, 0, Step::Fine},
          {12, 2 * kMiB, 100 * kMiB, Step::Fine},
          {18, 3 * kMiB, 5 * kMiB, Step::Low}}},
        {"checks are at least five whole seconds apart",
         {{6, kMiB, 1, Step::Fine}, {10.99, 9 * kMiB, 1, Step::Fine}, {11.01, 9 * kMiB, 1, Step::Low}}},
        {"a file that does not grow needs nothing", {{6, kMiB, 0, Step::Fine}, {12, kMiB, 0, Step::Fine}}},
        {"an empty file leaves no rate",
         {{6, 0, 0, Step::Fine}, {12, kMiB, 0, Step::Fine}, {18, 2 * kMiB, 0, Step::Low}}},
        {"a size that cannot be read", {{6, std::nullopt, kMiB, Step::Fails}}},
        {"free space that cannot be read", {{6, kMiB, gone, Step::Fails}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir dir;
        const std::string path = (dir / "r.mcap").string();
        const auto start = std::chrono::steady_clock::now();
        auto now = start;
        const Step* step = nullptr;
        StorageGuard guard(
            path, [&] { return now; },
            [&](const std::string& p) {
                // The guard must ask about free space for the recording's own path.
                EXPECT_EQ(p, path);
                return step->free;
            });
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at);
            step = &s;
            now = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(s.at));
            if (s.size) {
                // Append mode creates a missing file without truncating it, then resize_file sets
                // the exact size. A step without a size deletes the file so that its size cannot
                // be read.
                std::ofstream(path, std::ios::app).close();
                fs::resize_file(path, *s.size);
            } else {
                fs::remove(path);
            }
            auto low = guard.check();
            if (s.outcome == Step::Fails) {
                EXPECT_FALSE(low);
                continue;
            }
            ASSERT_TRUE(low) << low.error().to_string();
            EXPECT_EQ(low->has_value(), s.outcome == Step::Low);
        }
    }
}

TEST(StorageGuard, ReportsTheRateTheSpaceAndTheNeed) {
    tavrolune_testing::TempDir dir;
    const std::string path = (dir / "r.mcap").string();
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    StorageGuard guard(
        path, [&] { return now; },
        [](const std::string&) -> tavrolune::Result<std::uint64_t> { return 1000; });
    Capture capture;
    std::ofstream(path).close();
    fs::resize_file(path, 6'000'000);
    // The first check at 6 s only notes 6,000,000 bytes.
    now = start + 6s;
    ASSERT_TRUE(guard.check());
    fs::resize_file(path, 12'000'000);  // 1 MB/s over the next 6 s
    now = start + 12s;
    auto low = guard.check();
    ASSERT_TRUE(low && low->has_value());
    // 6,000,000 bytes of growth over 6 s is 1e6 B/s, so a minute needs 60,000,000 bytes against
    // the 1000 available.
    EXPECT_DOUBLE_EQ((*low)->growth_rate, 1e6);
    EXPECT_EQ((*low)->available, 1000u);
    EXPECT_EQ((*low)->needed, 60'000'000u);
    EXPECT_TRUE(capture.contains(Level::Debug, "Storage check - Time since last check: 6.00s"));
    // Sizes are logged in units of 1,048,576 bytes: 12,000,000 gives 11.44, 6,000,000 gives 5.72,
    // 1e6 B/s gives 0.95, 60,000,000 gives 57.22 and 1000 bytes gives 0.00.
    EXPECT_TRUE(capture.contains(
        Level::Debug,
        "Storage stats:\n- Current file size: 11.44 MB\n- Last file size: 5.72 MB\n- Growth rate: 0.95 MB/s\n"
        "- Available space: 0.00 MB\n- Estimated space needed (1min): 57.22 MB\n- Time difference: 6.00s"));
}

}  // namespace
}  // namespace tavrolune_recorder

/*
 * Checks read_file against a table of paths and size bounds. Each path is read twice, once into a
 * std::string and once into a byte vector, and both results must agree on content or on error
 * text. Accepted rows must come back whole. Refused rows must carry an ErrorKind and a message
 * that names the path, covering oversize, non-regular and missing files. A FIFO made in a
 * temporary directory and /dev/zero cover the non-regular refusals, and /proc/self/cmdline covers
 * a file whose measured size is 0.
 */
#include "tavrolune-core/src/fd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/src/testing.hpp"

namespace tavrolune {
namespace {

using ::testing::HasSubstr;

TEST(ReadFile, ReadsARegularFileWholeUpToItsBoundAndRefusesEverythingElse) {
    tavrolune_testing::TempDir dir;
    const auto fifo = dir / "fifo";
    // No process ever opens this FIFO for writing, so its row passes only if read_file refuses it
    // without waiting for data.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text(70000, 'x');  // more than one read's worth
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::size_t max_bytes;
        std::optional<std::string> content;  // nothing: refused
        // The kind and message fields are read only for rows whose content is empty. Accepted rows
        // leave them unchecked.
        ErrorKind kind;
        std::string message;
    };
    // The first and third rows share the bound of 70000 bytes. Exactly 70000 bytes is accepted,
    // while 70001 bytes is refused and the message names the 70000.
    const Case cases[] = {
        {"a file at its bound", dir.write("at.txt", text), text.size(), text, ErrorKind::Internal, ""},
        {"an empty file", dir.write("empty.txt", ""), 0, "", ErrorKind::Internal, ""},
        {"one byte over", dir.write("over.txt", text + "y"), text.size(), std::nullopt,
         ErrorKind::InvalidArgument, (dir / "over.txt").string() + " is larger than 70000 bytes"},
        // Its size reads 0, its content is longer: what it grows to while read counts.
        {"a file that reads longer than it measures", "/proc/self/cmdline", 4, std::nullopt,
         ErrorKind::InvalidArgument, "/proc/self/cmdline is larger than 4 bytes"},
        {"a FIFO nobody writes to", fifo, 100, std::nullopt, ErrorKind::InvalidArgument,
         fifo.string() + " is not a regular file"},
        {"a device that never ends", "/dev/zero", 100, std::nullopt, ErrorKind::InvalidArgument,
         "/dev/zero is not a regular file"},
        {"a directory", dir.path(), 100, std::nullopt, ErrorKind::InvalidArgument,
         dir.path().string() + " is not a regular file: Is a directory"},
        {"a missing file", dir / "absent", 100, std::nullopt, ErrorKind::NotFound,
         "open " + (dir / "absent").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both containers are filled from the same path and bound, so any difference between the
        // two instantiations shows up per row.
        const auto as_text = read_file<std::string>(c.path, c.max_bytes);
        const auto as_bytes = read_file<std::vector<std::uint8_t>>(c.path, c.max_bytes);
        if (c.content) {
            ASSERT_TRUE(as_text) << as_text.error().to_string();
            ASSERT_TRUE(as_bytes) << as_bytes.error().to_string();
            EXPECT_EQ(*as_text, *c.content);
            EXPECT_EQ(*as_bytes, std::vector<std::uint8_t>(c.content->begin(), c.content->end()));
            continue;
        }
        ASSERT_FALSE(as_text);
        ASSERT_FALSE(as_bytes);
        EXPECT_EQ(as_text.error().kind, c.kind);
        // The message is matched as a substring, because the full text may carry more around the
        // part the row names.
        EXPECT_THAT(as_text.error().to_string(), HasSubstr(c.message));
        // Refusals must not depend on the container type: the byte read must report the very same
        // text as the string read.
        EXPECT_EQ(as_bytes.error().to_string(), as_text.error().to_string());
    }
    // Read whole when the bound allows, although its size reads 0.
    const auto cmdline = read_file<std::string>("/proc/self/cmdline", 1 << 20);
    ASSERT_TRUE(cmdline) << cmdline.error().to_string();
    // The test binary's own name appears in its command line. A bound of 1 << 20, that is 1048576
    // bytes, leaves room for the full argument list.
    EXPECT_THAT(*cmdline, HasSubstr("tavrolune_core_test"));
}

}  // namespace
}  // namespace tavrolune

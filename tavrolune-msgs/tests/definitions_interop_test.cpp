// The tests' reader of message-definition texts held to a public one: @foxglove/rosmsg under
// Node.js reads every text of the schema folder, and both print what they read in one form.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrolune-msgs/tests/msg_definitions.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_msgs {
namespace {

const std::filesystem::path kNpm = TAVROLUNE_NPM_DIR;
const std::filesystem::path kSchemas = TAVROLUNE_SCHEMA_DIR;

// "tavrolune_msgs/msg/Detect.msg" holds "tavrolune_msgs/Detect" first.
std::string own_name(const std::filesystem::path& relative) {
    return relative.begin()->string() + "/" + relative.stem().string();
}

TEST(DefinitionReader, ReadsEveryTextAsRosmsgDoes) {
    if (auto why = tavrolune_testing::npm_package_unavailable("@foxglove/rosmsg")) GTEST_SKIP() << *why;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSchemas))
        if (entry.is_regular_file() && entry.path().extension() == ".msg")
            files.push_back(std::filesystem::relative(entry.path(), kSchemas));
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.string() < b.string(); });
    ASSERT_EQ(files.size(), 20u);
    std::string ours;
    for (const std::filesystem::path& file : files) {
        const std::string text = tavrolune_testing::read_file(kSchemas / file);
        ours += "FILE " + file.string() + "\n" +
                testing::definitions_text(testing::parse_definitions(text, own_name(file)));
    }

    tavrolune_testing::ProgramProcess node(
        "node", {std::string(TAVROLUNE_INTEROP_DIR) + "/definitions.js", kNpm.string(), kSchemas.string()});
    ASSERT_EQ(node.wait_exit(std::chrono::seconds(60)), 0) << node.err();
    EXPECT_EQ(ours, node.out());
}

}  // namespace
}  // namespace tavrolune_msgs

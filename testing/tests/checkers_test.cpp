#include "testing/src/checkers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/src/fake_commands.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_testing {
namespace {

using ::testing::HasSubstr;

// What the test skips say of the node that `node --version` finds: only 20 and newer run the
// checkers.
TEST(NodeUnavailable, NamesWhatIsWrongWithTheNodeFound) {
    struct Case {
        const char* answer;
        int status;
        const char* says;  // nothing: the node is fit
    };
    const Case cases[] = {
        {"v20.0.0\n", 0, nullptr},
        {"v22.11.0\n", 0, nullptr},
        {"v18.20.4\n", 0, "Node.js v18.20.4 is older than 20"},
        {"v19.9.0\n", 0, "Node.js v19.9.0 is older than 20"},
        {"v20.0.0\n", 1, "no node on the search path"},
        {"node\n", 0, "no version number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        FakeCommands fakes({"node"});
        fakes.reply("node", "--version", c.answer, "", c.status);
        const auto why = node_unavailable(fakes.search_path());
        if (c.says == nullptr) {
            EXPECT_EQ(why, std::nullopt);
        } else {
            ASSERT_TRUE(why);
            EXPECT_THAT(*why, HasSubstr(c.says));
        }
    }
    TempDir empty;
    const auto none = node_unavailable(empty.path().string());
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, HasSubstr("no node on the search path"));
}

}  // namespace
}  // namespace tavrolune_testing

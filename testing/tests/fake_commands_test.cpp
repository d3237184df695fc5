#include "testing/src/fake_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tavrolune-core/src/process.hpp"

namespace tavrolune_testing {
namespace {

using tavrolune::process::Command;
using ::testing::ElementsAre;

TEST(FakeCommands, WholeArgumentRepliesComeBeforeLastArgumentOnes) {
    FakeCommands fakes({"systemctl"}, {"MCAP_FILE", "UNSET_HERE"});
    fakes.reply("systemctl", "unit", "by last\n", "", 3);
    fakes.reply_to("systemctl", {"is-enabled", "--", "unit"}, "enabled\n", "warn", 0);
    const auto run = [&](std::vector<std::string> args) {
        Command command{"systemctl", std::move(args)};
        command.search_path = fakes.search_path();
        command.environment = {{"MCAP_FILE", "/data/a b.mcap"}};
        return tavrolune::process::output(command);
    };
    auto active = run({"is-active", "--", "unit"});
    auto enabled = run({"is-enabled", "--", "unit"});
    ASSERT_TRUE(active && enabled);
    EXPECT_EQ(active->standard_output, "by last\n");
    EXPECT_EQ(WEXITSTATUS(active->status), 3);
    EXPECT_EQ(enabled->standard_output, "enabled\n");
    EXPECT_EQ(enabled->standard_error, "warn");
    EXPECT_EQ(WEXITSTATUS(enabled->status), 0);
    EXPECT_THAT(fakes.calls(), ElementsAre(ElementsAre("systemctl", "is-active", "--", "unit"),
                                           ElementsAre("systemctl", "is-enabled", "--", "unit")));
    EXPECT_THAT(fakes.environments(), ElementsAre(ElementsAre("MCAP_FILE=/data/a b.mcap"),
                                                  ElementsAre("MCAP_FILE=/data/a b.mcap")));
}

}  // namespace
}  // namespace tavrolune_testing

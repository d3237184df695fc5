#include "tavrolune-core/src/service_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrolune::service_manager {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> argv(const process::Command& command) {
    std::vector<std::string> words{command.program};
    words.insert(words.end(), command.args.begin(), command.args.end());
    return words;
}

TEST(ServiceManager, EveryNameComesAfterTheEndOfOptionsAndSudoGoesFirst) {
    struct Case {
        const char* name;
        process::Command command;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"a stop", command("stop", {"camera"}), {"systemctl", "stop", "--", "camera"}},
        // A name that looks like an option is still a name.
        {"a name beginning with a dash",
         command("is-active", {"-H"}),
         {"systemctl", "is-active", "--", "-H"}},
        {"options before the names",
         command("show", {"recorder"}, {"--property=ExecMainStatus"}),
         {"systemctl", "show", "--property=ExecMainStatus", "--", "recorder"}},
        {"an environment setting",
         command("set-environment", {"MCAP_FILE=/data/a b.mcap"}),
         {"systemctl", "set-environment", "--", "MCAP_FILE=/data/a b.mcap"}},
        {"with the superuser's rights",
         as_superuser(command("isolate", {"replay.target"})),
         {"sudo", "systemctl", "isolate", "--", "replay.target"}},
        {"another program with the superuser's rights",
         as_superuser({"rm", {"-rf", "--", "/data/a.mcap"}}),
         {"sudo", "rm", "-rf", "--", "/data/a.mcap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(argv(c.command), ElementsAreArray(c.words));
    }
}

}  // namespace
}  // namespace tavrolune::service_manager

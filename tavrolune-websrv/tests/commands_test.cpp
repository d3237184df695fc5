/*
 * Tests the Reaper, which takes launched processes and reaps them as they end, and the ChildSlot,
 * which holds one child unreaped until it is replaced or released. It also tests how commands are
 * built from the control state. A process counts as gone only when kill(pid, 0) fails, so a zombie
 * still counts as present. The last test runs a command through the fakes, which record only the
 * MCAP_FILE and STORAGE variables, so what the fakes saw can be compared with the state's
 * environment.
 */
#include "tavrolune-websrv/src/commands.hpp"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrolune-websrv/tests/control_fixture.hpp"

namespace tavrolune_websrv {
namespace {

using ::testing::ElementsAre;
namespace process = tavrolune::process;

// Whether the process is gone from the table: a zombie still answers kill(pid, 0).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST(Reaper, ReapsAdoptedChildrenAsTheyEnd) {
    Reaper reaper;
    auto quick = process::launch({"sh", {"-c", "exit 0"}});
    auto slow = process::launch({"sleep", {"30"}});
    ASSERT_TRUE(quick && slow);
    const pid_t quick_pid = quick->pid();
    const pid_t slow_pid = slow->pid();
    reaper.adopt(std::move(*quick));
    reaper.adopt(std::move(*slow));
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return gone(quick_pid); }));
    // Once the quick child has been reaped, only the sleeping one is still counted.
    EXPECT_EQ(reaper.waiting(), 1u);
    ::kill(slow_pid, SIGKILL);
    // After the kill, the reaper has to reap the process and also drop it from its count. Both
    // conditions are checked together.
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return gone(slow_pid) && reaper.waiting() == 0; }));
}

TEST(ChildSlot, AReplacedChildIsReapedNotSignalled) {
    Reaper reaper;
    ChildSlot slot(reaper);
    auto first = process::launch({"sh", {"-c", "exit 0"}});
    auto second = process::launch({"sleep", {"30"}});
    ASSERT_TRUE(first && second);
    const pid_t first_pid = first->pid();
    const pid_t second_pid = second->pid();
    slot.put(std::move(*first));
    // While the slot holds it, an ended child stays in the table for whoever asks after it.
    ASSERT_TRUE(tavrolune_testing::wait_until([&] {
        return tavrolune_testing::read_file("/proc/" + std::to_string(first_pid) + "/stat").find(") Z") !=
               std::string::npos;
    }));
    // Putting in a second child hands the first, already ended, to the reaper. The wait below
    // proves that it was reaped.
    slot.put(std::move(*second));
    EXPECT_EQ(slot.pid(), second_pid);
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return gone(first_pid); }));
    // Clearing only releases the child; the running sleep is not signalled.
    slot.clear();
    EXPECT_FALSE(slot.pid());
    EXPECT_FALSE(gone(second_pid));  // released, still running
    ::kill(second_pid, SIGKILL);
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return gone(second_pid); }));
}

TEST(ControlCommand, SearchPathEnvironmentAndForm) {
    FakeSystem system;
    system.state().environment.set("MCAP_FILE", "/old");
    // The later value replaces the earlier one, and it is the value the command run below sees.
    system.state().environment.set("MCAP_FILE", "/data/a b.mcap");
    // The command's environment holds only the pairs passed here, in the order given, and not the
    // state's own environment.
    const process::Command command = control_command(system.state(), {"tavrolune-recorder", {"--all-topics"}},
                                                     {{"STORAGE", "./rec\"x"}, {"MCAP_FILE", "/mine"}});
    EXPECT_EQ(command.search_path, system.state().root.search_path);
    EXPECT_THAT(command.environment, ElementsAre(std::pair<std::string, std::string>{"STORAGE", "./rec\"x"},
                                                 std::pair<std::string, std::string>{"MCAP_FILE", "/mine"}));
    // Only the variables named in the second argument are shown, in front of the quoted words. The
    // embedded quote is escaped with a backslash.
    EXPECT_EQ(command_line_form(command, {{"STORAGE", "./rec\"x"}}),
              R"(STORAGE="./rec\"x" "tavrolune-recorder" "--all-topics")");
    auto ran = run_status(system.state(), {"systemctl", {"status", "--", "x"}});
    ASSERT_TRUE(ran);
    // Only the state's MCAP_FILE reached the fake, with its later value and its space intact.
    EXPECT_THAT(system.fakes().environments(), ElementsAre(ElementsAre("MCAP_FILE=/data/a b.mcap")));
}

}  // namespace
}  // namespace tavrolune_websrv

/*
 * Tests the service side of replay. One part maps each topic to the unit named by its first path
 * component through the loaded table. The other part stops those units with the service manager.
 * The stop tests put fake systemctl commands first on the search path, so every call is recorded
 * and its output and exit code are scripted. Captured log lines then show the level and text of
 * each outcome.
 */
#include "tavrolune-replay/src/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tavrolune-core/src/log.hpp"
#include "testing/src/fake_commands.hpp"

namespace tavrolune_replay::services {
namespace {

using tavrolune::log::Capture;
using tavrolune::log::Level;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(ServiceTable, TheFirstComponentOfATopicNamesItsUnit) {
    const ServiceTable table = load_table();
    struct Case {
        const char* topic;
        const char* unit;
    };
    // One leading "/" or "rt/" is removed, and the first remaining component is looked up. For
    // example, "rt/radar/cube" gives "radar", which maps to "radarpub". A name missing from the
    // table gives "NONE".
    const Case cases[] = {
        {"/camera/h264", "camera"},
        {"rt/radar/cube", "radarpub"},
        {"/gps", "navsat"},
        {"/lidar/points", "lidarpub"},
        {"/imu", "imu"},
        {"/local_time", "local_time"},
        {"/fusion/x", "fusion"},
        {"/model/boxes2d", "model"},
        {"/tf_static", "NONE"},
        {"/weather/x", "NONE"},
        {"//camera", "NONE"},      // only one "/" is removed
        {"/Camera/h264", "NONE"},  // case-sensitive
        {"camera", "camera"},      // neither prefix: the text itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(service_for_topic(table, c.topic), c.unit);
    }
    // The two camera topics give "camera" once, and /tf_static, which maps to NONE, gives no unit.
    EXPECT_THAT(units_for_topics(table, {"/camera/h264", "/camera/info", "/model/boxes2d", "/tf_static"}),
                ElementsAre("camera", "model"));
}

// The process's search path with the fakes first, for one test.
class FakePath {
public:
    // Saves the current search path and puts the fakes' folder in its place for the object's
    // lifetime.
    explicit FakePath(const tavrolune_testing::FakeCommands& fakes) : saved_(std::getenv("PATH")) {
        ::setenv("PATH", fakes.search_path().c_str(), 1);
    }
    // The path is restored in the destructor, so it is reset even when an ASSERT ends the test
    // early, and later tests see the original path.
    ~FakePath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

TEST(StopServices, EachUnitOnceDirectlyWithoutShellAndEveryOutcomeLogged) {
    tavrolune_testing::FakeCommands fakes({"systemctl"});
    // The model unit fails with output on stderr and exit code 5.
    fakes.reply("systemctl", "model", "", "Failed to stop model.service: Unit model.service not loaded.\n",
                5);
    fakes.reply("systemctl", "camera", "", "", 1);  // a failure without output is only a debug line
    const FakePath path(fakes);
    // The capture is set at Debug level, because several of the checked lines are debug lines.
    Capture capture(tavrolune::log::Filter::at(Level::Debug));
    ASSERT_TRUE(
        stop_services(load_table(), {"/camera/h264", "/camera/info", "/model/boxes2d", "/tf_static"}));
    // Each unit is stopped once, by a direct argument list with "--" before the unit name. The
    // order of the calls is not checked.
    EXPECT_THAT(fakes.calls(), UnorderedElementsAre(ElementsAre("systemctl", "stop", "--", "camera"),
                                                    ElementsAre("systemctl", "stop", "--", "model")));
    EXPECT_TRUE(capture.contains(Level::Debug, "topic /tf_static refers to service NONE"));
    EXPECT_TRUE(capture.contains(Level::Debug, "Stopping service camera"));
    // The status is the raw wait status, so exit code 5 shows as 5 × 256 = 1280. Likewise,
    // camera's exit code 1 shows as 256 below.
    EXPECT_TRUE(
        capture.contains(Level::Warn,
                         "Output when stopping service model: Output { status: 1280, stdout: \"\", stderr: "
                         "\"Failed to stop model.service: Unit model.service not loaded.\\n\" }"));
    EXPECT_TRUE(capture.contains(Level::Debug, "Output when stopping service camera: Output { status: 256"));
    EXPECT_FALSE(capture.contains(Level::Warn, "Output when stopping service camera"));
    // Both units are reported as stopped even though both stop commands failed.
    EXPECT_TRUE(capture.contains(Level::Info, "Stopped service camera"));
    EXPECT_TRUE(capture.contains(Level::Info, "Stopped service model"));
}

TEST(StopServices, AServiceManagerThatCannotBeStartedIsAWarning) {
    tavrolune_testing::FakeCommands fakes(
        std::vector<std::string>{});  // an empty folder: no systemctl anywhere on the path
    // The path is set by hand and restored right after the call, before any assertion can end the
    // test.
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", fakes.bin().c_str(), 1);
    Capture capture;
    const auto stopped = stop_services(load_table(), {"/camera/h264"});
    ::setenv("PATH", saved.c_str(), 1);
    // A service manager that cannot be started does not make stop_services fail; the launch error
    // is logged as a warning with errno 2.
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(capture.contains(
        Level::Warn, "Error when stopping service camera: No such file or directory (os error 2)"));
    EXPECT_TRUE(capture.contains(Level::Info, "Stopped service camera"));
}

TEST(StopServices, NoTopicsStartNothing) {
    tavrolune_testing::FakeCommands fakes({"systemctl"});
    const FakePath path(fakes);
    ASSERT_TRUE(stop_services(load_table(), {}));
    // Topics that map only to NONE start no command, just as an empty list does.
    ASSERT_TRUE(stop_services(load_table(), {"/tf_static", "/weather"}));
    EXPECT_TRUE(fakes.calls().empty());
}

}  // namespace
}  // namespace tavrolune_replay::services

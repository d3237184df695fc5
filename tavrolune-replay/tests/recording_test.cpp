/*
 * Tests the reading side of recordings: the topic set of an MCAP file, taken from its summary or
 * else from the messages that still parse; the texts of failures to open or map a file; the choice
 * of recorded topics to replay from include and ignore keys; and the picture bound from camera
 * information. Each test writes files with the Recording fixture into a temporary folder, maps
 * them with open_and_map, and passes the mapped bytes to the function under test. Where the
 * outcome is a log line, a Capture is opened first and checked afterwards.
 */
#include "tavrolune-replay/src/recording.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-replay/tests/fixtures.hpp"

namespace tavrolune_replay::recording {
namespace {

using namespace tavrolune_replay::testing;
using tavrolune::log::Capture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Views the mapped bytes as a span. No copy is made, so the span is valid only while the Mapping
// lives.
std::span<const std::uint8_t> bytes(const tavrolune::Mapping& m) { return {m.data(), m.size()}; }

// Counts the captured lines whose message contains the text anywhere. This lets a test require
// that an error was logged exactly once, not merely that it was logged.
int count_lines(const Capture& capture, const std::string& text) {
    int n = 0;
    for (const auto& line : capture.lines()) n += line.message.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Runs list_topics into an anonymous temporary file and reads everything back. The rewind is
// needed because after writing, the position sits at the end, and fgetc would return EOF at once.
std::string listed(const tavrolune::Mapping& m) {
    std::FILE* out = std::tmpfile();
    list_topics(bytes(m), out);
    std::rewind(out);
    std::string text;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text += static_cast<char>(c);
    std::fclose(out);
    return text;
}

// A 600-byte payload whose bytes from offset 8 onward are all 0xAB. The cut test passes marked(3)
// both to write and to cut_inside.
std::vector<std::uint8_t> marked(std::uint32_t n) {
    auto data = payload(n, 600);
    std::fill(data.begin() + 8, data.end(), 0xAB);
    return data;
}

TEST(RecordingTopics, FromTheSummaryWhenItListsChannelsElseFromTheMessages) {
    tavrolune_testing::TempDir dir;
    {
        // Channels without messages count when the summary gives them; a topic of two channels once.
        Recording r(dir / "summary.mcap");
        // This channel never gets a message, yet it appears in the result because the summary
        // lists it.
        r.channel("/camera/h264", "foxglove_msgs/msg/CompressedVideo");
        const auto info = r.channel("/camera/info", "sensor_msgs/msg/CameraInfo");
        const auto again = r.channel("/camera/info", "sensor_msgs/msg/CameraInfo");
        // Each of the two channels of /camera/info gets one message.
        r.write(info, kStart, payload(1));
        r.write(again, kStart + 1, payload(2));
        r.finish();
    }
    {
        // Cut inside the last message: no summary, the messages before the damage give the topics.
        Recording r(dir / "cut.mcap", tavrolune_mcap::Compression::None, false);
        const auto a = r.channel("/a", "std_msgs/msg/String");
        const auto b = r.channel("/b", "std_msgs/msg/String");
        const auto c = r.channel("/c", "std_msgs/msg/String");
        r.write(a, kStart, payload(1));
        r.write(b, kStart + 1, payload(2));
        // /c is declared and written, but its only message is the damaged one, so the topic set
        // stops at /b.
        r.write(c, kStart + 2, marked(3));
        r.cut_inside(marked(3));
    }
    tavrolune_testing::TempDir empty_dir;
    // An empty regular file, for the case with nothing to parse at all.
    const auto empty_path = empty_dir.write("empty.mcap", "");

    const auto summary = open_and_map(dir / "summary.mcap");
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_THAT(topic_set(bytes(*summary)), ElementsAre("/camera/h264", "/camera/info"));
    // list_topics writes one topic per line, each ending in a newline.
    EXPECT_EQ(listed(*summary), "/camera/h264\n/camera/info\n");

    const auto cut = open_and_map(dir / "cut.mcap");
    ASSERT_TRUE(cut) << cut.error().to_string();
    {
        // The capture collects only while this scope lasts, so the count below sees only the call
        // inside it.
        Capture capture;
        EXPECT_THAT(topic_set(bytes(*cut)), ElementsAre("/a", "/b"));
        // The damaged message is logged once, and the topics read before it are still returned.
        EXPECT_EQ(count_lines(capture, "Could not parse mcap message: "), 1);
    }

    const auto empty = open_and_map(empty_path);
    ASSERT_TRUE(empty) << empty.error().to_string();
    // An empty regular file maps with size 0, unlike the device in the open test.
    EXPECT_EQ(empty->size(), 0u);
    {
        Capture capture;
        // With nothing parsed, the listing prints its not-found text to the stream, and the parse
        // failure is logged once.
        EXPECT_EQ(listed(*empty), "Did not find any topics in MCAP\n");
        EXPECT_EQ(count_lines(capture, "Could not parse mcap file: "), 1);
    }
}

TEST(RecordingOpen, FailureTextsNameThePathQuotedAndTheSystemError) {
    tavrolune_testing::TempDir dir;
    // The name holds quotes and a tab so that the check below sees how the path is escaped in the
    // error text.
    const auto missing = open_and_map(dir / "no \"such\"\tfile.mcap");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, tavrolune::ErrorKind::NotFound);
    EXPECT_THAT(missing.error().to_string(), StartsWith("Couldn't open MCAP file: \""));
    // The path is shown quoted with backslash escapes, for example \" and \t, followed by the
    // system message and its errno, 2.
    EXPECT_THAT(missing.error().to_string(),
                HasSubstr("no \\\"such\\\"\\tfile.mcap\" No such file or directory (os error 2)"));
    // A folder opens but cannot be mapped.
    const auto folder = open_and_map(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error().to_string(), StartsWith("Couldn't map MCAP file: "));
    // Only the errno marker is checked, because the number for a folder is not pinned here.
    EXPECT_THAT(folder.error().to_string(), HasSubstr("(os error "));
    // A device that reports no size is no empty recording: it cannot be mapped either.
    const auto device = open_and_map("/dev/null");
    ASSERT_FALSE(device);
    // The whole text is checked here, including errno 19.
    EXPECT_EQ(device.error().to_string(), "Couldn't map MCAP file: No such device (os error 19)");
}

TEST(TopicSelection, SelectionKeysIncludeIgnoreKeysWinAndKeysAreRtPlusTheTopic) {
    const TopicSet recorded = {"/camera/h264", "/camera/info", "/model/boxes2d", "/camera/dma", "tf_static"};
    struct Case {
        const char* name;
        std::vector<std::string> topics, ignore;
        TopicSet expected;
    };
    const Case cases[] = {
        {"no keys select all", {}, {}, recorded},
        {"a wildcard", {"rt/camera/**"}, {}, {"/camera/h264", "/camera/info", "/camera/dma"}},
        {"wildcard less one", {"rt/camera/**"}, {"rt/camera/info"}, {"/camera/h264", "/camera/dma"}},
        {"a single chunk wildcard", {"rt/*/h264"}, {}, {"/camera/h264"}},
        {"listed in both is not replayed",
         {"rt/camera/h264", "rt/model/boxes2d"},
         {"rt/camera/h264"},
         {"/model/boxes2d"}},
        {"no separator is added", {"rtcamera/**", "rttf_static"}, {}, {"tf_static"}},
        {"a key that matches nothing", {"rt/radar/**"}, {}, {}},
        {"ignore only", {}, {"rt/camera/**"}, {"/model/boxes2d", "tf_static"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace names the failing case in the test output.
        EXPECT_EQ(select_topics(recorded, c.topics, c.ignore), c.expected);
    }
}

TEST(TopicSelection, ARecordedTopicWithoutValidKeyIsSkippedWithAWarning) {
    // A trailing slash and a double slash each give an empty chunk, and "#" appears in the third
    // name. None of them yields a valid key.
    for (const std::string topic : {"/camera/", "/a//b", "/a/#"}) {
        SCOPED_TRACE(topic);
        Capture capture;
        // The valid topic next to the bad one is still selected.
        EXPECT_EQ(select_topics({"/ok", topic}, {}, {}), TopicSet{"/ok"});
        EXPECT_TRUE(capture.contains(
            tavrolune::log::Level::Warn,
            "mcap topic " + topic + " cannot be converted to valid zenoh topic; it is skipped"));
    }
}

// A recorded topic with a wildcard names every key it matches: a put on it would reach all their
// subscribers. It is skipped with its reason, even when a selection key includes it.
TEST(TopicSelection, ARecordedTopicWithAWildcardIsSkippedWithAWarning) {
    for (const std::string topic : {"/camera/**", "/camera/*", "/*", "/camera/h$*", "/a/$*/b", "/**/x"}) {
        SCOPED_TRACE(topic);
        Capture capture;
        EXPECT_EQ(select_topics({"/ok", topic}, {"rt/**"}, {}), TopicSet{"/ok"});
        EXPECT_TRUE(capture.contains(
            tavrolune::log::Level::Warn,
            "mcap topic " + topic + " holds a wildcard and names no single key; it is skipped"));
    }
    // A dollar sign without a star is no wildcard but no key either; a verbatim chunk is a key.
    EXPECT_EQ(select_topics({"/a/b$c", "/@x/y"}, {}, {}), TopicSet{"/@x/y"});
}

// The bound of a recording's pictures comes from the first camera information of each camera:
// the widest and the tallest of them; a first one that cannot be read gives nothing.
TEST(CameraSize, TheWidestAndTallestOfEachCamerasFirstInformation) {
    // Encodes a CameraInfo with only its width and height set. value() unwraps the encode result.
    const auto info = [](std::uint32_t width, std::uint32_t height) {
        tavrolune_msgs::CameraInfo camera;
        camera.width = width;
        camera.height = height;
        return tavrolune_msgs::encode(camera).value();
    };
    constexpr auto kInfo = tavrolune_msgs::CameraInfo::kTypeName;
    struct Message {
        std::string topic;
        std::string schema;
        std::vector<std::uint8_t> data;
    };
    struct Case {
        const char* name;
        std::vector<Message> messages;
        bool summary;
        std::optional<video_decode::Size> expected;
    };
    // Worked numbers for the first case: the first /camera/info is 640×480 and the first
    // /side/info is 1280×400. The widest is 1280 and the tallest is 480, and the later 4000×4000
    // does not count. For the last case, the first entries are 320×240 and 200×300, which gives
    // {320, 300}. A width of 0, an unreadable first entry, or no camera topic at all each give no
    // size.
    const Case cases[] = {
        {"two cameras, later information not read",
         {{"/camera/info", std::string(kInfo), info(640, 480)},
          {"/side/info", std::string(kInfo), info(1280, 400)},
          {"/camera/info", std::string(kInfo), info(4000, 4000)}},
         true,
         video_decode::Size{1280, 480}},
        {"no camera information",
         {{"/camera/jpeg", "sensor_msgs/msg/CompressedImage", payload(1)}},
         true,
         {}},
        {"a first one unreadable",
         {{"/camera/info", std::string(kInfo), payload(1)},
          {"/camera/info", std::string(kInfo), info(640, 480)}},
         true,
         {}},
        {"a side of 0", {{"/camera/info", std::string(kInfo), info(0, 480)}}, true, {}},
        {"no summary: every message read, the first of each camera counted",
         {{"/camera/info", std::string(kInfo), info(320, 240)},
          {"/camera/info", std::string(kInfo), info(4000, 4000)},
          {"/side/info", std::string(kInfo), info(200, 300)}},
         false,
         video_decode::Size{320, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune_testing::TempDir dir;
        Recording r(dir / "r.mcap", tavrolune_mcap::Compression::None, c.summary);
        std::map<std::string, std::uint16_t> channels;
        std::uint64_t t = kStart;
        for (const Message& m : c.messages) {
            // Each topic gets one channel, which its later messages reuse. This makes the second
            // /camera/info message a later message of the same camera.
            if (!channels.contains(m.topic)) channels[m.topic] = r.channel(m.topic, m.schema);
            // Timestamps rise by one second per message, starting a second after kStart.
            r.write(channels[m.topic], t += kSecond, m.data);
        }
        const auto end = marked(99);
        // A final message on /end, so that in the no-summary case the cut damages only this
        // message and every camera message before it stays readable.
        r.write(r.channel("/end", ""), t + kSecond, end);
        if (c.summary) {
            r.finish();
        } else {
            r.cut_inside(end);
        }
        const auto mapped = open_and_map(r.path());
        ASSERT_TRUE(mapped);
        EXPECT_EQ(camera_size(bytes(*mapped)), c.expected);
    }
}

}  // namespace
}  // namespace tavrolune_replay::recording

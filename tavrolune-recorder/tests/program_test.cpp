// The recorder program as a whole, run as its own process inside a private network namespace
// against publishers in other processes (the test publisher, or this test's own session). Every
// file it writes is read back with this project's reader and checked by the public one.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-bus/src/config.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-recorder/src/intake.hpp"
#include "tavrolune-recorder/src/storage.hpp"
#include "tavrolune-recorder/src/topics.hpp"
#include "tavrolune-recorder/tests/payloads.hpp"
#include "tavrolune-recorder/tests/recording.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrolune_testing::ProgramProcess;
using ::testing::HasSubstr;

std::string endpoint_on(std::uint16_t port) { return "tcp/127.0.0.1:" + std::to_string(port); }

class RecorderProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    }

    // The test publisher, listening; returns once its publishers are declared.
    std::string start_publisher(const std::vector<std::string>& topics) {
        const std::string endpoint = endpoint_on(tavrolune_testing::free_tcp_port());
        std::vector<std::string> arguments{"--listen", endpoint};
        arguments.insert(arguments.end(), topics.begin(), topics.end());
        publisher_ = std::make_unique<ProgramProcess>(TAVROLUNE_PUBLISHER_BIN, arguments);
        EXPECT_TRUE(
            tavrolune_testing::wait_until([&] { return publisher_->out().starts_with("ready"); }, 10s))
            << publisher_->err();
        return endpoint;
    }

    // The recorder, its recordings in `storage`, connected to `endpoint` when one is given.
    std::unique_ptr<ProgramProcess> start_recorder(
        std::vector<std::string> arguments, const std::optional<std::string>& endpoint,
        std::map<std::string, std::optional<std::string>> env = {}) {
        arguments.push_back("--no-multicast-scouting");
        if (endpoint) arguments.insert(arguments.end(), {"--connect", *endpoint});
        env.emplace("STORAGE", storage_.path().string());
        env.emplace("LOG_STYLE", "never");
        return std::make_unique<ProgramProcess>(TAVROLUNE_RECORDER_BIN, arguments, env);
    }

    // The path of the "Recording to" line, once the recorder has written it.
    static std::optional<std::string> recording_path_of(const ProgramProcess& recorder) {
        const std::string err = recorder.err();
        const auto at = err.rfind("Recording to ");
        if (at == std::string::npos) return std::nullopt;
        const auto end = err.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        return err.substr(at + 13, end - at - 13);
    }

    std::vector<std::string> stored_files() const {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(storage_.path())) files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }

    tavrolune_testing::TempDir storage_;
    std::unique_ptr<ProgramProcess> publisher_;
};

// Each topic's messages: sequences 0, 1, 2, ... and the publisher's numbers one after another.
void expect_gap_free(const testing::RecordedTopic& topic, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(topic.sequences.empty());
    std::optional<std::uint64_t> previous;
    for (std::size_t i = 0; i < topic.sequences.size(); ++i) {
        ASSERT_EQ(topic.sequences[i], i);
        const auto number = testing::publisher_number(topic.payloads[i]);
        ASSERT_TRUE(number) << "message " << i;
        if (previous) {
            ASSERT_EQ(*number, *previous + 1) << "message " << i;
        }
        previous = number;
    }
}

// The public reader's message counts agree with ours.
void expect_public_reader_agrees(const std::string& path, const testing::Recording& recording,
                                 bool partial = false) {
    if (!testing::public_reader_runs()) return;
    const auto counts = testing::check_with_public_reader({path}, partial);
    ASSERT_TRUE(counts);
    for (const auto& [topic, t] : recording.topics)
        EXPECT_EQ(counts->at(path).at(topic), t.sequences.size()) << topic;
    EXPECT_EQ(counts->at(path).size(), recording.topics.size());
}

TEST_F(RecorderProgram, RecordsListedTopicsForItsDurationWithOneSchemaPerType) {
    const std::string endpoint = start_publisher({"rt/a=sensor_msgs/msg/CompressedImage,200,50",
                                                  "rt/b=sensor_msgs/msg/CompressedImage,300,50",
                                                  "rt/c=foo_msgs/msg/Unknown,100,50", "rt/d=-,100,50"});
    auto recorder = start_recorder({"-t", "2", "-d", "1", "/a", "b", "rt/c", "rt/d", "silent"}, endpoint);
    ASSERT_EQ(recorder->wait_exit(20s), 0) << recorder->err();
    const std::string err = recorder->err();
    for (const char* line :
         {"Subscribed to rt/a and started recording", "Subscribed to rt/b and started recording",
          "Timed out waiting on topic rt/silent",
          "No schema found for topic: rt/c encoding: foo_msgs/msg/Unknown",
          "No schema found for topic: rt/d encoding: application/cdr"}) {
        EXPECT_THAT(err, HasSubstr(line));
    }
    const auto path = recording_path_of(*recorder);
    ASSERT_TRUE(path) << err;
    EXPECT_EQ(fs::path(*path).parent_path(), storage_.path());
    EXPECT_THAT(err, HasSubstr("] Saved MCAP to " + *path + "\n"));
    EXPECT_EQ(stored_files(), std::vector<std::string>{*path});

    const auto recording = testing::read_recording(*path);
    ASSERT_TRUE(recording.summary) << recording.error;
    ASSERT_EQ(recording.summary->schemas.size(), 1u);  // both topics are of one type
    const auto& schema = *recording.summary->schemas.begin()->second;
    EXPECT_EQ(schema.name, "sensor_msgs/msg/CompressedImage");
    EXPECT_EQ(schema.encoding, "ros2msg");
    std::vector<std::string> topics;
    for (const auto& [id, channel] : recording.summary->channels) {
        topics.push_back(channel->topic);
        EXPECT_EQ(channel->schema_id, schema.id);
        EXPECT_EQ(channel->message_encoding, "cdr");
    }
    EXPECT_THAT(topics, ::testing::UnorderedElementsAre("/a", "/b"));
    for (const char* topic : {"/a", "/b"}) {
        const auto& t = recording.topics.at(topic);
        expect_gap_free(t, topic);
        // A topic ends with its first message a whole second after its thread started.
        EXPECT_GE(t.log_times.back() - t.log_times.front(), 900'000'000u) << topic;
    }
    expect_public_reader_agrees(*path, recording);
}

TEST_F(RecorderProgram, AllTopicsRecordsEveryKeySeenInTheWindow) {
    const std::string endpoint = start_publisher(
        {"rt/x=sensor_msgs/msg/CompressedImage,300,100", "rt/y/z=sensor_msgs/msg/CompressedImage,300,100"});
    // Listed topics are left aside with --all-topics.
    auto recorder = start_recorder({"-a", "-t", "1", "-d", "1", "-z", "zstd", "rt/ignored"}, endpoint);
    ASSERT_EQ(recorder->wait_exit(20s), 0) << recorder->err();
    const std::string err = recorder->err();
    EXPECT_THAT(err, HasSubstr("Found rt/x will start recording in 0 seconds"));
    EXPECT_THAT(err, HasSubstr("Found rt/y/z will start recording in 0 seconds"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("rt/ignored")));
    const auto path = recording_path_of(*recorder);
    ASSERT_TRUE(path) << err;
    const auto recording = testing::read_recording(*path);
    ASSERT_TRUE(recording.summary) << recording.error;
    EXPECT_EQ(recording.topics.size(), 2u);
    expect_gap_free(recording.topics.at("/x"), "/x");
    expect_gap_free(recording.topics.at("/y/z"), "/y/z");
    expect_public_reader_agrees(*path, recording);
}

// Past --max-topics, listed or found, topics are not recorded (nor given a thread) and the run
// says once how many were left out; the first ones are recorded as ever.
TEST_F(RecorderProgram, TopicsBeyondMaxTopicsAreLeftOutAndToldOnce) {
    std::vector<std::string> specs;
    for (int i = 0; i < 24; ++i)
        specs.push_back("rt/many/" + std::to_string(i) + "=sensor_msgs/msg/CompressedImage,100,50");
    const std::string endpoint = start_publisher(specs);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string told;
        std::size_t recorded;
    };
    const Case cases[] = {
        {"listed",
         {"--max-topics", "2", "/many/0", "many/1", "rt/many/0", "rt/many/2"},
         "1 topic found beyond --max-topics 2 is not recorded",
         2},
        {"found on the bus",
         {"-a", "--max-topics", "5"},
         "19 topics found beyond --max-topics 5 are not recorded",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"-t", "1", "-d", "1"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto recorder = start_recorder(arguments, endpoint);
        ASSERT_EQ(recorder->wait_exit(20s), 0) << recorder->err();
        const std::string err = recorder->err();
        EXPECT_THAT(err, HasSubstr(c.told));
        EXPECT_EQ(err.find("beyond --max-topics"), err.rfind("beyond --max-topics"));  // once
        const auto path = recording_path_of(*recorder);
        ASSERT_TRUE(path) << err;
        const auto recording = testing::read_recording(*path);
        ASSERT_TRUE(recording.summary) << recording.error;
        EXPECT_EQ(recording.topics.size(), c.recorded);
        if (c.arguments.front() != "-a") {
            EXPECT_TRUE(recording.topics.contains("/many/0") && recording.topics.contains("/many/1"));
        }
    }
}

TEST_F(RecorderProgram, RecordsEveryTopicOfTheCameraProgram) {
    const std::string endpoint = endpoint_on(tavrolune_testing::free_tcp_port());
    ProgramProcess camera(
        TAVROLUNE_CAMERA_BIN,
        {"--camera", "synthetic:boxes", "--camera-size", "640 480", "--stream-size", "640 480", "--h264",
         "--jpeg", "--h264-tiles", "--listen", endpoint, "--no-multicast-scouting"});
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] { return camera.out().find("Opened camera") != std::string::npos; }, 10s))
        << camera.out() << camera.err();
    auto recorder = start_recorder({"-a", "-t", "2", "-d", "1", "-z", "zstd"}, endpoint);
    ASSERT_EQ(recorder->wait_exit(20s), 0) << recorder->err();
    const auto path = recording_path_of(*recorder);
    ASSERT_TRUE(path) << recorder->err();
    const auto recording = testing::read_recording(*path);
    ASSERT_TRUE(recording.summary) << recording.error;
    std::map<std::string, std::string> schemas;
    for (const auto& [topic, t] : recording.topics) {
        schemas[topic] = t.schema;
        for (std::size_t i = 0; i < t.sequences.size(); ++i) ASSERT_EQ(t.sequences[i], i) << topic;
    }
    const std::string video = "foxglove_msgs/msg/CompressedVideo";
    EXPECT_EQ(schemas,
              (std::map<std::string, std::string>{{"/camera/dma", "tavrolune_msgs/msg/DmaBuffer"},
                                                  {"/camera/info", "sensor_msgs/msg/CameraInfo"},
                                                  {"/camera/jpeg", "sensor_msgs/msg/CompressedImage"},
                                                  {"/camera/h264", video},
                                                  {"/camera/h264/tl", video},
                                                  {"/camera/h264/tr", video},
                                                  {"/camera/h264/bl", video},
                                                  {"/camera/h264/br", video},
                                                  {"/tf_static", "geometry_msgs/msg/TransformStamped"}}));
    expect_public_reader_agrees(*path, recording);  // which also decodes every message with its schema
}

TEST_F(RecorderProgram, RunsThatFindNothingToRecordEndWithStatusOne) {
    const std::string endpoint = start_publisher({"rt/live=sensor_msgs/msg/CompressedImage,100,50"});
    tavrolune_testing::TempDir other;
    const std::string plain_file = other.write("plain", "x").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool connect;
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no topics and no --all-topics",
         {},
         true,
         {},
         {"Error: \"No topics are specified and --all-topics flag is FALSE exiting\"\n"}},
        {"a silent bus", {"-a", "-t", "1"}, false, {}, {"Error: \"No valid topics discovered\"\n"}},
        {"a window of 0 seconds", {"-a", "-t", "0"}, true, {}, {"Error: \"No valid topics discovered\"\n"}},
        {"a listed topic that stays silent",
         {"-t", "1", "rt/nothing"},
         true,
         {},
         {"Timed out waiting on topic rt/nothing", "Error: \"No valid topics discovered\"\n"}},
        {"a listed topic that is no key",
         {"-t", "1", "rt/a//b"},
         true,
         {},
         {"Error occurred: failed to declare subscriber: ", "Error: \"No valid topics discovered\"\n"}},
        {"a storage directory that cannot be made",
         {"-t", "2", "rt/live"},
         true,
         {{"STORAGE", plain_file}},
         {"Failed to create STORAGE " + plain_file + ": File exists", "Error: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder =
            start_recorder(c.arguments, c.connect ? std::optional(endpoint) : std::nullopt, c.env);
        ASSERT_EQ(recorder->wait_exit(20s), 1) << recorder->err();
        for (const std::string& line : c.lines) EXPECT_THAT(recorder->err(), HasSubstr(line));
        EXPECT_THAT(recorder->err(), ::testing::Not(HasSubstr("Recording to")));
        EXPECT_TRUE(stored_files().empty());
    }
}

// A stop before anything was received, from the moment the recorder watches for signals on: the
// run says that it made no recording and leaves no file.
TEST_F(RecorderProgram, AStopBeforeAnythingWasReceivedLeavesNoFileAndSaysSo) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto recorder = start_recorder({"-t", "60", "rt/silent"}, std::nullopt);
        ASSERT_GT(recorder->pid(), 0);
        // A second thread, the signal thread, is up: signals are its from now on.
        const fs::path tasks = "/proc/" + std::to_string(recorder->pid()) + "/task";
        ASSERT_TRUE(tavrolune_testing::wait_until([&] {
            std::error_code ec;
            return std::distance(fs::directory_iterator(tasks, ec), fs::directory_iterator()) >= 2;
        }));
        recorder->signal(signal);
        ASSERT_EQ(recorder->wait_exit(20s), 1) << recorder->err();
        EXPECT_THAT(recorder->err(),
                    HasSubstr("Stopped during topic discovery with nothing received: no recording made"));
        EXPECT_THAT(recorder->err(), HasSubstr("Error: \"No valid topics discovered\"\n"));
        EXPECT_THAT(recorder->err(), ::testing::Not(HasSubstr("Recording to")));
        EXPECT_TRUE(stored_files().empty());
    }
}

// This test's own session, listening, publishes numbered messages on a few topics at a steady
// rate with congestion control Block, counting what it has sent.
class NumberedPublishing {
public:
    NumberedPublishing(const std::string& endpoint, std::vector<std::string> keys,
                       std::chrono::microseconds period)
        : keys_(std::move(keys)) {
        tavrolune_bus::Config config;
        EXPECT_TRUE(config.insert_json5("listen/endpoints", "[\"" + endpoint + "\"]"));
        EXPECT_TRUE(config.insert_json5("scouting/multicast/enabled", "false"));
        auto session = tavrolune_bus::Session::open(std::move(config));
        EXPECT_TRUE(session) << session.error().to_string();
        if (!session) return;
        session_.emplace(std::move(*session));
        for (const std::string& key : keys_) {
            tavrolune_bus::PublisherOptions options;
            options.congestion_control = tavrolune_bus::CongestionControl::Block;
            options.encoding = tavrolune_bus::Encoding::cdr("sensor_msgs/msg/CompressedImage");
            auto publisher = session_->declare_publisher(key, options);
            EXPECT_TRUE(publisher);
            if (publisher) publishers_.push_back(std::move(*publisher));
        }
        thread_ = std::thread([this, period] {
            std::vector<testing::Payloads> payloads(publishers_.size(), testing::Payloads(500));
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t n = 0; !stop_; ++n) {
                for (std::size_t k = 0; k < publishers_.size(); ++k)
                    ASSERT_TRUE(publishers_[k].put(payloads[k].make(n)));
                sent_ = n + 1;
                std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(n + 1));
            }
        });
    }
    NumberedPublishing(const NumberedPublishing&) = delete;
    NumberedPublishing& operator=(const NumberedPublishing&) = delete;
    ~NumberedPublishing() { end(); }

    // Messages sent on each topic so far.
    std::uint64_t sent() const { return sent_; }
    const std::vector<std::string>& keys() const { return keys_; }
    void end() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::vector<std::string> keys_;
    std::optional<tavrolune_bus::Session> session_;
    std::vector<tavrolune_bus::Publisher> publishers_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// A message stamp (its seconds being the low 32 bits of the whole seconds) in nanoseconds.
std::uint64_t stamp_ns(const tavrolune_msgs::Time& t) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(t.sec)) * 1'000'000'000u + t.nanosec;
}

// By how much, at most, a message of the file is older than one written before it (by log time).
std::uint64_t most_behind_in_file_ns(const std::string& path) {
    auto file = tavrolune_mcap::MappedFile::open(path);
    EXPECT_TRUE(file) << file.error().to_string();
    if (!file) return 0;
    auto stream = tavrolune_mcap::MessageStream::open(file->bytes());
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return 0;
    std::uint64_t newest = 0, most = 0;
    tavrolune_mcap::MessageView message;
    for (auto more = stream->next(message); more && *more; more = stream->next(message)) {
        newest = std::max(newest, message.header.log_time);
        most = std::max(most, newest - message.header.log_time);
    }
    return most;
}

// Signals the recorder and waits for its end.
std::optional<int> stop_and_wait(ProgramProcess& recorder, int signal) {
    recorder.signal(signal);
    return recorder.wait_exit(60s);
}

// What the recorder received from the moment it subscribed, while it looked for its topics and
// after, is in the file once, in order: a press of the page's button that stops the recording
// during discovery keeps those first seconds, and one that stops it later keeps them too.
TEST_F(RecorderProgram, EveryMessageFromTheFirstSubscriptionOnIsRecordedOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* found_line;                // logged once the topic's first sample came
        int seconds;                           // of messages sent after both topics were found
        std::optional<bool> during_discovery;  // nothing: either, as the machine's pace decides
        int signal;
    };
    const Case cases[] = {
        {"--all-topics, stopped 1 s into discovery", {"-a", "-t", "60"}, "Found ", 1, true, SIGTERM},
        {"listed topics, stopped 4 s into discovery",
         {"-t", "60", "rt/h/one", "rt/h/two", "rt/h/silent"},  // discovery waits on the silent one
         "Subscribed to ",
         4,
         true,
         SIGINT},
        // The recorder as the web server runs it (--all-topics, the 5 s window), stopped by the
        // page's button after 1 s, 4 s and 30 s.
        {"the web server's recorder, stopped 1 s in", {"-a"}, "Found ", 1, std::nullopt, SIGINT},
        {"the web server's recorder, stopped 4 s in", {"-a"}, "Found ", 4, std::nullopt, SIGTERM},
        {"the web server's recorder, stopped 30 s in", {"-a"}, "Found ", 30, false, SIGINT},
    };
    constexpr auto kPeriod = 2ms;  // 500 messages a second on each topic
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string endpoint = endpoint_on(tavrolune_testing::free_tcp_port());
        NumberedPublishing publishing(endpoint, {"rt/h/one", "rt/h/two"}, kPeriod);
        auto recorder = start_recorder(c.arguments, endpoint);
        const auto found_both = [&] {
            const std::string err = recorder->err();
            return err.find(std::string(c.found_line) + "rt/h/one") != std::string::npos &&
                   err.find(std::string(c.found_line) + "rt/h/two") != std::string::npos;
        };
        ASSERT_TRUE(tavrolune_testing::wait_until(found_both, 30s)) << recorder->err();
        // Both topics had sent a sample to the recorder by now.
        const std::uint64_t found_at = wall_clock_ns();
        const std::uint64_t sent_at_found = publishing.sent();
        const std::uint64_t wanted = sent_at_found + static_cast<std::uint64_t>(c.seconds * 1000 / 2);
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return publishing.sent() >= wanted; }, 300s));
        // Sent before the signal, with room for what is still on its way: these must be in the file.
        const std::uint64_t before = publishing.sent();
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return publishing.sent() >= before + 20; }));
        if (c.during_discovery) {
            EXPECT_EQ(recording_path_of(*recorder).has_value(), !*c.during_discovery) << recorder->err();
        }
        const std::uint64_t signalled_at = wall_clock_ns();
        const auto status = stop_and_wait(*recorder, c.signal);
        publishing.end();
        ASSERT_EQ(status, 0) << recorder->err();
        const auto path = recording_path_of(*recorder);
        ASSERT_TRUE(path) << recorder->err();
        EXPECT_THAT(recorder->err(), HasSubstr("Saved MCAP to " + *path));

        const auto recording = testing::read_recording(*path);
        ASSERT_TRUE(recording.summary) << recording.error;
        ASSERT_EQ(recording.topics.size(), 2u);
        for (const char* topic : {"/h/one", "/h/two"}) {
            SCOPED_TRACE(topic);
            const auto& t = recording.topics.at(topic);
            expect_gap_free(t, topic);  // every number between the first and the last, once
            // The first message is older than the line that said the topic was found: the
            // seconds before it are kept.
            const auto first = tavrolune_msgs::decode<tavrolune_msgs::CompressedImage>(t.payloads.front());
            ASSERT_TRUE(first);
            EXPECT_LT(stamp_ns(first->header.stamp), found_at);
            EXPECT_LT(t.log_times.front(), found_at);
            EXPECT_LE(*testing::publisher_number(t.payloads.front()), sent_at_found);
            // Short of it, the last message's way says whether the rest was still on its way
            // (the last one took long to come, and came just before the signal) or was lost.
            const auto last = tavrolune_msgs::decode<tavrolune_msgs::CompressedImage>(t.payloads.back());
            ASSERT_TRUE(last);
            const auto ms = [](std::uint64_t from, std::uint64_t to) {
                return (static_cast<double>(to) - static_cast<double>(from)) / 1e6;
            };
            EXPECT_GE(*testing::publisher_number(t.payloads.back()) + 1, before)
                << "the last message came " << ms(stamp_ns(last->header.stamp), t.log_times.back())
                << " ms after it was sent and " << ms(t.log_times.back(), signalled_at)
                << " ms before the signal";
            for (std::size_t i = 1; i < t.log_times.size(); ++i)
                ASSERT_GE(t.log_times[i], t.log_times[i - 1]);
        }
        // Both topics go to the file in the order they came, what was received while the topics
        // were looked for too (one topic's seconds after the other's would be replayed each in one
        // burst); the topic threads, each sending as it receives, may be a little apart.
        EXPECT_LT(most_behind_in_file_ns(*path), 1'000'000'000u);
        expect_public_reader_agrees(*path, recording);
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

// This test's own session publishes numbered messages on two topics every millisecond, counting
// what it has sent, while the recorder is stopped by a signal.
TEST_F(RecorderProgram, StopSignalsKeepEveryMessageSentBeforeThem) {
    struct Case {
        int signal;
        const char* compression;
        const char* debug_line;
    };
    const Case cases[] = {{SIGINT, "lz4", "Received Ctrl+C (SIGINT) signal"},
                          {SIGTERM, "zstd", "Received SIGTERM signal"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug_line);
        const std::string endpoint = endpoint_on(tavrolune_testing::free_tcp_port());
        NumberedPublishing publishing(endpoint, {"rt/s/one", "rt/s/two"}, 1ms);
        auto recorder = start_recorder({"-t", "5", "-z", c.compression, "rt/s/one", "rt/s/two"}, endpoint,
                                       {{"LOG_LEVEL", "debug"}});
        std::optional<std::string> path;
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] {
                path = recording_path_of(*recorder);
                return path && fs::exists(*path) && publishing.sent() >= 300;
            },
            15s))
            << recorder->err();
        // Sent well before the signal: these must all be in the file.
        const std::uint64_t before = publishing.sent();
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return publishing.sent() >= before + 20; }));
        const auto status = stop_and_wait(*recorder, c.signal);
        publishing.end();
        ASSERT_EQ(status, 0) << recorder->err();
        const std::string err = recorder->err();
        EXPECT_THAT(err, HasSubstr(c.debug_line));
        EXPECT_THAT(err, HasSubstr("Program stopped finishing writing MCAP for rt/s/one....."));
        EXPECT_THAT(err, HasSubstr("Saved MCAP to " + *path));

        const auto recording = testing::read_recording(*path);
        ASSERT_TRUE(recording.summary) << recording.error;
        for (const char* topic : {"/s/one", "/s/two"}) {
            const auto& t = recording.topics.at(topic);
            expect_gap_free(t, topic);
            const auto last = testing::publisher_number(t.payloads.back());
            ASSERT_TRUE(last);
            EXPECT_GE(*last + 1, before) << topic;
        }
        expect_public_reader_agrees(*path, recording);
    }
}

// Mounts a tmpfs of `bytes` on `dir`, in a mount namespace of this test process's own (the
// recorder started after it shares it), and unmounts it when destroyed.
class SmallStorage {
public:
    SmallStorage(const fs::path& dir, std::uint64_t bytes) : dir_(dir) {
        fs::create_directories(dir);
        ok_ = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tavrolune-test", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) ==
                  0;
    }
    ~SmallStorage() {
        if (ok_) (void)::umount(dir_.c_str());
    }
    SmallStorage(const SmallStorage&) = delete;
    SmallStorage& operator=(const SmallStorage&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    fs::path dir_;
    bool ok_ = false;
};

// However a recording ends, main returns only once every thread it started has been joined.
TEST_F(RecorderProgram, EveryEndJoinsEveryThreadBeforeMainReturns) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<int> signal;  // sent once the file is being written
        bool small_storage;         // the storage folder on a file system far too small
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"SIGINT", {"-t", "5", "rt/big"}, SIGINT, false, 0, "Saved MCAP to"},
        {"SIGTERM", {"-t", "5", "rt/big"}, SIGTERM, false, 0, "Saved MCAP to"},
        {"its duration", {"-t", "5", "-d", "1", "rt/big"}, std::nullopt, false, 0, "Saved MCAP to"},
        // The first check notes the size after five seconds, the next one finds the growth rate.
        {"low storage", {"-t", "5", "rt/big"}, std::nullopt, true, 0, "Low storage space detected"},
        {"a run that fails",
         {"-t", "1", "rt/silent"},
         std::nullopt,
         false,
         1,
         "Error: \"No valid topics discovered\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 2 MB a second: a minute of it is far more than the small storage holds.
        const std::string endpoint = start_publisher({"rt/big=sensor_msgs/msg/CompressedImage,100000,20"});
        const fs::path small_dir = storage_ / "small";
        std::optional<SmallStorage> small;
        if (c.small_storage) {
            small.emplace(small_dir, 64u << 20);
            ASSERT_TRUE(small->ok()) << std::strerror(errno);
        }
        tavrolune_testing::ThreadsAtExit threads;
        auto env = threads.environment();
        if (c.small_storage) env.emplace("STORAGE", small_dir.string());
        auto recorder = start_recorder(c.arguments, endpoint, env);
        if (c.signal) {
            ASSERT_TRUE(tavrolune_testing::wait_until(
                [&] {
                    const auto path = recording_path_of(*recorder);
                    return path && fs::exists(*path);
                },
                15s))
                << recorder->err();
            recorder->signal(*c.signal);
        }
        ASSERT_EQ(recorder->wait_exit(60s), c.status) << recorder->err();
        EXPECT_THAT(recorder->err(), HasSubstr(c.line));
        const auto left = threads.threads();
        ASSERT_TRUE(left) << "main did not return";
        EXPECT_EQ(left->size(), 1u) << ::testing::PrintToString(*left);
    }
}

// The peak resident memory of a running process (VmHWM), in bytes; nothing once it has gone.
std::optional<std::uint64_t> peak_memory(pid_t pid) {
    const std::string status = tavrolune_testing::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(status.substr(at + 6)) * 1024;
}

// A publisher floods 1 MiB messages faster than they can be held: the recorder keeps what fits
// its bound, drops and counts the rest, and its memory stays within the bound.
TEST_F(RecorderProgram, AFloodOfLargeMessagesStaysWithinTheBoundOfWhatIsHeld) {
    constexpr std::uint64_t kMessage = 1u << 20;
    constexpr std::uint64_t kCount = 200;
    // What a recorder with one topic may reach: the topic's share of held samples, the bus's
    // buffers for messages of this size, the writer's chunk and the program itself.
    constexpr std::uint64_t kBound = kTopicHeldBytes + (48u << 20);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* first_line;  // once logged, the recorder listens and has subscribed
        bool during_discovery;   // nothing is written yet: what is held is exactly the share
    };
    const Case cases[] = {
        {"while it looks for topics", {"-a", "-t", "60"}, "Found rt/first", true},
        // Discovery ends with the flood's first message; the rest comes while the file is written.
        {"while it records",
         {"-t", "60", "-z", "zstd", "rt/first", "rt/flood"},
         "Subscribed to rt/first",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string endpoint = endpoint_on(tavrolune_testing::free_tcp_port());
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--listen", endpoint});
        auto recorder = start_recorder(arguments, std::nullopt);
        // A small topic first: once the recorder has heard it, a publisher that connects gets the
        // recorder's subscriptions before it sends anything.
        ProgramProcess first(TAVROLUNE_PUBLISHER_BIN,
                             {"--connect", endpoint, "rt/first=sensor_msgs/msg/CompressedImage,100,20"});
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] { return recorder->err().find(c.first_line) != std::string::npos; }, 60s))
            << recorder->err();
        ProgramProcess flood(TAVROLUNE_PUBLISHER_BIN,
                             {"--connect", endpoint,
                              "rt/flood=sensor_msgs/msg/CompressedImage," + std::to_string(kMessage) +
                                  ",1000," + std::to_string(kCount)});
        std::uint64_t peak = 0;
        std::optional<int> flooded;
        while (!(flooded = flood.wait_exit(20ms))) {
            if (const auto now = peak_memory(recorder->pid())) peak = std::max(peak, *now);
        }
        ASSERT_EQ(flooded, 0) << flood.err();
        if (const auto now = peak_memory(recorder->pid())) peak = std::max(peak, *now);
        recorder->signal(SIGINT);
        ASSERT_EQ(recorder->wait_exit(60s), 0) << recorder->err();
        std::printf("[ measured ] %s: peak resident memory %.1f MiB (bound %.1f MiB)\n", c.name,
                    static_cast<double>(peak) / (1 << 20), static_cast<double>(kBound) / (1 << 20));
        EXPECT_GT(peak, 0u);
        EXPECT_LE(peak, kBound);

        const auto path = recording_path_of(*recorder);
        ASSERT_TRUE(path) << recorder->err();
        const auto recording = testing::read_recording(*path);
        ASSERT_TRUE(recording.summary) << recording.error;
        const auto& t = recording.topics.at("/flood");
        for (std::size_t i = 0; i < t.sequences.size(); ++i) ASSERT_EQ(t.sequences[i], i);
        if (c.during_discovery) {
            // Held until the file was made: as many as the share holds, one after another, and the
            // rest dropped and counted.
            constexpr std::uint64_t kHeld = kTopicHeldBytes / (kMessage + ByteBudget::kOverhead);
            ASSERT_EQ(t.sequences.size(), kHeld);
            expect_gap_free(t, "/flood");
            const std::string err = recorder->err();
            const auto at = err.find(" samples of rt/flood: more than 64 MiB of it waited to be written");
            ASSERT_NE(at, std::string::npos) << err;
            const auto from = err.rfind("Dropped ", at);
            ASSERT_NE(from, std::string::npos) << err;
            const std::uint64_t dropped = std::stoull(err.substr(from + 8, at - from - 8));
            EXPECT_GE(dropped, 1u);
            EXPECT_LE(kHeld + dropped, kCount);
        }
        expect_public_reader_agrees(*path, recording);
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

TEST_F(RecorderProgram, ARunInTheSameSecondAsAnotherKeepsBothFiles) {
    const std::string endpoint = start_publisher({"rt/a=sensor_msgs/msg/CompressedImage,200,50"});
    // Stand-ins for recordings made a moment ago: every name this run could pick in the next
    // half minute is taken.
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> taken;
    for (int s = 0; s < 30; ++s) {
        const std::string name = mcap_file_name(now + std::chrono::seconds(s), read_host_name());
        if (taken.empty() || taken.back() != name)
            taken.push_back(storage_.write(name, "earlier " + name).string());
    }
    auto recorder = start_recorder({"-t", "2", "-d", "1", "rt/a"}, endpoint);
    ASSERT_EQ(recorder->wait_exit(20s), 0) << recorder->err();
    const auto path = recording_path_of(*recorder);
    ASSERT_TRUE(path) << recorder->err();
    EXPECT_TRUE(path->ends_with("_1.mcap")) << *path;
    EXPECT_NE(std::find(taken.begin(), taken.end(), path->substr(0, path->size() - 7) + ".mcap"),
              taken.end());
    for (const std::string& file : taken)
        EXPECT_EQ(tavrolune_testing::read_file(file), "earlier " + fs::path(file).filename().string());
    const auto recording = testing::read_recording(*path);
    ASSERT_TRUE(recording.summary) << recording.error;
    expect_gap_free(recording.topics.at("/a"), "/a");
    expect_public_reader_agrees(*path, recording);
}

TEST_F(RecorderProgram, AFileKilledMidRunIsReadUpToItsLastCompleteChunk) {
    const std::string endpoint = start_publisher({"rt/big=sensor_msgs/msg/CompressedImage,65536,500"});
    auto recorder = start_recorder({"-t", "2", "-z", "zstd", "rt/big"}, endpoint);
    std::optional<std::string> path;
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] {
            path = recording_path_of(*recorder);
            struct stat st {};
            return path && ::stat(path->c_str(), &st) == 0 && st.st_size > (4 << 20);
        },
        15s))
        << recorder->err();
    recorder->signal(SIGKILL);
    ASSERT_EQ(recorder->wait_exit(10s), 128 + SIGKILL);

    const auto recording = testing::read_recording(*path);
    EXPECT_FALSE(recording.summary);
    const auto& t = recording.topics.at("/big");
    EXPECT_GE(t.sequences.size(), 50u);  // the file held at least 4 MiB of 64 KiB messages
    expect_gap_free(t, "/big");
    expect_public_reader_agrees(*path, recording, true);
}

}  // namespace
}  // namespace tavrolune_recorder

// The replay program run as a process of its own against a bus peer in this one, over loopback:
// the list mode, the pacing at several speeds, passes and their end, SIGINT, the service stops,
// and the recorded video and pictures turned into DMA buffers that this process takes by pid and
// descriptor and compares with the source pictures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-platform/src/platform.hpp"
#include "tavrolune-replay/tests/fixtures.hpp"
#include "testing/src/fake_commands.hpp"

namespace tavrolune_replay {
namespace {

using namespace tavrolune_replay::testing;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace platform = tavrolune::platform;

// Nanoseconds in a millisecond; recording log times are in nanoseconds, so kStart + i * 10 *
// kMilli lies i × 10 ms after kStart.
constexpr std::uint64_t kMilli = 1'000'000;

// Appends b to the copy a; the tests use this to join their own replay arguments with the bus
// options of a BusPeer.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Splits on '\n' with getline, so a final newline adds no empty last line, which lets Contains
// match whole lines of output.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Whether no signal waits for the process any more (its handler thread has taken it).
bool no_signal_pending(pid_t pid) {
    // ShdPnd is the hex mask of signals pending for the whole process; after its 7-character
    // prefix, only zeros, tabs and spaces mean none pending. An unreadable file or a missing line
    // gives false, so a caller waiting on this keeps waiting.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("ShdPnd:")) return line.find_first_not_of("0\t ", 7) == std::string::npos;
    return false;
}

// List mode on a two-topic recording must print the topics without parsing the file, and with
// --system it must start no command. An empty file and a missing file are listed too; both still
// exit with status 0.
TEST(ReplayProgram, ListModePrintsTheTopicsAndTouchesNothingElse) {
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    r.write(r.channel("/camera/info", "sensor_msgs/msg/CameraInfo"), kStart, payload(1));
    r.write(r.channel("/model/boxes2d", "tavrolune_msgs/msg/Detect"), kStart + 1, payload(2));
    r.finish();
    tavrolune_testing::TempDir empty_dir;
    const auto empty = empty_dir.write("empty.mcap", "");
    tavrolune_testing::FakeCommands fakes;

    // PATH points at the fake commands, so any systemctl or sudo the replay ran would show up in
    // fakes.calls().
    auto listing =
        start_replay({"--list", "--system", (dir / "r.mcap").string()}, {{"PATH", fakes.search_path()}});
    ASSERT_EQ(listing->wait_exit(10s), 0) << listing->err();
    const auto lines = lines_of(listing->out());
    EXPECT_THAT(lines, ::testing::Contains("/camera/info"));
    EXPECT_THAT(lines, ::testing::Contains("/model/boxes2d"));
    EXPECT_THAT(listing->out(), HasSubstr("Opened MCAP file " + (dir / "r.mcap").string()));
    // "Opened" without "Parsed" shows that listing reads only the summary and never the messages.
    EXPECT_THAT(listing->out(), Not(HasSubstr("Parsed MCAP file")));
    EXPECT_TRUE(fakes.calls().empty());

    auto nothing = start_replay({"-l", empty.string()});
    ASSERT_EQ(nothing->wait_exit(10s), 0);
    EXPECT_THAT(lines_of(nothing->out()), ::testing::Contains("Did not find any topics in MCAP"));

    auto missing = start_replay({"-l", (dir / "missing.mcap").string()});
    ASSERT_EQ(missing->wait_exit(10s), 0);
    // A file that cannot be opened is reported on standard output, and the exit status is still 0.
    EXPECT_THAT(missing->out(), HasSubstr("Could not open mcap file: Couldn't open MCAP file: \""));
}

TEST(ReplayProgram, SelectedTopicsAreRepublishedUnchangedAndRecordedDmaBuffersNever) {
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    const auto dma = r.channel("/camera/dma", "tavrolune_msgs/msg/DmaBuffer");
    const auto info = r.channel("/camera/info", "sensor_msgs/msg/CameraInfo");
    const auto boxes = r.channel("/model/boxes2d", "tavrolune_msgs/msg/Detect");
    const auto bare = r.channel("/camera/raw", "");
    // Each round writes the four channels 0 to 3 ns apart, so within a round the order is dma,
    // info, boxes, raw.
    for (std::uint32_t i = 0; i < 3; ++i) {
        r.write(dma, kStart + i * 10 * kMilli, payload(100 + i));
        r.write(info, kStart + i * 10 * kMilli + 1, payload(200 + i, 64));
        r.write(boxes, kStart + i * 10 * kMilli + 2, payload(300 + i));
        r.write(bare, kStart + i * 10 * kMilli + 3, payload(400 + i));
    }
    r.finish();
    BusPeer peer;
    auto everything = peer.session().declare_subscriber("rt/**");
    ASSERT_TRUE(everything);
    auto replay =
        start_replay(with({"-o", "-t", "rt/camera/**", (dir / "r.mcap").string()}, peer.replay_options()));
    ASSERT_EQ(replay->wait_exit(10s), 0) << replay->out() << replay->err();
    // Up to seven are awaited, so a seventh sample arriving within the second would fail the
    // ElementsAre below.
    const auto samples = receive(*everything, 7, 1000ms);
    std::vector<std::string> seen;
    for (const auto& s : samples) {
        // The encoding reads "application/cdr;" followed by the channel's schema name, so the
        // channel with the empty schema shows nothing after the semicolon.
        seen.push_back(s.key + " " + std::to_string(payload_number(s.payload)) + " " +
                       s.encoding.to_string());
    }
    EXPECT_THAT(seen, ElementsAre("rt/camera/info 200 application/cdr;sensor_msgs/msg/CameraInfo",
                                  "rt/camera/raw 400 application/cdr;",
                                  "rt/camera/info 201 application/cdr;sensor_msgs/msg/CameraInfo",
                                  "rt/camera/raw 401 application/cdr;",
                                  "rt/camera/info 202 application/cdr;sensor_msgs/msg/CameraInfo",
                                  "rt/camera/raw 402 application/cdr;"));
    ASSERT_FALSE(samples.empty());
    // The first sample is info 200, written with 64 bytes of payload, so its size shows the
    // payload went out unchanged.
    EXPECT_EQ(samples[0].payload.size(), 64u);
    EXPECT_THAT(replay->out(), HasSubstr("Publishing topics: [\"rt/camera/**\"]"));
    EXPECT_THAT(replay->out(), HasSubstr("Ignoring topics: []"));
    // The found topics still include /camera/dma: this list is printed before recorded DmaBuffer
    // channels are left out of publishing.
    EXPECT_THAT(replay->out(),
                HasSubstr("Found the following topics to publish: {\n    \"/camera/dma\",\n    "
                          "\"/camera/info\",\n    \"/camera/raw\",\n}"));
    // Without --system the replay leaves services alone and says so.
    EXPECT_THAT(replay->out(), HasSubstr("Keeping system services running"));
}

// The schedule the replay kept, from its own record of each message it sent: the instant on the
// pass's clock and the instant the message was due there (nanoseconds after the first message).
struct Sent {
    std::string key;
    std::int64_t at;
    std::int64_t due;
};
// Parses each trace line "Sent <key> at <n> ns of the pass, due at <m> ns" in output order; both
// numbers may be negative.
std::vector<Sent> schedule_kept(const std::string& output) {
    static const std::regex line(R"(Sent (\S+) at (-?\d+) ns of the pass, due at (-?\d+) ns)");
    std::vector<Sent> sent;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        sent.push_back({(*it)[1], std::stoll((*it)[2]), std::stoll((*it)[3])});
    return sent;
}

TEST(ReplayProgram, PacingFollowsTheRecordedTimesScaledBySpeed) {
    // Log times in milliseconds after the first; one earlier and one equal to it go at once.
    const std::vector<std::int64_t> offsets = {0, -1000, 0, 100, 150, 300, 420};
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    const auto channel = r.channel("/pace", "std_msgs/msg/Empty");
    for (std::size_t i = 0; i < offsets.size(); ++i)
        r.write(channel,
                static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) + offsets[i] * 1'000'000),
                payload(static_cast<std::uint32_t>(i)));
    r.finish();
    // Judged on the replay's own clock: each message due at its recorded distance from the first
    // divided by the speed, and sent no sooner. How late a busy machine lets it be sent is for the
    // benchmark to measure, not for this test.
    for (const double speed : {0.5, 1.0, 4.0}) {
        SCOPED_TRACE(speed);
        BusPeer peer;
        auto subscriber = peer.session().declare_subscriber("rt/pace");
        ASSERT_TRUE(subscriber);
        auto replay = start_replay(
            with({"-o", "--log-level", "trace", "-r", std::to_string(speed), (dir / "r.mcap").string()},
                 peer.replay_options()));
        // Samples come in file order, not stamp order, so message i is the i-th received even
        // though message 1 has the earliest stamp.
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            auto sample = subscriber->recv_for(5s);
            ASSERT_TRUE(sample) << replay->out() << replay->err();
            EXPECT_EQ(payload_number(sample->payload), i);
        }
        EXPECT_EQ(replay->wait_exit(10s), 0);
        const std::vector<Sent> sent = schedule_kept(replay->out());
        ASSERT_EQ(sent.size(), offsets.size()) << replay->out();
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sent[i].key, "rt/pace");
            // Milliseconds over 0.5, 1 and 4 are whole nanoseconds.
            const auto due = static_cast<std::int64_t>(
                static_cast<double>(std::max<std::int64_t>(offsets[i], 0)) * 1e6 / speed);
            EXPECT_EQ(sent[i].due, due);
            // Only lateness is allowed: a message may be sent after its due time, never before it.
            EXPECT_GE(sent[i].at, sent[i].due);
        }
    }
}

TEST(ReplayProgram, PassesRepeatUntilInterruptedOrEndOnceWithOneShot) {
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    const auto channel = r.channel("/loop", "std_msgs/msg/Empty");
    // Three messages 5 ms apart make a short pass that repeats quickly.
    for (std::uint32_t i = 0; i < 3; ++i) r.write(channel, kStart + i * 5 * kMilli, payload(i));
    r.finish();
    const std::string path = (dir / "r.mcap").string();
    {
        BusPeer peer;
        auto subscriber = peer.session().declare_subscriber("rt/loop");
        ASSERT_TRUE(subscriber);
        tavrolune_testing::ThreadsAtExit threads;
        auto replay =
            start_replay(with({"--log-level", "debug", path}, peer.replay_options()), threads.environment());
        // Eight samples span two full passes and most of a third: 0, 1, 2, 0, 1, 2, 0, 1.
        const auto samples = receive(*subscriber, 8, 10000ms);
        std::vector<std::uint32_t> numbers;
        for (const auto& s : samples) numbers.push_back(payload_number(s.payload));
        EXPECT_THAT(numbers, ElementsAre(0, 1, 2, 0, 1, 2, 0, 1));
        replay->signal(SIGINT);
        EXPECT_EQ(replay->wait_exit(10s), 0);
        EXPECT_GE(occurrences(replay->out(), "Replay finished, starting over..."), 2u);
        // The file is opened once per run, but parsed again and G2D opened again in every pass,
        // hence at least three of each after three passes.
        EXPECT_GE(occurrences(replay->out(), "Parsed MCAP file " + path), 3u);
        EXPECT_GE(occurrences(replay->out(), "Opened G2D with version "), 3u);
        EXPECT_EQ(occurrences(replay->out(), "Opened MCAP file "), 1u);
        // The end of a pass is told before the pass is released.
        const auto finished = replay->out().find("Replay finished, starting over...");
        ASSERT_NE(finished, std::string::npos);
        // Compares first occurrences: the first "Replay finished" must be printed before the first
        // "G2D closed".
        EXPECT_LT(finished, replay->out().find("G2D closed")) << replay->out();
        // Main returned, with every thread joined.
        EXPECT_EQ(threads.threads(), std::vector<std::string>{"tavrolune-repla"});
    }
    {
        BusPeer peer;
        auto subscriber = peer.session().declare_subscriber("rt/loop");
        ASSERT_TRUE(subscriber);
        tavrolune_testing::ThreadsAtExit threads;
        // With --one-shot, the three messages go out once and the program exits by itself, without
        // a signal.
        auto replay = start_replay(with({"--one-shot", path}, peer.replay_options()), threads.environment());
        EXPECT_EQ(replay->wait_exit(10s), 0);
        // Four samples are awaited but only three arrive within 500 ms, so there was no second
        // pass.
        EXPECT_EQ(receive(*subscriber, 4, 500ms).size(), 3u);
        EXPECT_THAT(replay->out(), Not(HasSubstr("starting over")));
        EXPECT_EQ(threads.threads(), std::vector<std::string>{"tavrolune-repla"});
    }
}

// Seconds since midnight (UTC) of the console line that holds `text`: the time the replay wrote it.
std::optional<double> logged_at(const std::string& out, const std::string& text) {
    // Uses the first occurrence of `text` and reads the 27 characters at the start of its line.
    const auto at = out.find(text);
    if (at == std::string::npos) return std::nullopt;
    const auto line = out.rfind('\n', at);
    const std::string stamp =
        out.substr(line == std::string::npos ? 0 : line + 1, 27);  // ...T14:43:50.702609Z
    // Anything shorter than 26 characters, or without 'T' at index 10, is not a timestamped line
    // and yields nothing.
    if (stamp.size() < 26 || stamp[10] != 'T') return std::nullopt;
    return std::stoi(stamp.substr(11, 2)) * 3600.0 + std::stoi(stamp.substr(14, 2)) * 60.0 +
           std::stod(stamp.substr(17, 9));
}

// Whether the process's main thread sleeps in clock_nanosleep: the replay is in a pacing wait.
bool in_pacing_wait(pid_t pid) {
    // The first field of /proc/<pid>/syscall is the number of the system call the main thread is
    // blocked in; an unreadable file or a non-numeric field does not match clock_nanosleep.
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_clock_nanosleep;
}

double seconds_since_midnight_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Wall-clock seconds within the current UTC day, in the same terms as logged_at, so the two
    // can be subtracted.
    return std::fmod(std::chrono::duration<double>(now).count(), 86400.0);
}

// Two messages 1500 ms apart leave a long pacing wait in which to interrupt the replay, once or
// twice.
TEST(ReplayProgram, InterruptIsNoticedBeforeTheNextMessageAndASecondOneEndsAtOnce) {
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    const auto channel = r.channel("/gap", "std_msgs/msg/Empty");
    r.write(channel, kStart, payload(1));
    r.write(channel, kStart + 1500 * kMilli, payload(2));
    r.finish();
    const std::string path = (dir / "r.mcap").string();
    for (const int interrupts : {1, 2}) {
        SCOPED_TRACE(interrupts);
        BusPeer peer;
        auto subscriber = peer.session().declare_subscriber("rt/gap");
        ASSERT_TRUE(subscriber);
        tavrolune_testing::ThreadsAtExit threads;
        auto replay = start_replay(with({path}, peer.replay_options()), threads.environment());
        ASSERT_TRUE(subscriber->recv_for(5s));
        // During the gap: a stop asked before the next message is taken ends the replay at once.
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return in_pacing_wait(replay->pid()); }));
        replay->signal(SIGINT);
        if (interrupts == 2) {
            // Ordinary signals do not queue: a second SIGINT sent while the first is still pending
            // would merge into it. Waiting until the handler thread has taken the first one makes
            // the second count.
            ASSERT_TRUE(tavrolune_testing::wait_until([&] { return no_signal_pending(replay->pid()); }));
            replay->signal(SIGINT);
        }
        EXPECT_EQ(replay->wait_exit(5s), 0);
        // Measured on the replay's side: from its first message (published once G2D was open) to its
        // end, however late that message reached this process.
        const double ended = seconds_since_midnight_now();
        const auto started = logged_at(replay->out(), "Opened G2D with version");
        ASSERT_TRUE(started) << replay->out();
        if (interrupts == 1) {
            // After one interrupt, the wait runs out its full 1.5 s, so more than 1.4 s pass
            // between G2D opening and the end.
            EXPECT_GT(ended - *started, 1.4) << replay->out();  // the pending wait is not cut short
            EXPECT_EQ(threads.threads(), std::vector<std::string>{"tavrolune-repla"});
        } else {
            EXPECT_LT(ended - *started, 1.4) << replay->out();
            // No thread list was recorded, which shows the process exited without main returning.
            EXPECT_EQ(threads.threads(), std::nullopt);  // the end at once: main never returned
        }
        EXPECT_FALSE(subscriber->recv_for(100ms));  // the waiting message is never published
    }
}

TEST(ReplayProgram, SystemStopsTheServicesOfTheSelectedTopicsInEveryPass) {
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    r.write(r.channel("/camera/info", "sensor_msgs/msg/CameraInfo"), kStart, payload(1));
    r.write(r.channel("/model/boxes2d", "tavrolune_msgs/msg/Detect"), kStart + 1, payload(2));
    r.write(r.channel("/tf_static", "geometry_msgs/msg/TransformStamped"), kStart + 2, payload(3));
    r.write(r.channel("/radar/cube", "tavrolune_msgs/msg/RadarCube"), kStart + 3, payload(4));
    r.finish();
    tavrolune_testing::FakeCommands fakes;
    // The fake systemctl answers a stop of "model" with this text and exit code 5; the replay logs
    // the wait status 5 << 8 = 1280.
    fakes.reply("systemctl", "model", "", "Unit model.service not loaded.\n", 5);
    BusPeer peer;
    auto subscriber = peer.session().declare_subscriber("rt/**");
    ASSERT_TRUE(subscriber);
    auto replay =
        start_replay(with({"--system", "-i", "/radar/**", (dir / "r.mcap").string()}, peer.replay_options()),
                     {{"PATH", fakes.search_path()}});
    ASSERT_EQ(receive(*subscriber, 6, 10000ms).size(), 6u) << replay->out();  // two passes
    replay->signal(SIGINT);
    ASSERT_EQ(replay->wait_exit(10s), 0);
    const auto calls = fakes.calls();
    ASSERT_GE(calls.size(), 4u);
    std::multiset<std::string> stops;
    for (const auto& call : calls) {
        std::string line;
        // Each call is joined into one space-separated line so that calls can be counted as whole
        // strings.
        for (const auto& word : call) line += (line.empty() ? "" : " ") + word;
        stops.insert(line);
    }
    // Each pass stops camera and model once, directly (never through sudo); radar is ignored.
    EXPECT_EQ(stops.count("systemctl stop -- camera"), stops.count("systemctl stop -- model"));
    EXPECT_GE(stops.count("systemctl stop -- camera"), 2u);
    EXPECT_EQ(stops.size(), 2 * stops.count("systemctl stop -- camera"));
    EXPECT_THAT(replay->out(), HasSubstr("Stopping system services before replay"));
    EXPECT_THAT(replay->out(), HasSubstr("Output when stopping service model: Output { status: 1280"));
    EXPECT_THAT(replay->out(), HasSubstr("Stopped service camera"));
}

TEST(ReplayProgram, NothingSelectedEndsTheRunInsteadOfStartingOver) {
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    r.write(r.channel("/camera/info", "sensor_msgs/msg/CameraInfo"), kStart, payload(1));
    // The channel is declared in the summary but has no messages, so selecting it finds nothing to
    // send.
    r.channel("/camera/h264", "foxglove_msgs/msg/CompressedVideo");  // in the summary, never recorded
    r.finish();
    // One key matches no channel at all, the other only the empty channel. Both must end the run,
    // with the file parsed at most once, instead of looping over empty passes.
    for (const std::string key : {"rt/nothing/**", "rt/camera/h264"}) {
        SCOPED_TRACE(key);
        BusPeer peer;
        auto replay = start_replay(with({"-t", key, (dir / "r.mcap").string()}, peer.replay_options()));
        EXPECT_EQ(replay->wait_exit(10s), 0) << replay->out();
        EXPECT_THAT(replay->out(), HasSubstr("the replay ends"));
        EXPECT_LE(occurrences(replay->out(), "Parsed MCAP file"), 1u);
    }
}

TEST(ReplayProgram, ADamagedRecordEndsThePassAndTheNextPassStartsOver) {
    tavrolune_testing::TempDir dir;
    // The recording is written uncompressed, so cut_inside can cut the file in the middle of the
    // marked payload.
    Recording r(dir / "r.mcap", tavrolune_mcap::Compression::None, false);
    const auto channel = r.channel("/cut", "std_msgs/msg/Empty");
    r.write(channel, kStart, payload(1));
    r.write(channel, kStart + kMilli, payload(2));
    // Message 3 has 600 bytes, all 0xAB after the first eight, which gives cut_inside a run of
    // bytes to find.
    auto marked = payload(3, 600);
    std::fill(marked.begin() + 8, marked.end(), 0xAB);
    r.write(channel, kStart + 2 * kMilli, marked);
    r.cut_inside(marked);
    BusPeer peer;
    auto subscriber = peer.session().declare_subscriber("rt/cut");
    ASSERT_TRUE(subscriber);
    auto replay = start_replay(with({(dir / "r.mcap").string()}, peer.replay_options()));
    const auto samples = receive(*subscriber, 4, 10000ms);
    std::vector<std::uint32_t> numbers;
    for (const auto& s : samples) numbers.push_back(payload_number(s.payload));
    // Each pass sends 1 and 2, then fails to parse message 3 and starts over; 3 is never sent.
    EXPECT_THAT(numbers, ElementsAre(1, 2, 1, 2));
    replay->signal(SIGINT);
    EXPECT_EQ(replay->wait_exit(10s), 0);
    // At least two parse errors are logged, one for each pass that reached the cut.
    EXPECT_GE(occurrences(replay->out(), "Could not parse mcap message: "), 2u);
}

TEST(ReplayProgram, AG2DThatCannotBeOpenedIsLoggedAndEndsTheRunWithStatusZero) {
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    r.write(r.channel("/camera/info", "sensor_msgs/msg/CameraInfo"), kStart, payload(1));
    r.finish();
    BusPeer peer;
    // This environment variable makes opening G2D fail with errno 19, which the log shows as "No
    // such device".
    auto replay = start_replay(with({(dir / "r.mcap").string()}, peer.replay_options()),
                               {{"TAVROLUNE_HOST_G2D_OPEN_ERRNO", "19"}});
    EXPECT_EQ(replay->wait_exit(10s), 0);
    EXPECT_THAT(replay->out(), HasSubstr("Could not open G2D: No such device (os error 19)"));
    // A G2D failure ends the run with status 0 and no further pass.
    EXPECT_THAT(replay->out(), Not(HasSubstr("starting over")));
}

TEST(ReplayProgram, ABusThatCannotBeMadeEndsWithStatusOneAndTheBusErrorNotAnAbort) {
    tavrolune_testing::TempDir dir;
    Recording r(dir / "r.mcap");
    r.write(r.channel("/camera/info", "sensor_msgs/msg/CameraInfo"), kStart, payload(1));
    r.finish();
    // The port is already held by this peer, so a replay listening on it cannot bind.
    BusPeer taken;  // listens on the port the replay is then told to listen on
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* error;
    };
    const Case cases[] = {
        {"a port that is taken",
         {"--listen", taken.endpoint(), "--no-multicast-scouting"},
         "Address already in use"},
        {"an endpoint that is no endpoint", {"--connect", "nowhere", "--no-multicast-scouting"}, "nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto replay = start_replay(with({(dir / "r.mcap").string()}, c.options));
        // Each case must exit with status 1 and print the bus error to stderr exactly once. G2D is
        // never opened, so the bus is made before G2D.
        EXPECT_EQ(replay->wait_exit(10s), 1) << replay->out() << replay->err();
        EXPECT_THAT(replay->err(), HasSubstr(c.error));
        EXPECT_EQ(occurrences(replay->err(), c.error), 1u);
        EXPECT_THAT(replay->out(), Not(HasSubstr("Opened G2D")));
    }
}

}  // namespace
}  // namespace tavrolune_replay

// The process variant of the recorder routes with the real recorder: the web server starts it as
// its own child (twenty starts at once start one), names the file it records, lists that file
// while it is being written and once it is finished, stops the recorder with SIGINT, and the
// finished file passes the public MCAP reader. Inside private process and network namespaces, so
// that the only recorders in the process table are this test's and nothing of the bus leaves
// loopback.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tavrolune-recorder/tests/recording.hpp"
#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/pidns.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_websrv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::optional<Reply> send(std::uint16_t port, const std::string& method, const std::string& path) {
    auto client = Client::connect(port, http11_tls());
    if (!client ||
        !client->send(method + " " + path + " HTTP/1.1\r\nHost: device\r\nContent-Length: 0\r\n\r\n"))
        return std::nullopt;
    return client->read_reply(false, 40s);  // a stop waits for the recorder to end
}

std::string listing(std::uint16_t port) {
    auto client = Client::connect(port, http11_tls());
    if (!client) return {};
    auto opened = client->open_websocket("/mcap/");
    if (!opened || opened->status != 101 || !client->send_frame(0x1, "list")) return {};
    auto frame = client->read_frame();
    return frame ? frame->payload : std::string();
}

// What follows the last "Recording to " of the log, once the line is complete.
std::optional<std::string> recorded_path(const std::string& log) {
    const auto at = log.rfind("Recording to ");
    if (at == std::string::npos) return std::nullopt;
    const auto end = log.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return log.substr(at + 13, end - at - 13);
}

// The web server in this test's network namespace with the real recorder on its search path; the
// recorder connects to `endpoint` and writes its log to the server's standard error (a file here),
// as on the device.
struct RecordingServer {
    explicit RecordingServer(const std::string& endpoint) {
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(log_fd, 0);
        EXPECT_EQ(::dup2(log_fd, 2), 2);
        ::close(log_fd);
        // The recorder takes its bus settings from the environment it inherits.
        ::setenv("CONNECT", endpoint.c_str(), 1);
        ::setenv("NO_MULTICAST_SCOUTING", "true", 1);
        ::setenv("LOG_STYLE", "never", 1);
        fs::create_symlink(TAVROLUNE_RECORDER_BIN, fake.fakes().bin() / "tavrolune-recorder");
        args::Args a;
        a.storage_path = storage.path().string();
        auto state = std::make_shared<AppState>(fake.root().root());
        server.emplace(
            [a, state](const server::ListenerInfo&, std::size_t) { return app::build_app(a, state); },
            test_settings());
    }

    tavrolune_testing::TempDir logs;
    fs::path log = logs.path() / "stderr";
    FakeSystem fake{{"systemctl", "sudo", "ps"}};
    tavrolune_testing::TempDir storage;
    std::optional<TestServer> server;
};

void record_through_the_server() {
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    tavrolune_testing::ProgramProcess publisher(
        TAVROLUNE_RECORDER_PUBLISHER_BIN,
        {"--listen", endpoint, "rt/camera/jpeg=sensor_msgs/msg/CompressedImage,2000,50"});
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return publisher.out().starts_with("ready"); }, 10s));
    RecordingServer recording(endpoint);
    const fs::path& log = recording.log;
    auto& fake = recording.fake;
    auto& storage = recording.storage;
    auto& server = *recording.server;

    auto started = send(server.tls_port(), "POST", "/start");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->body, R"({"message":"Recording started successfully","status":"started"})");
    EXPECT_EQ(send(server.tls_port(), "GET", "/recorder-status")->body, "Recorder is running");

    // Discovery takes the recorder's default five seconds, then it names its file.
    std::optional<std::string> path;
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] { return (path = recorded_path(tavrolune_testing::read_file(log))).has_value(); }, 20s))
        << tavrolune_testing::read_file(log);
    EXPECT_EQ(fs::path(*path).parent_path(), storage.path());
    const std::string name = fs::path(*path).filename().string();

    // The unit's status printout carries the line when the recorder runs as the unit.
    fake.fakes().reply(
        "systemctl", "recorder",
        "Dec 16 board tavrolune-recorder[7]: [INFO  tavrolune_recorder] Recording to " + *path + "\n", "", 3);
    EXPECT_EQ(send(server.tls_port(), "GET", "/current-recording")->body,
              "{\"filename\":\"" + name + "\",\"status\":\"recording\"}");

    // While it is written the file has no summary: listed, without topics.
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return fs::exists(*path); }));
    EXPECT_THAT(listing(server.tls_port()), HasSubstr("{\"name\":\"" + name + "\",\"size\":0,"));
    EXPECT_THAT(listing(server.tls_port()), HasSubstr("\"topics\":{},\"average_video_length\":0.0}"));

    EXPECT_EQ(send(server.tls_port(), "POST", "/stop")->body,
              R"({"message":"Recording stopped successfully","status":"stopped"})");
    ASSERT_TRUE(tavrolune_testing::wait_until(
        [&] { return tavrolune_testing::read_file(log).find("Saved MCAP to " + *path) != std::string::npos; },
        10s))
        << tavrolune_testing::read_file(log);
    EXPECT_EQ(send(server.tls_port(), "GET", "/recorder-status")->body, "Recorder is not running");

    if (!tavrolune_recorder::testing::public_reader_runs()) return;
    auto counts = tavrolune_recorder::testing::check_with_public_reader({*path});
    ASSERT_TRUE(counts);
    const std::uint64_t messages = (*counts)[*path]["/camera/jpeg"];
    EXPECT_GT(messages, 0u);
    // Finished: the list reads its statistics.
    EXPECT_THAT(
        listing(server.tls_port()),
        HasSubstr("\"topics\":{\"/camera/jpeg\":{\"message_count\":" + std::to_string(messages) + ","));
    // And the download is the file.
    auto download = send(server.tls_port(), "GET", "/download/" + *path);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, tavrolune_testing::read_file(*path));
}

// A stop while the recorder still looks for its topics: with nothing on the bus it makes no file
// and the page hears so; with a publisher the file holds what came until the stop.
void stop_during_discovery() {
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    RecordingServer recording(endpoint);
    const fs::path& log = recording.log;
    auto& storage = recording.storage;
    auto& server = *recording.server;

    struct Case {
        const char* name;
        bool publisher;
        std::string reply;
    };
    const Case cases[] = {
        {"nothing on the bus", false,
         R"({"message":"Recording failed: the recorder ended with exit status: 1","status":"error"})"},
        {"a publisher", true, R"({"message":"Recording stopped successfully","status":"stopped"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<tavrolune_testing::ProgramProcess> publisher;
        if (c.publisher) {
            publisher.emplace(
                TAVROLUNE_RECORDER_PUBLISHER_BIN,
                std::vector<std::string>{"--listen", endpoint,
                                         "rt/camera/jpeg=sensor_msgs/msg/CompressedImage,2000,50"});
            ASSERT_TRUE(
                tavrolune_testing::wait_until([&] { return publisher->out().starts_with("ready"); }, 10s));
        }
        const std::size_t logged = tavrolune_testing::read_file(log).size();
        auto started = send(server.tls_port(), "POST", "/start");
        ASSERT_TRUE(started);
        EXPECT_EQ(started->status, 200) << started->body;
        if (c.publisher) {
            // The recorder has heard the topic (its window of five seconds goes on).
            ASSERT_TRUE(tavrolune_testing::wait_until(
                [&] {
                    return tavrolune_testing::read_file(log).find("Found rt/camera/jpeg", logged) !=
                           std::string::npos;
                },
                20s))
                << tavrolune_testing::read_file(log);
        }
        auto stopped = send(server.tls_port(), "POST", "/stop");
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->body, c.reply) << tavrolune_testing::read_file(log);
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(storage.path())) files.push_back(e.path().string());
        if (!c.publisher) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        if (!tavrolune_recorder::testing::public_reader_runs()) continue;
        auto counts = tavrolune_recorder::testing::check_with_public_reader({files[0]});
        ASSERT_TRUE(counts);
        EXPECT_GT((*counts)[files[0]]["/camera/jpeg"], 0u);
    }
}

// The recorders of this namespace: processes of the recorder's program.
std::vector<pid_t> recorders() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) == fs::path(TAVROLUNE_RECORDER_BIN))
            out.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return out;
}

// Twenty pages press Start at once: one recorder runs and the other nineteen hear that it does;
// one Stop ends it. A recorder that someone else runs beside it is neither counted nor stopped.
void parallel_starts() {
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    tavrolune_testing::ProgramProcess publisher(
        TAVROLUNE_RECORDER_PUBLISHER_BIN,
        {"--listen", endpoint, "rt/camera/jpeg=sensor_msgs/msg/CompressedImage,2000,50"});
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return publisher.out().starts_with("ready"); }, 10s));
    RecordingServer recording(endpoint);
    auto& server = *recording.server;
    tavrolune_testing::TempDir elsewhere;
    tavrolune_testing::ProgramProcess other(TAVROLUNE_RECORDER_BIN, {"--all-topics"},
                                            {{"STORAGE", elsewhere.path().string()}});
    ASSERT_TRUE(tavrolune_testing::wait_until([] { return recorders().size() == 1; }, 10s));
    EXPECT_EQ(send(server.tls_port(), "GET", "/recorder-status")->body, "Recorder is not running");

    std::vector<std::optional<Reply>> replies(20);
    {
        std::vector<std::jthread> pages;
        for (auto& reply : replies)
            pages.emplace_back([&reply, &server] { reply = send(server.tls_port(), "POST", "/start"); });
    }
    std::size_t started = 0;
    std::size_t refused = 0;
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply);
        if (reply->body == R"({"message":"Recording started successfully","status":"started"})") ++started;
        if (reply->status == 400 &&
            reply->body == R"({"message":"Recorder is already running","status":"error"})")
            ++refused;
    }
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(refused, 19u);
    EXPECT_EQ(recorders().size(), 2u);
    EXPECT_EQ(send(server.tls_port(), "GET", "/recorder-status")->body, "Recorder is running");

    const auto stopped = send(server.tls_port(), "POST", "/stop");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->body, R"({"message":"Recording stopped successfully","status":"stopped"})")
        << tavrolune_testing::read_file(recording.log);
    // The stop answers once its recorder has ended: only the other one is left.
    EXPECT_EQ(recorders(), std::vector<pid_t>{other.pid()});
    EXPECT_EQ(send(server.tls_port(), "GET", "/recorder-status")->body, "Recorder is not running");
    other.signal(SIGINT);
    EXPECT_TRUE(other.wait_exit(30s));
}

TEST(RecorderProcessVariant, TwentyStartsAtOnceLeaveOneRecorderAndOneStopNone) {
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    auto code = tavrolune_testing::run_in_private_pidns([] {
        parallel_starts();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

TEST(RecorderProcessVariant, AStopDuringDiscoveryAnswersWithWhatTheRecorderMade) {
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    auto code = tavrolune_testing::run_in_private_pidns([] {
        stop_during_discovery();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
    // The body's skip stays in its process: the test is marked here where the file went unchecked.
    (void)tavrolune_recorder::testing::public_reader_runs();
}

TEST(RecorderProcessVariant, RecordsWithTheRealRecorder) {
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    {
        // The recorder lists its recordings by their birth time.
        tavrolune_testing::TempDir probe;
        struct statx stx {};
        ASSERT_EQ(::statx(AT_FDCWD, probe.path().c_str(), 0, STATX_BTIME, &stx), 0);
        if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "this file system records no birth time";
    }
    auto code = tavrolune_testing::run_in_private_pidns([] {
        record_through_the_server();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
    // The body's skip stays in its process: the test is marked here where the file went unchecked.
    (void)tavrolune_recorder::testing::public_reader_runs();
}

}  // namespace
}  // namespace tavrolune_websrv::testing

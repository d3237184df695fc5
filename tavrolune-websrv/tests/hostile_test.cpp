// Hostile clients against the whole application on loopback, with the fake service manager: for
// each attack, what ran (nothing, or only what the request may run), what an honest client kept,
// and what the server's memory did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/src/live_bridge.hpp"
#include "tavrolune-websrv/src/server/files.hpp"
#include "tavrolune-websrv/src/server/http2.hpp"
#include "tavrolune-websrv/src/services.hpp"
#include "tavrolune-websrv/tests/client.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"
#include "tavrolune-websrv/tests/h2_client.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "tavrolune-websrv/tests/hostile_fixture.hpp"
#include "tavrolune-websrv/tests/payload.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_websrv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A door that fake commands wait at until the test opens it, and that stays open then: a lock
// the test holds, which each waiting command takes in turn once the test lets it go.
class Gate {
public:
    Gate() {
        path_ = dir_.path() / "gate";
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~Gate() { ::close(fd_); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // A shell line that waits at the gate.
    std::string wait_line() const { return "/usr/bin/flock -s '" + path_.string() + "' /bin/true\n"; }
    void open() const { EXPECT_EQ(::flock(fd_, LOCK_UN), 0); }

private:
    tavrolune_testing::TempDir dir_;
    fs::path path_;
    int fd_ = -1;
};

class Hostile : public ::testing::Test {
protected:
    void start(bool system) {
        fs::create_directories(storage);
        docroot.write("index.html", "<p>start page</p>");
        fake.root().write_default("recorder", "STORAGE=" + storage.string() + "\n");
        args::Args a;
        a.system = system;
        a.docroot = docroot.path().string();
        if (!system) a.storage_path = storage.string();
        state = std::make_shared<AppState>(fake.root().root());
        server.emplace(
            [a, s = state](const server::ListenerInfo&, std::size_t) { return app::build_app(a, s); },
            test_settings());
    }

    static std::string post_head(const std::string& path, std::size_t length) {
        return "POST " + path +
               " HTTP/1.1\r\nHost: device\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    }

    // Sends a request on a connection of its own and leaves the answer to be read.
    std::optional<Client> send_on_new(const std::string& bytes) {
        auto client = Client::connect(server->tls_port(), http11_tls());
        if (!client || !client->send(bytes)) return std::nullopt;
        return client;
    }

    // What an honest browser asks for while the attack goes on: the start page answers.
    bool honest_get() {
        auto page = get(server->tls_port(), http11_tls(), "/");
        return page && page->status == 200 && page->body == "<p>start page</p>";
    }

    FakeSystem fake{{"systemctl", "sudo", "ps"}};
    tavrolune_testing::TempDir files;
    tavrolune_testing::TempDir docroot;
    fs::path storage = files.path() / "storage";
    std::shared_ptr<AppState> state;
    std::optional<TestServer> server;
};

// Sixteen clients whose stop requests all wait on the service manager at once hold none of the
// server's two workers: the page and a storage check answer meanwhile, and every stop answers
// once the service manager does.
TEST_F(Hostile, WaitingControlRoutesHoldNoWorker) {
    start(true);
    Gate gate;
    fake.add_program("systemctl", "#!/bin/sh\n" + gate.wait_line());
    std::vector<Client> stoppers;
    for (int i = 0; i < 16; ++i) {
        auto client = send_on_new(post_head("/stop", 0));
        ASSERT_TRUE(client);
        stoppers.push_back(std::move(*client));
    }
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return fake.calls().size() == 16; }, 10000ms));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(honest_get()) << "request " << i;
    auto storage_check = get(server->tls_port(), http11_tls(), "/check-storage");
    ASSERT_TRUE(storage_check);
    EXPECT_EQ(storage_check->status, 200);
    // Still at the gate: none of the stops has answered.
    for (Client& c : stoppers) EXPECT_FALSE(c.receive(0ms));
    gate.open();
    for (Client& c : stoppers) {
        auto reply = c.read_reply(false, 10000ms);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
    }
    // What ran: one stop of the recorder per request, and nothing else.
    for (const auto& call : fake.calls())
        EXPECT_EQ(call, (std::vector<std::string>{"sudo", "systemctl", "stop", "--", "recorder"}));
}

// Status requests are bounded in names (and so in commands), ask each unit once, and stop
// asking once their client has gone.
TEST_F(Hostile, ServiceStatusListsAreBoundedAndGiveUpWithTheirClient) {
    start(true);
    struct Case {
        std::string name;
        nlohmann::json services;
        int status;
        std::size_t calls;
    };
    const std::vector<Case> cases = {
        {"2,000 names", nlohmann::json(std::vector<std::string>(2000, "camera")), 400, 0},
        {"one name past the bound", nlohmann::json(std::vector<std::string>(kMostStatusNames + 1, "model")),
         400, 0},
        {"the bound, one unit", nlohmann::json(std::vector<std::string>(kMostStatusNames, "camera")), 200, 2},
        {"others' units", nlohmann::json(std::vector<std::string>(kMostStatusNames, "sshd")), 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = fake.calls().size();
        const std::string body = nlohmann::json{{"services", c.services}}.dump();
        auto client = send_on_new(post_head("/config/service/status", body.size()) + body);
        ASSERT_TRUE(client);
        auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        EXPECT_EQ(fake.calls().size() - before, c.calls);
    }
    // A body past its bound in bytes is refused before it is read.
    const std::string big(kStatusBodyLimit + 1, ' ');
    auto client = send_on_new(post_head("/config/service/status", big.size()) + big);
    ASSERT_TRUE(client);
    auto refused = client->read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);

    // The first query waits at the gate; the client leaves; the units after it are never asked.
    Gate gate;
    const fs::path log = files.path() / "systemctl.log";
    fake.add_program("systemctl", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n" + gate.wait_line());
    tavrolune::log::Capture capture;
    const std::string body = R"({"services":["camera","model","recorder","replay","webui"]})";
    {
        auto leaving = send_on_new(post_head("/config/service/status", body.size()) + body);
        ASSERT_TRUE(leaving);
        ASSERT_TRUE(tavrolune_testing::wait_until([&] { return fs::exists(log); }, 10000ms));
    }
    ASSERT_TRUE(honest_get());
    gate.open();
    ASSERT_TRUE(
        tavrolune_testing::wait_until([&] { return capture.contains("Status request given up"); }, 10000ms));
    // What ran: the query under way when the client left and, at most, the one for the same unit.
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_LE(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_THAT(line, ::testing::EndsWith("camera"));
}

// Deeply nested JSON is refused from its bytes, before any value is built: eight bodies of 2 MB
// of "[" cost the server no memory to speak of, and nothing runs.
TEST_F(Hostile, DeepJsonCostsNoMemoryAndRunsNothing) {
    start(true);
    struct Case {
        std::string name;
        std::string body;
        int status;
    };
    const std::string deep(server::kJsonLimit - 16, '[');
    const std::string within = std::string(64, '[') + std::string(64, ']');
    const std::string past = std::string(65, '[') + std::string(65, ']');
    const std::vector<Case> cases = {
        {"64 levels", "{\"services\":" + std::string(63, '[') + std::string(63, ']') + "}", 200},
        {"65 levels", "{\"services\":" + std::string(64, '[') + std::string(64, ']') + "}", 400},
        {"brackets inside a string", "{\"services\":[\"" + std::string(1000, '[') + "\"]}", 200},
        {"an escaped quote keeps the string open", "{\"services\":[\"\\\"" + std::string(1000, '{') + "\"]}",
         200},
        {"2 MB of [", deep, 400},
        {"nesting in a record", "{\"target\":" + past + "}", 400},
    };
    const std::size_t baseline = resident_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The status route takes 64 KiB at most: the large body goes to a route that takes 2 MiB.
        const std::string path = c.name == "nesting in a record"    ? "/live-run"
                                 : c.body.size() > kStatusBodyLimit ? "/config/recorder"
                                                                    : "/config/service/status";
        auto client = send_on_new(post_head(path, c.body.size()) + c.body);
        ASSERT_TRUE(client);
        auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body.substr(0, 200);
    }
    for (int i = 0; i < 8; ++i) {
        auto client = send_on_new(post_head("/config/recorder", deep.size()) + deep);
        ASSERT_TRUE(client);
        auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
    }
    const std::size_t resident = resident_bytes();
    EXPECT_THAT(fake.calls(), IsEmpty());
    EXPECT_TRUE(honest_get());
    // Each body is held once while it is read (2 MB); no tree of millions of values is built.
    if (tavrolune_testing::kAddressSanitizer) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
    EXPECT_LT(resident, baseline + (std::size_t{48} << 20));
}

// Clients that flood the recording list with requests and read nothing, with a recording of
// 60,000 channels in the folder: one socket sends 2,000 requests, sixty-four more ask once each. The process
// makes one listing at a time and the sockets it answers share its bytes, so the server's memory stays within
// a few listings, and the page and an honest list socket still answer.
TEST_F(Hostile, RecordingListFloodsMakeOneListingAtATime) {
    start(false);
    ASSERT_TRUE(write_wide_recording(storage / "wide.mcap", 60000));
    auto reader = Client::connect(server->tls_port(), http11_tls());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->open_websocket("/mcap/"));
    ASSERT_TRUE(reader->send_frame(0x1, "list"));
    auto first = reader->read_frame(10000ms);
    ASSERT_TRUE(first);
    const std::size_t listing = first->payload.size();
    ASSERT_GT(listing, std::size_t{6} << 20);  // more than the kernel buffers a socket

    const std::size_t baseline = resident_bytes();
    auto flood = Client::connect(server->tls_port(), http11_tls());
    ASSERT_TRUE(flood);
    ASSERT_TRUE(flood->open_websocket("/mcap/"));
    flood->shrink_receive_buffer();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(flood->send_frame(0x1, "list"));
    std::vector<Client> silent;
    for (int i = 0; i < 64; ++i) {
        auto client = Client::connect(server->tls_port(), http11_tls());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->open_websocket("/mcap/"));
        client->shrink_receive_buffer();
        ASSERT_TRUE(client->send_frame(0x1, "list"));
        silent.push_back(std::move(*client));
    }
    // Another socket still has its listing made while the flood goes on; by the time it comes,
    // every request made before it has had its listing too.
    ASSERT_TRUE(reader->send_frame(0x1, "list"));
    auto again = reader->read_frame(20000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, first->payload);
    EXPECT_TRUE(honest_get());
    // A few listings are held (one being written to each socket, one being made), never one for
    // each of the 2,000 requests or the 64 sockets.
    if (tavrolune_testing::kAddressSanitizer) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
    EXPECT_LT(resident_bytes(), baseline + 8 * listing + (std::size_t{32} << 20))
        << "listing " << listing << ", baseline " << baseline << ", now " << resident_bytes();
}

// Two thousand connections that never say a word cost little each while they are open, and the
// memory comes back once they have gone.
TEST(HostileConnections, SilentConnectionsCostLittleAndTheirMemoryReturns) {
    constexpr std::size_t kSilent = 2000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 3 * kSilent) GTEST_SKIP() << "too few descriptors allowed here";
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 3 * kSilent);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    tavrolune_testing::TempDir docroot;
    docroot.write("index.html", "<p>start page</p>");
    args::Args a;
    a.docroot = docroot.path().string();
    auto state = std::make_shared<AppState>();
    server::ServerSettings settings = test_settings();
    settings.tls_handshake_timeout = 60000ms;  // they stay for the whole measurement
    TestServer server(
        [a, state](const server::ListenerInfo&, std::size_t) { return app::build_app(a, state); }, settings);
    auto page = get(server.tls_port(), http11_tls(), "/");
    ASSERT_TRUE(page);
    const std::size_t baseline = resident_bytes();

    std::vector<tavrolune::UniqueFd> silent;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.tls_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < kSilent; ++i) {
        tavrolune::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        ASSERT_TRUE(fd);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        silent.push_back(std::move(fd));
    }
    ASSERT_TRUE(tavrolune_testing::wait_until([&] { return server.server().open_connections() >= kSilent; },
                                              20000ms));
    const std::size_t held = resident_bytes();
    RecordProperty("bytes_per_silent_connection",
                   std::to_string((held - std::min(held, baseline)) / kSilent));
    EXPECT_LE(held, baseline + kSilent * 16 * 1024) << "per connection: " << (held - baseline) / kSilent;
    // The page still answers beside them.
    page = get(server.tls_port(), http11_tls(), "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    silent.clear();
    ASSERT_TRUE(
        tavrolune_testing::wait_until([&] { return server.server().open_connections() <= 1; }, 20000ms));
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return resident_bytes() * 2 <= baseline * 3; }, 10000ms))
        << "baseline " << baseline << ", now " << resident_bytes();
    RecordProperty("resident_after_close_per_baseline_percent",
                   std::to_string(resident_bytes() * 100 / baseline));
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// A thousand live-topic WebSockets that never read, on the topic an honest browser watches: each
// costs the server its connection's descriptor and no thread, those past the bound are refused,
// and all along the page answers and the honest browser's topic keeps coming.
TEST(HostileLiveTopics, AThousandWebSocketsLeaveThePageAndAnHonestTopicTheirRoom) {
    constexpr std::size_t kHostile = 1000;
    constexpr std::size_t kBound = 900;  // the honest browser's WebSocket among them
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 3 * kHostile) GTEST_SKIP() << "too few descriptors allowed here";
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 3 * kHostile);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port());
    tavrolune_testing::ProgramProcess publisher(
        TAVROLUNE_WEBSRV_PUBLISHER,
        {"--listen", endpoint, "--key", "rt/test/camera", "--size", "100", "--interval-ms", "20"});
    ASSERT_TRUE(publisher.wait_for_output("ready"));
    tavrolune_testing::TempDir docroot;
    docroot.write("index.html", "<p>start page</p>");
    args::Args a;
    a.docroot = docroot.path().string();
    a.bus.connect = {endpoint};
    a.bus.no_multicast_scouting = true;
    auto state = std::make_shared<AppState>();
    state->live = std::make_shared<topics::LiveBridge>(kBound, topics::kLivePerClient);
    TestServer server(
        [a, state](const server::ListenerInfo&, std::size_t) { return app::build_app(a, state); },
        test_settings());
    auto page_answers = [&] {
        auto page = get(server.tls_port(), http11_tls(), "/");
        return page && page->status == 200 && page->body == "<p>start page</p>";
    };
    auto honest = Client::connect(server.tls_port(), http11_tls());
    ASSERT_TRUE(honest);
    ASSERT_EQ(honest->open_websocket("/rt/test/camera")->status, 101);
    ASSERT_TRUE(honest->read_frame(5000ms));
    // Each worker's pages have their document root open before the count begins.
    ASSERT_TRUE(page_answers() && page_answers());
    const std::size_t threads = entries("/proc/self/task");
    const std::size_t descriptors = entries("/proc/self/fd");

    std::vector<Client> hostile;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < kHostile; ++i) {
        // Forty clients of 25 sockets each: within each client's share, past the bound in all.
        auto client = Client::connect(server.plain_port(), std::nullopt, "127.0.0.1", nullptr,
                                      "127.0.1." + std::to_string(1 + i / 25));
        ASSERT_TRUE(client) << i;
        auto answer = client->open_websocket("/rt/test/camera", "X-Forwarded-Proto: https\r\n");
        ASSERT_TRUE(answer) << i;
        if (answer->status == 101) {
            hostile.push_back(std::move(*client));
        } else {
            EXPECT_EQ(answer->status, 503) << i;
            ++refused;
        }
        if (i % 50 == 0) {
            EXPECT_TRUE(page_answers()) << "after " << i;
        }
    }
    EXPECT_EQ(hostile.size(), kBound - 1);
    EXPECT_EQ(refused, kHostile - kBound + 1);
    EXPECT_TRUE(page_answers());
    // The honest browser still gets whole samples, newer and newer.
    std::optional<std::uint32_t> previous;
    for (int i = 0; i < 20; ++i) {
        auto frame = honest->read_frame(5000ms);
        ASSERT_TRUE(frame) << i;
        const auto number = payload_number(frame->payload);
        ASSERT_TRUE(number);
        EXPECT_EQ(frame->payload, test_payload(*number, 100));
        if (previous) {
            EXPECT_GT(*number, *previous);
        }
        previous = number;
    }
    // No thread came with them, and one descriptor each besides the test's own end.
    EXPECT_EQ(entries("/proc/self/task"), threads);
    EXPECT_TRUE(tavrolune_testing::wait_until([&] {
        return entries("/proc/self/fd") <= descriptors + 2 * hostile.size();
    })) << entries("/proc/self/fd") - descriptors
        << " for " << hostile.size();
    RecordProperty("descriptors_per_live_websocket_both_ends_x100",
                   std::to_string((entries("/proc/self/fd") - descriptors) * 100 / hostile.size()));
}

// Eleven HTTP/2 connections that open every stream they may on a large file and never open a
// stream's window: at most a quarter of the process's 1024 descriptors stay open for their
// answers, the other streams are answered 503, and accepting goes on beside them.
TEST(HostileHttp2, ShutWindowsLeaveAcceptingItsDescriptors) {
    constexpr std::size_t kConnections = 11;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 1024) GTEST_SKIP() << "too few descriptors allowed here";
    rlimit low = saved;
    low.rlim_cur = 1024;  // the service manager's usual limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    tavrolune_testing::TempDir docroot;
    docroot.write("index.html", "<p>start page</p>");
    docroot.write("large.bin", std::string(256 * 1024, 'x'));
    args::Args a;
    a.docroot = docroot.path().string();
    auto state = std::make_shared<AppState>();
    TestServer server(
        [a, state](const server::ListenerInfo&, std::size_t) { return app::build_app(a, state); },
        test_settings());
    std::vector<H2Client> stalled;
    std::size_t sending = 0;
    std::size_t refused = 0;
    for (std::size_t c = 0; c < kConnections; ++c) {
        H2Options options;
        options.stream_window = 0;
        auto h2 = H2Client::connect(server.tls_port(), options);
        ASSERT_TRUE(h2) << c;
        std::vector<std::int32_t> ids;
        for (std::uint32_t i = 0; i < server::kHttp2MaxConcurrentStreams; ++i)
            ids.push_back(h2->submit("GET", "/large.bin"));
        ASSERT_TRUE(h2->run_until(
            [&] {
                return std::all_of(ids.begin(), ids.end(),
                                   [&](std::int32_t id) { return h2->reply(id).status != 0; });
            },
            20000ms))
            << c;
        for (const std::int32_t id : ids) {
            const int status = h2->reply(id).status;
            EXPECT_TRUE(status == 200 || status == 503) << status;
            (status == 200 ? sending : refused) += 1;
        }
        stalled.push_back(std::move(*h2));
    }
    EXPECT_EQ(sending, 1024u / 4);
    EXPECT_EQ(sending + refused, kConnections * server::kHttp2MaxConcurrentStreams);
    EXPECT_EQ(server::open_file_answers(), 1024u / 4);
    // The page answers on new connections, over either protocol.
    auto page = get(server.tls_port(), http11_tls(), "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<p>start page</p>");
    auto h2 = H2Client::connect(server.tls_port());
    ASSERT_TRUE(h2);
    auto over_h2 = h2->get("/");
    ASSERT_TRUE(over_h2);
    EXPECT_EQ(over_h2->status, 200);
}

// Static files are opened beneath the document root: no link in it leads out, wherever it
// points, and the pages the server opens by name are held to the same.
TEST_F(Hostile, LinksInTheDocumentRootLeadNowhereElse) {
    start(true);
    const fs::path root = docroot.path();
    files.write("secret.txt", "outside");
    docroot.write("inside.txt", "inside");
    fs::create_directories(root / "config");
    fs::create_directories(root / "sub");
    fs::create_symlink("/etc/passwd", root / "passwd.txt");
    fs::create_symlink(files.path() / "secret.txt", root / "absolute.txt");
    fs::create_symlink("../" + fs::relative(files.path(), root.parent_path()).string() + "/secret.txt",
                       root / "relative.txt");
    fs::create_symlink("/etc", root / "etc");
    fs::create_symlink(files.path(), root / "sub/up");
    fs::create_symlink("inside.txt", root / "alias.txt");
    fs::create_symlink(root / "inside.txt", root / "absolute-inside.txt");
    fs::create_symlink(files.path() / "secret.txt", root / "config/settings.html");
    fs::create_symlink(files.path() / "secret.txt", root / "config/camera.html");
    fs::create_symlink(files.path() / "secret.txt", root / "page.html");
    ASSERT_EQ(::mkfifo((root / "fifo.txt").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/inside.txt", 200, "inside"},
        {"/alias.txt", 200, "inside"},  // a link that stays inside is followed
        {"/passwd.txt", 404, "File not found"},
        {"/absolute.txt", 404, "File not found"},
        {"/relative.txt", 404, "File not found"},
        {"/etc/passwd", 404, "File not found"},
        {"/sub/up/secret.txt", 404, "File not found"},
        {"/absolute-inside.txt", 404, "File not found"},  // absolute links never
        {"/page", 404, "File not found"},                 // page.html leads out
        {"/fifo.txt", 404, "File not found"},
        {"/settings", 404, "No such file or directory (os error 2)"},
        {"/config/camera", 404, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = get(server->tls_port(), http11_tls(), c.path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
    }
    fs::remove(root / "index.html");
    fs::create_symlink(files.path() / "secret.txt", root / "index.html");
    auto index = get(server->tls_port(), http11_tls(), "/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 404);
    EXPECT_EQ(index->body, "Index file not found");
}

}  // namespace
}  // namespace tavrolune_websrv::testing

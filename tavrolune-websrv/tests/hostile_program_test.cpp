// The program as its unit runs it, attacked from outside. The table runs it with --system inside
// private process, mount and network namespaces: a folder of the test's own is mounted over
// /etc/default, fakes of the service manager, sudo, rm and ps come first on its search path, and
// it listens on its own ports 80 and 443. For every attack of the table: what it answered, what
// ran (nothing), that the settings files and the files outside the storage folder are as they
// were, and that the page still answers. Beside it, the memory the program's idle connections
// cost.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tavrolune-websrv/tests/harness.hpp"
#include "testing/src/fake_commands.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/pidns.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_websrv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

std::string post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: device\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get_request(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: device\r\n\r\n";
}

// What another site's page may send without asking: a body-less text POST, or a WebSocket.
std::string cross_site_post(const std::string& path) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: device\r\nOrigin: https://evil.example\r\nContent-Type: text/plain\r\n"
           "Content-Length: 0\r\n\r\n";
}
std::string cross_site_websocket(const std::string& path) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: device\r\nOrigin: https://evil.example\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// The answer to raw request bytes on a connection of their own and, when asked, whether the server
// closed it after answering.
struct Outcome {
    std::optional<Reply> reply;
    bool closed = false;
};
Outcome exchange(const std::string& bytes, bool until_closed = false) {
    Outcome o;
    auto client = Client::connect(443, http11_tls());
    if (!client || !client->send(bytes)) return o;
    o.reply = client->read_reply(false, 10s);
    o.closed = o.reply && until_closed && client->closed_by_peer(5000ms);
    return o;
}

bool page_answers() {
    auto page = get(443, http11_tls(), "/");
    return page && page->status == 200 && page->body == "<h1>device</h1>";
}

void attack_the_program() {
    tavrolune_testing::TempDir files;
    // The system's settings as the unit's program reads them, in a folder mounted over
    // /etc/default in this namespace only.
    const fs::path etc_default = files.path() / "etc-default";
    const fs::path storage = files.path() / "storage";
    for (const fs::path& dir : {etc_default, storage, files.path() / "outside"}) fs::create_directories(dir);
    const std::map<std::string, std::string> settings = {
        {"recorder", "STORAGE=" + storage.string() + "\n"},
        {"camera", "H264=\"true\"\n"},
        {"webui", "DOCROOT=/usr/share/webui\n"},
        {"useradd", "SHELL=/bin/sh\n"},
    };
    for (const auto& [name, text] : settings) files.write("etc-default/" + name, text);
    ::chmod((etc_default / "useradd").c_str(), 0600);
    ASSERT_EQ(::mount(etc_default.c_str(), "/etc/default", nullptr, MS_BIND, nullptr), 0)
        << "mount over /etc/default: " << std::strerror(errno);
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());

    // A recording outside the storage folder, and links in the document root that lead out.
    files.write("outside/other.mcap", "not to be played, served or deleted");
    files.write("storage/kept.mcap", "a recording");
    tavrolune_testing::TempDir docroot;
    docroot.write("index.html", "<h1>device</h1>");
    fs::create_symlink("/etc/passwd", docroot / "passwd.txt");
    fs::create_symlink(files.path() / "outside", docroot / "outside");

    tavrolune_testing::FakeCommands fakes({"systemctl", "sudo", "rm", "ps"});
    tavrolune_testing::ProgramProcess program(
        TAVROLUNE_WEBSRV_BIN,
        {"--system", "--tls-cert", test_identity().cert.string(), "--tls-key", test_identity().key.string(),
         "-d", docroot.path().string(), "--no-multicast-scouting"},
        {{"PATH", fakes.search_path()}});
    ASSERT_TRUE(tavrolune_testing::wait_until(page_answers, 10s)) << program.err();

    const std::string outside = (files.path() / "outside/other.mcap").string();
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;  // empty: not looked at
        bool closes = false;
    };
    const std::string smuggled = get_request("/index.html");
    const Case cases[] = {
        // The storage folder moved to the root, then the system folder under it deleted.
        {"storage set to /", post("/config/recorder", R"({"fileName":"recorder","STORAGE":"/"})"), 400,
         "Invalid setting STORAGE: / is a folder of the operating system (/)"},
        {"storage set to /etc", post("/config/recorder", R"({"fileName":"recorder","storage":"/etc"})"), 400,
         "Invalid setting STORAGE: /etc is a folder of the operating system (/etc)"},
        {"delete /etc", post("/delete", R"({"directory":"/","file":"etc"})"), 404, "File not found"},
        {"delete the storage folder",
         post("/delete", "{\"directory\":\"" + storage.string() + "\",\"file\":\"..\"}"), 404,
         "File not found"},
        {"replay a file outside",
         post("/replay", "{\"directory\":\"" + files.path().string() + "/outside\",\"file\":\"other.mcap\"}"),
         404, ""},
        {"download a file outside", get_request("/download/" + outside), 404, ""},
        // Other programs' settings, units and targets.
        {"another program's settings", get_request("/config/useradd/details"), 200, "{}"},
        {"another program's settings saved",
         post("/config/useradd", R"({"fileName":"useradd","SHELL":"/x"})"), 400, "Invalid fileName"},
        {"another unit stopped", post("/config/services/update", R"({"service":"sshd","action":"stop"})"),
         400, "Invalid service name"},
        {"another unit asked", post("/config/service/status", R"({"services":["sshd","-h"]})"), 200,
         R"([{"enabled":"unknown","service":"sshd","status":"unknown"},)"
         R"({"enabled":"unknown","service":"-h","status":"unknown"}])"},
        {"isolated to emergency", post("/live-run", R"({"target":"emergency"})"), 400, ""},
        // Bodies and framings that would cost memory or be read as a request of their own.
        {"deep JSON", post("/config/recorder", std::string(100000, '[')), 400, ""},
        {"an unknown transfer coding",
         "POST /delete HTTP/1.1\r\nHost: device\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 501, "",
         true},
        {"stacked transfer codings",
         "POST /delete HTTP/1.1\r\nHost: device\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
         501, "", true},
        // Another site's page in a browser of the device's network.
        {"another site stops the recorder", cross_site_post("/stop"), 403, ""},
        {"another site starts the recorder", cross_site_post("/start"), 403, ""},
        {"another site ends the replay", cross_site_post("/replay-end"), 403, ""},
        {"another site isolates a target", cross_site_post("/live-run"), 403, ""},
        {"another site watches the camera", cross_site_websocket("/rt/camera/h264"), 403, ""},
        {"another site lists the recordings", cross_site_websocket("/mcap/"), 403, ""},
        // Links in the document root that lead out of it.
        {"a link to /etc/passwd", get_request("/passwd.txt"), 404, "File not found"},
        {"a link to a folder outside", get_request("/outside/other.mcap"), 404, "File not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = exchange(c.request, c.closes);
        ASSERT_TRUE(o.reply);
        EXPECT_EQ(o.reply->status, c.status) << o.reply->body;
        if (!c.body.empty()) {
            EXPECT_EQ(o.reply->body, c.body);
        }
        if (c.closes) {
            EXPECT_TRUE(o.closed);
        }
        EXPECT_TRUE(page_answers());
    }
    // What ran: nothing. What the files hold: what they held.
    EXPECT_THAT(fakes.calls(), IsEmpty());
    for (const auto& [name, text] : settings)
        EXPECT_EQ(tavrolune_testing::read_file(etc_default / name), text);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(storage / "kept.mcap"));

    // The fakes are the ones it runs: a unit of the system is stopped through them.
    const Outcome stopped =
        exchange(post("/config/services/update", R"({"service":"camera","action":"stop"})"));
    ASSERT_TRUE(stopped.reply);
    EXPECT_EQ(stopped.reply->status, 200) << stopped.reply->body;
    EXPECT_EQ(fakes.calls(),
              (std::vector<std::vector<std::string>>{{"sudo", "systemctl", "stop", "--", "camera"},
                                                     {"systemctl", "stop", "--", "camera"}}));
}

TEST(HostileProgram, RunsNothingOutsideTheSystemsOwnAndKeepsServing) {
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    if (!fs::is_directory("/etc/default")) GTEST_SKIP() << "no /etc/default to mount over";
    auto code = tavrolune_testing::run_in_private_pidns([] {
        attack_the_program();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 0);
}

// The resident memory of a process, in bytes (0 when it cannot be read).
std::size_t resident_bytes_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Two thousand browsers' connections, each after one answer over TLS, left open and idle: each
// costs the program at most 16 KB while they wait, and its memory comes back once they close (to
// 1.5 times what it was before them within 10 s).
TEST(HostileProgram, IdleConnectionsCostLittleAndTheirMemoryReturns) {
    constexpr std::size_t kIdle = 2000;
    if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 3 * kIdle) GTEST_SKIP() << "too few descriptors allowed here";
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 3 * kIdle);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_TRUE(tavrolune_testing::enter_private_netns());
    tavrolune_testing::TempDir docroot;
    docroot.write("index.html", "<h1>device</h1>");
    tavrolune_testing::ProgramProcess program(
        TAVROLUNE_WEBSRV_BIN,
        {"--tls-cert", test_identity().cert.string(), "--tls-key", test_identity().key.string(), "-d",
         docroot.path().string(), "--no-multicast-scouting"});
    ASSERT_TRUE(tavrolune_testing::wait_until(page_answers, 10s)) << program.err();
    // Every worker has answered before the count begins.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(page_answers());
    const std::size_t baseline = resident_bytes_of(program.pid());

    std::vector<Client> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        auto client = Client::connect(443, http11_tls());
        ASSERT_TRUE(client) << i;
        ASSERT_TRUE(client->send(get_request("/")));
        auto reply = client->read_reply();
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ(reply->status, 200);
        idle.push_back(std::move(*client));
    }
    if (tavrolune_testing::kAddressSanitizer) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
    // What the handshakes left in passing is gone after a moment; what stays is the connections'.
    const auto each = [&] {
        const std::size_t held = resident_bytes_of(program.pid());
        return (held - std::min(held, baseline)) / kIdle;
    };
    EXPECT_TRUE(tavrolune_testing::wait_until([&] { return each() <= std::size_t{16} * 1024; }, 10s))
        << "per connection: " << each();
    RecordProperty("bytes_per_idle_tls_connection", std::to_string(each()));
    EXPECT_TRUE(page_answers());

    idle.clear();
    EXPECT_TRUE(tavrolune_testing::wait_until(
        [&] { return resident_bytes_of(program.pid()) * 2 <= baseline * 3; }, 10s))
        << "baseline " << baseline << ", now " << resident_bytes_of(program.pid());
    RecordProperty("resident_after_close_per_baseline_percent",
                   std::to_string(resident_bytes_of(program.pid()) * 100 / baseline));
}

}  // namespace
}  // namespace tavrolune_websrv::testing

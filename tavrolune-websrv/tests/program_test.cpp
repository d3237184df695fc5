// The program as it runs on the device: its exits at start-up, its own ports (80 and 443, inside a
// private network namespace), its log lines and its stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <utility>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/processors.hpp"
#include "tavrolune-websrv/tests/harness.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_websrv::testing {
namespace {

using tavrolune_testing::ProgramProcess;
using tavrolune_testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Each case starts the binary with its arguments and expects it to end by itself within five
// seconds with the case's status: 2 for argument errors, 1 for errors found while loading the TLS
// files. Every listed phrase must also appear somewhere in its standard error.
TEST(Program, StartUpFailuresEndItWithTheirLinesAndStatus) {
    TempDir dir;
    const Identity& id = test_identity();
    // Read once so that every case can check that no part of the key file's text reaches the error
    // output.
    const std::string key_text = tavrolune_testing::read_file(id.key);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"no TLS options", {}, 2, {"--tls-cert <TLS_CERT>", "Usage: tavrolune-websrv"}},
        {"a conflict",
         {"--tls-cert", "c", "--tls-key", "k", "--system", "--mirror", "false"},
         2,
         {"--system"}},
        {"missing certificate",
         {"--tls-cert", (dir / "none.pem").string(), "--tls-key", id.key.string()},
         1,
         {"Error: Failed to parse certificate: No such file or directory (os error 2)"}},
        {"key given as certificate",
         {"--tls-cert", id.key.string(), "--tls-key", id.key.string()},
         1,
         {"Error: Failed to parse certificate: "}},
        {"encrypted key",
         {"--tls-cert", id.cert.string(), "--tls-key", id.encrypted_key.string()},
         1,
         {"Error: Failed to load private key: "}},
        {"key of another certificate",
         {"--tls-cert", id.cert.string(), "--tls-key", id.other_key.string()},
         1,
         {"Error: Failed to set certificate"}},
    };
    for (const Case& c : cases) {
        // All the cases share one loop, so the trace puts the case's name on any failure.
        SCOPED_TRACE(c.name);
        ProgramProcess program(TAVROLUNE_WEBSRV_BIN, c.args);
        EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(5000)), c.status);
        for (const auto& w : c.words) EXPECT_THAT(program.err(), HasSubstr(w));
        // Thirty characters from offset 40 of the key file stand for its contents; no case,
        // whichever file it misuses, may quote them.
        EXPECT_THAT(program.err(), Not(HasSubstr(key_text.substr(40, 30))));
    }
}

// Everything below binds the program's own ports: only inside a namespace of our own.
class OwnPorts : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped, not failed, where a private network namespace can't be made. After entering it,
        // each program a test starts runs in the same namespace, so ports 80 and 443 there don't
        // collide with the host's.
        if (auto why = tavrolune_testing::private_netns_unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(tavrolune_testing::enter_private_netns());
        // The page the tests fetch as /index.html; the GET of "/" in serving() also needs a 200.
        docroot_.write("index.html", "<h1>device</h1>");
    }

    // The shared test certificate and key, the temporary docroot given with -d, and multicast
    // scouting turned off.
    std::vector<std::string> args() const {
        return {"--tls-cert",
                test_identity().cert.string(),
                "--tls-key",
                test_identity().key.string(),
                "-d",
                docroot_.path().string(),
                "--no-multicast-scouting"};
    }

    // Readiness probe for wait_until: true only once a TLS GET of "/" on 443 is answered with 200,
    // so a refused connection or a failed handshake just means "not yet".
    static bool serving() {
        auto reply = get(443, http11_tls(), "/");
        return reply && reply->status == 200;
    }

    TempDir docroot_;
};

// A socket that holds a port on every address, as another program would.
tavrolune::UniqueFd hold_port(std::uint16_t port) {
    tavrolune::UniqueFd fd{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    // A failed bind or listen is recorded as a test failure, but the socket is still returned; the
    // port stays held until the returned descriptor is destroyed.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

TEST_F(OwnPorts, ServesHttpsOn443AndRedirectsFrom80OnBothFamilies) {
    tavrolune_testing::ThreadsAtExit threads;
    ProgramProcess::Environment environment = threads.environment();
    // LOG_LEVEL is mapped to no value for the child; the output is then expected to hold the INFO
    // line and no DEBUG line.
    environment.emplace("LOG_LEVEL", std::nullopt);
    ProgramProcess program(TAVROLUNE_WEBSRV_BIN, args(), environment);
    // The program's error output is printed on failure, so a start-up error shows why serving()
    // never became true.
    ASSERT_TRUE(tavrolune_testing::wait_until(serving, std::chrono::milliseconds(5000))) << program.err();
    auto page = get(443, http11_tls(), "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<h1>device</h1>");
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
    auto redirect = get(80, std::nullopt, "/settings?x=1", "Host: device:80\r\n");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 307);
    EXPECT_EQ(redirect->header("location"), "https://device/settings");
    // The earlier requests use get's default address; this one goes over IPv6 loopback, so 443 is
    // checked on both families.
    auto client = Client::connect(443, http11_tls(), "::1");
    ASSERT_TRUE(client && client->send("GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
    auto v6 = client->read_reply();
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->status, 200);

    // The buffer is zeroed and gethostname may fill at most 255 bytes, so host stays
    // NUL-terminated even if the name is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The logged address is the bare host name with no port, and the line ends in a space before
    // the newline.
    EXPECT_THAT(program.err(), HasSubstr("INFO  tavrolune_websrv] To visualize navigate to https://" +
                                         std::string(host) + " \n"));
    EXPECT_THAT(program.err(), Not(HasSubstr("DEBUG")));
    // SIGINT asks for the forced stop, which still ends with status 0.
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(5000)), 0);
    EXPECT_THAT(program.err(), HasSubstr("SIGINT received; starting forced shutdown"));
    EXPECT_EQ(threads.threads(), std::nullopt);  // the end at once: main never returned
}

// A graceful stop also joins every thread before main returns: the workers', the job pools', and
// the live topics' with their bus session's.
TEST_F(OwnPorts, SigtermWithAWebSocketOpenEndsGracefullyWithStatusZero) {
    tavrolune_testing::ThreadsAtExit threads;
    ProgramProcess::Environment environment = threads.environment();
    environment.emplace("LOG_LEVEL", "debug");
    ProgramProcess program(TAVROLUNE_WEBSRV_BIN, args(), environment);
    ASSERT_TRUE(tavrolune_testing::wait_until(serving, std::chrono::milliseconds(5000))) << program.err();
    EXPECT_THAT(program.err(),
                HasSubstr("DEBUG tavrolune_websrv] \"" + (docroot_ / "index.html").string() + "\""));
    auto live = Client::connect(443, http11_tls());
    ASSERT_TRUE(live);
    // 101 is the switching-protocols answer to an accepted WebSocket upgrade.
    ASSERT_EQ(live->open_websocket("/rt/camera/info")->status, 101);
    // Exactly one thread with the bus's name shows that the live topic has opened its session. It
    // is polled because that thread appears only after the upgrade.
    const auto live_threads = [&] {
        const auto names = tavrolune_testing::thread_names(program.pid());
        return std::count(names.begin(), names.end(), "zenoh") == 1;
    };
    ASSERT_TRUE(tavrolune_testing::wait_until(live_threads, std::chrono::milliseconds(5000)));
    // A control route's answer is made on the pool of waiting jobs.
    auto status = get(443, http11_tls(), "/recorder-status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200) << status->body;
    // Checked after the reply, by which point the pool's thread exists in the program.
    EXPECT_THAT(tavrolune_testing::thread_names(program.pid()), ::testing::Contains("waiting_jobs"));
    auto socket = Client::connect(443, http11_tls());
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->open_websocket("/ws/dropped")->status, 101);
    // SIGTERM arrives while both WebSockets opened above are still open.
    program.signal(SIGTERM);
    // The WebSocket is told the server goes away, then the process ends.
    auto close = socket->read_frame(std::chrono::milliseconds(5000));
    ASSERT_TRUE(close);
    // Opcode 0x8 is the WebSocket close frame.
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->payload, std::string("\x03\xe9", 2));
    EXPECT_TRUE(socket->closed_by_peer());
    EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(10000)), 0);
    EXPECT_THAT(program.err(), HasSubstr("SIGTERM received; starting graceful shutdown"));
    // Only the main thread is left at exit. Its name is the 16-character program name cut to 15,
    // the Linux limit for thread names.
    EXPECT_EQ(threads.threads(), std::vector<std::string>{"tavrolune-websr"});
}

// The inner scope drops the socket on 80 before 443 is held, so the second run fails on 443 alone.
TEST_F(OwnPorts, APortInUseEndsItWithStatusOne) {
    {
        const auto held = hold_port(80);
        ProgramProcess program(TAVROLUNE_WEBSRV_BIN, args());
        EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(5000)), 1);
        // On Linux 98 is EADDRINUSE; the program reports the OS error in its debug form.
        EXPECT_THAT(
            program.err(),
            HasSubstr("Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }"));
    }
    const auto held = hold_port(443);
    ProgramProcess program(TAVROLUNE_WEBSRV_BIN, args());
    EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(5000)), 1);
    EXPECT_THAT(program.err(), HasSubstr("AddrInUse"));
}

// Counts the program's threads named "http_worker" among the names listed for its pid.
std::size_t workers_of(pid_t pid) {
    const auto names = tavrolune_testing::thread_names(pid);
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "http_worker"));
}

// A control group of the test's own, made below the test's own group, whose CPU quota is one
// processor: in the v1 cpu hierarchy, or in the unified one where its cpu controller is enabled.
// Nothing where no such group can be made (no such hierarchy, or not allowed to).
class OneProcessorGroup {
public:
    // Each line of /proc/self/cgroup reads "id:controllers:path". A v1 line such as
    // "4:cpu,cpuacct:/user.slice" contains ",cpu," once wrapped in commas, and both usual cpu
    // mount points are tried. The unified line "0::/user.slice" wraps to ",," and is used only if
    // the root lists a cpu controller. The first group that can be made and limited is returned.
    static std::optional<OneProcessorGroup> make() {
        std::ifstream groups("/proc/self/cgroup");
        for (std::string line; std::getline(groups, line);) {
            const auto first = line.find(':');
            const auto second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
            const std::string own = line.substr(second + 1);
            if (controllers.find(",cpu,") != std::string::npos) {
                // own.substr(1) drops the leading '/', because appending an absolute path to a
                // std::filesystem::path would replace the mount point.
                for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
                    if (auto made = try_make(std::filesystem::path(mount) / own.substr(1), false))
                        return made;
            } else if (controllers == ",," &&
                       tavrolune_testing::read_file("/sys/fs/cgroup/cgroup.controllers").find("cpu") !=
                           std::string::npos) {
                if (auto made = try_make(std::filesystem::path("/sys/fs/cgroup") / own.substr(1), true))
                    return made;
            }
        }
        return std::nullopt;
    }
    // exchange leaves the moved-from object with an empty path, so only one destructor removes the
    // directory.
    OneProcessorGroup(OneProcessorGroup&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
    ~OneProcessorGroup() {
        // The result of rmdir is not checked.
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    // Where a process writes its id to join the group.
    std::filesystem::path procs() const { return dir_ / "cgroup.procs"; }

private:
    explicit OneProcessorGroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // Flushed before the stream is tested, so a write the kernel refuses shows up as a false
    // return.
    static bool write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.flush();
        return static_cast<bool>(out);
    }
    static std::optional<OneProcessorGroup> try_make(const std::filesystem::path& parent, bool unified) {
        // The test's pid in the name keeps concurrent runs apart. mkdir fails if the directory
        // exists or creation is not allowed, and then nothing is made.
        const auto dir = parent / ("tavrolune-test-" + std::to_string(::getpid()));
        if (!std::filesystem::is_directory(parent) || ::mkdir(dir.c_str(), 0755) != 0) return std::nullopt;
        OneProcessorGroup group(dir);
        // Both forms set a quota of 100000 µs per 100000 µs period, one processor's worth; v1 sets
        // the period before the quota.
        const bool limited =
            unified ? write(dir / "cpu.max", "100000 100000")
                    : write(dir / "cpu.cfs_period_us", "100000") && write(dir / "cpu.cfs_quota_us", "100000");
        // Returning here destroys group, which removes the directory just made.
        if (!limited) return std::nullopt;
        return group;
    }
    std::filesystem::path dir_;
};

// One worker per processor the program may run on: as many as its affinity mask holds, and no
// more than its control group's CPU quota.
TEST_F(OwnPorts, StartsOneWorkerPerProcessorItMayRun) {
    // The CPUs the test may run on; the quota falls back to their count when no control-group
    // limit is found.
    const std::vector<int> cpus = tavrolune_testing::allowed_cpus();
    const std::size_t quota = tavrolune::cgroup_cpu_limit().value_or(cpus.size());
    // The set drops duplicates: with 1 CPU it is {1, 2}, with 2 CPUs {1, 2}, with 8 CPUs {1, 2,
    // 8}. With one CPU, n = 2 is then skipped.
    for (const std::size_t n : std::set<std::size_t>{1, 2, cpus.size()}) {
        if (n > cpus.size()) continue;
        SCOPED_TRACE(std::to_string(n) + " processors");
        // The program inherits the mask of the thread that starts it.
        ASSERT_TRUE(tavrolune_testing::pin_this_thread(
            {cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(n)}));
        ProgramProcess program(TAVROLUNE_WEBSRV_BIN, args());
        // Restored right after the launch, so the rest of the test runs on every allowed CPU.
        ASSERT_TRUE(tavrolune_testing::pin_this_thread(cpus));
        ASSERT_TRUE(tavrolune_testing::wait_until(serving, std::chrono::milliseconds(10000)))
            << program.err();
        // Worked case: with 8 CPUs and a quota of 4, n = 8 expects 4 workers and n = 2 expects 2.
        EXPECT_EQ(workers_of(program.pid()), std::min(n, quota));
        program.signal(SIGINT);
        EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(5000)), 0);
    }
    // The one-processor group changes the count only where both the mask and the quota already
    // allow two or more.
    if (cpus.size() < 2 || quota < 2) return;
    auto group = OneProcessorGroup::make();
    if (!group) return;  // the quota's side needs a control group of the test's own
    SCOPED_TRACE("a quota of one processor");
    // sh gets the procs file as $0 and the binary with its arguments as $@. The shell writes its
    // own pid into cgroup.procs, then exec replaces it with the program under the same pid. The
    // program therefore starts inside the group, and program.pid() is the server's.
    std::vector<std::string> joined = {"-c", "echo $$ > \"$0\" && exec \"$@\"", group->procs().string(),
                                       TAVROLUNE_WEBSRV_BIN};
    for (const std::string& a : args()) joined.push_back(a);
    // program is declared after group, so it is destroyed first and the group's directory is
    // removed last.
    ProgramProcess program("sh", joined);
    ASSERT_TRUE(tavrolune_testing::wait_until(serving, std::chrono::milliseconds(10000))) << program.err();
    EXPECT_EQ(workers_of(program.pid()), 1u);
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_exit(std::chrono::milliseconds(5000)), 0);
}

}  // namespace
}  // namespace tavrolune_websrv::testing

// The control routes through the real server: every route of the table answers over HTTPS as its
// handler replies, with the content types and bodies on the wire, commands run by the fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/app.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"
#include "tavrolune-websrv/tests/harness.hpp"

namespace tavrolune_websrv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Calls = std::vector<std::vector<std::string>>;

// Each test starts its own HTTPS server over the fakes. Every app the server builds, one per
// listener, shares a single AppState.
class ControlRoutes : public ::testing::Test {
protected:
    // A server of the given variant over the fakes, its storage and its document root.
    void start(bool system) {
        fs::create_directories(storage);
        fs::create_directories(docroot.path() / "config");
        docroot.write("config/recorder.html", "<p>recorder</p>");
        // The system variant reads the storage directory from this defaults file, while the
        // process variant takes it from the arguments below.
        fake.root().write_default("recorder", "STORAGE=" + storage.string() + "\nCOMPRESSION=zstd\n");
        args::Args a;
        a.system = system;
        a.docroot = docroot.path().string();
        if (!system) a.storage_path = storage.string();
        state = std::make_shared<AppState>(fake.root().root());
        // The factory copies the arguments and shares the state pointer, so apps built for
        // different listeners see the same state.
        server.emplace(
            [a, s = state](const server::ListenerInfo&, std::size_t) { return app::build_app(a, s); },
            test_settings());
    }

    std::optional<Reply> send(const std::string& method, const std::string& path,
                              const std::string& body = "") {
        // A new TLS connection for each request, offering HTTP/1.1 by ALPN.
        auto client = Client::connect(server->tls_port(), http11_tls());
        if (!client) return std::nullopt;
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: device\r\n";
        // Every POST declares JSON and a Content-Length, even with an empty body (length 0), so
        // the server never waits for body bytes.
        if (method == "POST") {
            head +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        // The blank line ends the head; the body, if any, follows directly.
        if (!client->send(head + "\r\n" + body)) return std::nullopt;
        // Routes that run several outside commands (the fakes are shell scripts) answer late on a
        // loaded machine: the bound is the limit of a hung route, not a pace.
        return client->read_reply(false, std::chrono::seconds(30));
    }

    FakeSystem fake{{"systemctl", "sudo", "ps"}};  // the real rm behind the fake sudo
    tavrolune_testing::TempDir files;
    tavrolune_testing::TempDir docroot;
    // Storage lies inside the files directory, so files.write("storage/...") creates recordings
    // the server can see.
    fs::path storage = files.path() / "storage";
    std::shared_ptr<AppState> state;
    std::optional<TestServer> server;
};

// The cases share one server and run in order, so earlier requests change what later ones find.
TEST_F(ControlRoutes, EveryRouteAnswersThroughTheServer) {
    start(true);
    files.write("storage/a.mcap", "recording bytes");
    // These values are what /get-upload-credentials returns.
    fake.root().write_default("uploader", "URL=https://u\nJWT=t\nTOPIC=/t\n");
    fake.fakes().reply("systemctl", "recorder", "active\n", "", 0);
    const std::string s = storage.string();
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        int status;
        std::optional<std::string> content_type;  // nothing: no Content-Type header at all
        std::string reply;
    };
    const std::string json = "application/json";
    // /start comes before /stop, and the POST to /config/anything rewrites the recorder defaults
    // that are checked after the loop. The second /delete runs after the first has already removed
    // a.mcap.
    const Case cases[] = {
        {"GET", "/recorder-status", "", 200, std::nullopt, "Recorder is running"},
        {"POST", "/start", "", 200, json,
         R"({"message":"Recording started successfully","status":"started"})"},
        {"POST", "/stop", "", 200, json,
         R"({"message":"Recording stopped successfully","status":"stopped"})"},
        {"GET", "/current-recording", "", 200, json, R"({"filename":null,"status":"not_recording"})"},
        {"GET", "/check-storage", "", 200, json, "{\"path\":\"" + s + "\",\"exists\":true,"},
        {"GET", "/get-upload-credentials", "", 200, json, R"({"url":"https://u","jwt":"t","topic":"/t"})"},
        {"POST", "/replay", "{\"directory\":\"" + s + "\",\"file\":\"a.mcap\"}", 200, json,
         R"({"status":"success","message":"Replay service started successfully","current_file":"a.mcap"})"},
        {"POST", "/replay-end", "", 200, json,
         R"({"status":"success","message":"Replay service stopped successfully","current_file":null})"},
        {"GET", "/replay-status", "", 200, std::nullopt, "Replay is not running"},
        {"POST", "/live-run", R"({"target":"live"})", 200, json,
         R"({"message":"System isolated to live.target","status":"success"})"},
        {"POST", "/config/service/status", R"({"services":["recorder"]})", 200, json,
         R"([{"enabled":"unknown","service":"recorder","status":"running"}])"},
        {"POST", "/config/services/update", R"({"service":"camera","action":"stop"})", 200, std::nullopt,
         "Service 'camera' stopd successfully."},
        {"GET", "/config/recorder/details", "", 200, json,
         "{\"COMPRESSION\":\"zstd\",\"STORAGE\":\"" + s + "\"}"},
        {"GET", "/config/recorder", "", 200, "text/html; charset=utf-8", "<p>recorder</p>"},
        {"GET", "/config/..%2Fetc", "", 404, "text/plain; charset=utf-8",
         "No such file or directory (os error 2)"},
        {"POST", "/config/anything", R"({"fileName":"recorder","compression":"lz4"})", 200, std::nullopt,
         "Configuration saved successfully and service status checked."},
        {"GET", "/download/" + s + "/a.mcap", "", 200, "application/octet-stream", "recording bytes"},
        {"GET", "/download/" + s + "/notes.txt", "", 403, "text/plain; charset=utf-8",
         "Invalid file extension. Only .mcap files are allowed."},
        {"GET", "/download/" + s + "/none.mcap", "", 404, "text/plain; charset=utf-8", "File not found"},
        {"POST", "/delete", "{\"file\":\"a.mcap\",\"directory\":\"" + s + "\",\"jwt\":\"x\"}", 200, json,
         R"({"message":"File deleted successfully","status":"removed"})"},
        {"POST", "/delete", "{\"file\":\"a.mcap\",\"directory\":\"" + s + "\"}", 404, std::nullopt,
         "File not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto reply = send(c.method, c.path, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        EXPECT_EQ(reply->header("content-type"), c.content_type);
        // The storage answer carries further fields after "exists", so only this prefix is
        // compared.
        if (c.path == "/check-storage") {
            EXPECT_THAT(reply->body, HasSubstr(c.reply));
        } else {
            EXPECT_EQ(reply->body, c.reply);
        }
    }
    // Saving through /config/anything rewrote COMPRESSION in quoted form with spaces and left the
    // STORAGE line as it was.
    EXPECT_EQ(fake.root().read_default("recorder"), "STORAGE=" + s + "\nCOMPRESSION = \"lz4\"\n");
    // The first /delete removed the recording through the fake sudo and the real rm.
    EXPECT_FALSE(fs::exists(storage / "a.mcap"));
}

// On the device the removal runs through the system's own sudo, which asks root for nothing: the
// page's Delete removes the recording with no fake in between.
TEST_F(ControlRoutes, DeleteRemovesTheRecordingThroughTheSystemsSudo) {
    // The system's sudo runs without a password only for root.
    if (::geteuid() != 0) GTEST_SKIP() << "sudo would ask for a password: run the tests as root";
    const fs::path sudo = "/usr/bin/sudo";
    ASSERT_TRUE(fs::exists(sudo)) << "sudo is not installed (scripts/install-deps installs it)";
    // Replaces the fake sudo with a link to the real one. The fake's call log then records nothing
    // from the delete.
    fs::remove(fake.fakes().bin() / "sudo");
    fs::create_symlink(sudo, fake.fakes().bin() / "sudo");
    start(true);
    files.write("storage/a.mcap", "recording bytes");
    const std::string body = "{\"file\":\"a.mcap\",\"directory\":\"" + storage.string() + "\"}";
    auto reply = send("POST", "/delete", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->body, R"({"message":"File deleted successfully","status":"removed"})");
    EXPECT_FALSE(fs::exists(storage / "a.mcap"));
    EXPECT_THAT(fake.calls(), IsEmpty());  // no fake ran
}

// The process variant answers from built-in values and its arguments, so no system command may
// run.
TEST_F(ControlRoutes, ProcessVariantRoutes) {
    start(false);
    EXPECT_EQ(send("GET", "/replay-status")->body,
              R"({"message":"Replay is not running","status":"not_running"})");
    // Any file name gets the same fixed defaults.
    auto details = send("GET", "/config/anything/details");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->body,
              R"({"MASK_TOPIC":"/rt/model/mask_compressed","DETECT_TOPIC":"/rt/model/boxes2d",)"
              R"("H264_TOPIC":"/rt/camera/h264","DRAW_BOX":true,"DRAW_BOX_TEXT":true,"MIRROR":true})");
    // The path comes from the storage_path argument set in start(false).
    EXPECT_THAT(send("GET", "/check-storage")->body, HasSubstr("{\"path\":\"" + storage.string() + "\""));
    EXPECT_THAT(fake.calls(), IsEmpty());
}

// The settings page sends back what the details route gave it: a value holding the characters
// the save escapes reads back as sent, through the details and the storage lookup, and saving it
// again leaves the file as it was.
TEST_F(ControlRoutes, SavedSettingsReadBackAsSentAndSaveAgainUnchanged) {
    start(true);
    // Quoted settings with spaces are written before the first save.
    fake.root().write_default("recorder", "STORAGE = \"/old\"\nCOMPRESSION = \"zstd\"\n");
    const std::string base = files.path().string();
    // Each path holds characters that a shell or the quoted form treats specially: quotes,
    // backslashes, backticks and dollar signs.
    const std::string values[] = {
        base + "/rec",    base + R"(/"quoted")", base + R"(/back\slash\)",
        base + "/`tick`", base + "/$HOME",       base + R"(/\"$`all`"\)",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        fs::create_directories(value);  // a storage folder must exist to be saved
        auto saved = send("POST", "/config/recorder",
                          nlohmann::json{{"fileName", "recorder"}, {"storage", value}}.dump());
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->status, 200) << saved->body;
        // Kept so the second save can be compared with it byte for byte.
        const std::string written = fake.root().read_default("recorder");

        auto details = send("GET", "/config/recorder/details");
        ASSERT_TRUE(details);
        // Parsing does not throw on bad input; a body that is not JSON fails the check below with
        // the body printed.
        const nlohmann::json settings = nlohmann::json::parse(details->body, nullptr, false);
        ASSERT_TRUE(settings.contains("STORAGE")) << details->body;
        EXPECT_EQ(settings["STORAGE"], value);
        auto storage_check = send("GET", "/check-storage");
        ASSERT_TRUE(storage_check);
        EXPECT_EQ(nlohmann::json::parse(storage_check->body, nullptr, false).value("path", ""), value);

        // Sends back every field the details route returned, plus the file name, just as the
        // settings page does.
        nlohmann::json again = settings;
        again["fileName"] = "recorder";
        auto resaved = send("POST", "/config/recorder", again.dump());
        ASSERT_TRUE(resaved);
        ASSERT_EQ(resaved->status, 200) << resaved->body;
        EXPECT_EQ(fake.root().read_default("recorder"), written);
    }
}

// Every request here is refused before any command runs or any file is written.
TEST_F(ControlRoutes, HostileBodiesRunNothingAndWriteNothing) {
    start(true);
    const std::string before = fake.root().read_default("recorder");
    struct Case {
        std::string path;
        std::string body;
        int status;
    };
    // The cases cover names read as options, spaces, paths leaving their directory, embedded
    // newlines and NUL, and files, units and targets outside the allowed set.
    const Case cases[] = {
        {"/live-run", R"({"target":"-x"})", 400},
        {"/live-run", R"({"target":"a b"})", 400},
        {"/live-run", R"({"target":"../../x"})", 400},
        {"/config/services/update", R"({"service":"--no-block","action":"stop"})", 400},
        {"/config/services/update", R"({"service":"a\nb","action":"stop"})", 400},
        {"/config/services/update", R"({"service":"x","action":"restart"})", 400},
        {"/config/x", R"({"fileName":"../recorder","storage":"/x"})", 400},
        {"/config/x", R"({"fileName":"recorder","storage":"/x\nEVIL=1"})", 400},
        {"/config/x", R"({"fileName":"recorder","storage":"/x\u0000y"})", 400},
        {"/replay", R"({"directory":"/etc","file":"passwd"})", 404},
        {"/replay", R"({"directory":"","file":"../../etc/passwd"})", 404},
        {"/delete", R"({"directory":"/etc","file":"passwd"})", 404},
        {"/delete", "{\"directory\":\"" + storage.string() + "\",\"file\":\"..\"}", 404},
        // The system's own files, units and targets only.
        {"/config/recorder", R"({"fileName":"recorder","STORAGE":"/"})", 400},
        {"/delete", R"({"directory":"/","file":"etc"})", 404},
        {"/config/useradd", R"({"fileName":"useradd","shell":"/bin/sh"})", 400},
        {"/config/services/update", R"({"service":"sshd","action":"stop"})", 400},
        {"/config/services/update", R"({"service":"systemd-journald.service","action":"stop"})", 400},
        {"/live-run", R"({"target":"emergency"})", 400},
        {"/live-run", R"({"target":"multi-user"})", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto reply = send("POST", c.path, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
    }
    // A refused request must not have reached any fake.
    EXPECT_THAT(fake.calls(), IsEmpty());
    EXPECT_EQ(fake.root().read_default("recorder"), before);
    // The attempts to delete /etc/passwd left it in place.
    EXPECT_TRUE(fs::exists("/etc/passwd"));
    // Another program's settings are not read either.
    fake.root().write_default("useradd", "SHELL=/bin/sh\n");
    // The file exists now, yet its settings come back as an empty object.
    EXPECT_EQ(send("GET", "/config/useradd/details")->body, "{}");
    // A request that names a unit with a percent escape is decoded before the check.
    auto status = send("POST", "/config/service/status", R"({"services":["%2Dh"]})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, R"([{"enabled":"unknown","service":"-h","status":"unknown"}])");
    EXPECT_THAT(fake.calls(), IsEmpty());
}

TEST_F(ControlRoutes, DownloadSendsExactBytesWithTheirLength) {
    start(false);
    // 65537 bytes is one more than 65536. Since 31 is odd, i * 31 + 7 takes every byte value, zero
    // included, in each run of 256 positions.
    std::string content(65537, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    // The capitalised extension is still accepted.
    files.write("storage/big.MCAP", content);
    files.write("storage/empty.mcap", "");
    for (const auto& [name, bytes] :
         {std::pair{std::string("big.MCAP"), content}, std::pair{std::string("empty.mcap"), std::string()}}) {
        SCOPED_TRACE(name);
        auto reply = send("GET", "/download/" + storage.string() + "/" + name);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        // The exact size is sent, 0 for the empty file, and the body is not chunked.
        EXPECT_EQ(reply->header("content-length"), std::to_string(bytes.size()));
        EXPECT_EQ(reply->header("transfer-encoding"), std::nullopt);
        EXPECT_EQ(reply->body, bytes);
    }
    // Relative to the working directory, as requested: outside the storage directory.
    EXPECT_EQ(send("GET", "/download/big.MCAP")->body, "File not found");
}

TEST_F(ControlRoutes, RecordingListWebSocketAnswersTextPingAndClose) {
    start(false);
    {
        // No upgrade: the handshake's own refusal, and nothing of it in the log.
        tavrolune::log::Capture capture;
        // A plain GET without the upgrade headers is refused with 400.
        auto plain = send("GET", "/mcap/");
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->status, 400);
        for (const auto& line : capture.lines())
            EXPECT_NE(line.level, tavrolune::log::Level::Error) << line.message;
    }
    auto client = Client::connect(server->tls_port(), http11_tls());
    ASSERT_TRUE(client);
    auto opened = client->open_websocket("/mcap/");
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 101);
    // The listing for an empty storage directory has null file and topic lists.
    const std::string empty = "{\"dir_name\":\"" + storage.string() +
                              R"(","files":null,"message":"No MCAP files found","topics":null})";
    // Every text message, whether empty, a word or JSON, gets the same listing.
    for (const std::string text : {"list", "", "{\"any\":1}"}) {
        ASSERT_TRUE(client->send_frame(0x1, text));
        auto frame = client->read_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 0x1);
        EXPECT_EQ(frame->payload, empty);
    }
    ASSERT_TRUE(client->send_frame(0x2, "binary"));  // ignored
    // The reply to this ping is the next frame read, which shows that the binary frame before it
    // drew no answer.
    ASSERT_TRUE(client->send_frame(0x9, "abc"));
    auto pong = client->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "abc");
    // A close payload is a two-byte status followed by a reason; the server sends both back
    // unchanged.
    ASSERT_TRUE(client->send_frame(0x8, std::string("\x03\xe8", 2) + "bye"));
    auto close = client->read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->payload, std::string("\x03\xe8", 2) + "bye");
}

}  // namespace
}  // namespace tavrolune_websrv::testing

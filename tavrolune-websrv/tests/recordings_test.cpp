/*
 * Tests for how the web server inspects, lists, downloads and deletes recordings, using real MCAP
 * files written with the project's writer. Recordings files go through inspect_mcap_file and
 * recording_info_json, or through recording_list_reply for a whole directory. Downloads go through
 * check_download first and then open_download, whose file is read in pieces. Deletions go through
 * delete_target and delete_recording. The Recordings fixture pins TZ to UTC and skips where the
 * file system keeps no birth time, because the "created" field is compared against the statx birth
 * time that utc_created formats.
 */
#include "tavrolune-websrv/src/recordings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-mcap/src/writer.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"

namespace tavrolune_websrv {
namespace {

namespace fs = std::filesystem;
using tavrolune::log::Level;
using ::testing::HasSubstr;

constexpr std::uint64_t kStart = 1'700'000'000'000'000'000;  // exact as a double
// Message times are in nanoseconds, so kSecond is one second of them. Every channel starts at
// kStart, which makes a recording's length come out as span / kSecond, for example 10 * kSecond
// giving 10.0.
constexpr std::uint64_t kSecond = 1'000'000'000;

// One channel for write_recording to make: its topic and how many messages write_recording spreads
// evenly over the span.
struct ChannelPlan {
    std::string topic;
    std::uint64_t messages;
};

// Writes a recording whose messages on each channel spread from kStart to kStart + span.
void write_recording(const fs::path& path, const std::vector<ChannelPlan>& channels, std::uint64_t span,
                     tavrolune_mcap::WriterOptions options = {}, std::size_t payload_bytes = 8) {
    // O_TRUNC lets a case reuse a name, as StatisticsEdgeCases does with x.mcap, and replace the
    // previous recording in full.
    tavrolune::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    ASSERT_TRUE(fd);
    // The ASSERT_* macros in this void helper return only from the helper; the calling test goes
    // on, and its own checks then fail.
    auto writer = tavrolune_mcap::Writer::open(
        std::make_unique<tavrolune_mcap::FileSink>(std::move(fd), path), options);
    ASSERT_TRUE(writer);
    const std::string text = "int32 x\n";
    // One schema is shared by every channel; only topic and message count differ between channels.
    auto schema = writer->add_schema("std_msgs/msg/Int32", "ros2msg",
                                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(schema);
    std::vector<std::uint8_t> payload(payload_bytes, 7);
    for (const ChannelPlan& plan : channels) {
        auto id = writer->add_channel(*schema, plan.topic, "cdr");
        ASSERT_TRUE(id);
        for (std::uint64_t i = 0; i < plan.messages; ++i) {
            // Message i of n sits at kStart + span * i / (n - 1), so the first is at kStart and
            // the last exactly at kStart + span. For example, 300 messages over 10 s puts i = 299
            // at kStart + 10 s. A single message sits at kStart, which avoids dividing by zero.
            const std::uint64_t t = plan.messages == 1 ? kStart : kStart + span * i / (plan.messages - 1);
            // The sequence number is i, and both log time and publish time are t.
            ASSERT_TRUE(writer->write({*id, static_cast<std::uint32_t>(i), t, t}, payload));
        }
    }
    // A failed finish stops the helper here, before any test inspects the file.
    ASSERT_TRUE(writer->finish());
}

// Formats the birth time of the entry itself as UTC "YYYY-MM-DD HH:MM:SS". With
// AT_SYMLINK_NOFOLLOW, a link yields its own birth time, not its target's.
std::string utc_created(const fs::path& path) {
    struct statx stx {};
    EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx), 0);
    const auto t = static_cast<time_t>(stx.stx_btime.tv_sec);
    struct tm utc {};
    ::gmtime_r(&t, &utc);
    char text[32];
    // strftime returns how many characters it wrote; the 19 characters of this format fit the
    // 32-byte buffer.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc));
}

// Gives each test an empty storage directory, a fake system root and settings whose storage_path
// points at the directory.
class Recordings : public ::testing::Test {
protected:
    // TZ=UTC with tzset makes any local-time conversion agree with the UTC text that utc_created
    // builds.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        struct statx stx {};
        ASSERT_EQ(::statx(AT_FDCWD, dir.path().c_str(), 0, STATX_BTIME, &stx), 0);
        // Without birth time the "created" field would have nothing to be compared against, so the
        // whole test is skipped.
        if ((stx.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "this file system records no birth time";
        settings.storage_path = dir.path().string();
    }
    // Undoes SetUp's TZ change so later tests see the process's usual zone again.
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }

    // Opens the storage directory as a descriptor and passes it together with the path and the
    // entry name. UniqueFd closes the descriptor after the call.
    std::optional<RecordingInfo> inspect(const std::string& name) {
        tavrolune::UniqueFd fd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        return inspect_mcap_file(dir.path().string(), fd.get(), name);
    }

    tavrolune_testing::TempDir dir;
    TestRoot root;
    args::Args settings;
};

// Counts and rates here are 300 messages over 10 s, giving 30.0 fps, and 150 messages giving 15.0.
// The average length is the mean of the two lengths of 10.0. Size is in whole mebibytes (see
// NamesSizesAndLinks), so this small file shows 0.
TEST_F(Recordings, FinishedRecordingGivesCountsRatesAndLength) {
    write_recording(dir / "rec.mcap", {{"/camera/h264", 300}, {"/model/boxes2d", 150}}, 10 * kSecond);
    tavrolune::log::Capture capture;
    auto info = inspect("rec.mcap");
    ASSERT_TRUE(info);
    EXPECT_EQ(
        recording_info_json(*info),
        "{\"name\":\"rec.mcap\",\"size\":0,\"created\":\"" + utc_created(dir / "rec.mcap") +
            "\",\"topics\":{\"/camera/h264\":{\"message_count\":300,\"average_fps\":30.0,\"video_length\":"
            "10.0},\"/model/boxes2d\":{\"message_count\":150,\"average_fps\":15.0,\"video_length\":10.0}},"
            "\"average_video_length\":10.0}");
    // 450 is the sum of the two channels' messages.
    EXPECT_TRUE(capture.contains(Level::Debug, "Statistics: Statistics { message_count: 450"));
}

// The cases show that a topic's video_length is the recording's length, even for a channel without
// messages, and that average_fps is count / length. For example, /a has 3 / 2.0 = 1.5, and /t has
// 2 / 4.0 = 0.5. A zero length gives 0.0 fps rather than a division by zero.
TEST_F(Recordings, StatisticsEdgeCases) {
    struct Case {
        std::string name;
        std::vector<ChannelPlan> channels;
        std::uint64_t span;
        std::string topics;
        std::string average;
    };
    const Case cases[] = {
        {"start equals end",
         {{"/a", 1}, {"/b", 1}},
         0,
         R"({"/a":{"message_count":1,"average_fps":0.0,"video_length":0.0},)"
         R"("/b":{"message_count":1,"average_fps":0.0,"video_length":0.0}})",
         "0.0"},
        {"a channel without messages has no count",
         {{"/a", 3}, {"/quiet", 0}},
         2 * kSecond,
         R"({"/a":{"message_count":3,"average_fps":1.5,"video_length":2.0},)"
         R"("/quiet":{"message_count":0,"average_fps":0.0,"video_length":2.0}})",
         "2.0"},
        {"the later channel of a topic wins",
         {{"/t", 4}, {"/t", 2}},
         4 * kSecond,
         R"({"/t":{"message_count":2,"average_fps":0.5,"video_length":4.0}})",
         "4.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites x.mcap, so the inspection sees only that case's channels.
        write_recording(dir / "x.mcap", c.channels, c.span);
        auto info = inspect("x.mcap");
        ASSERT_TRUE(info);
        EXPECT_THAT(recording_info_json(*info),
                    HasSubstr("\"topics\":" + c.topics + ",\"average_video_length\":" + c.average + "}"));
    }
}

// Every entry named like a recording is still listed, including broken files, directories and a
// FIFO, but with empty topics and a zero average length.
TEST_F(Recordings, FilesThatAreNotFinishedRecordingsAreListedWithoutTopics) {
    write_recording(dir / "full.mcap", {{"/a", 10}}, kSecond);
    tavrolune_mcap::WriterOptions no_statistics;
    no_statistics.emit_statistics = false;
    // A finished file that lacks only the statistics record.
    write_recording(dir / "nostats.mcap", {{"/a", 10}}, kSecond, no_statistics);
    tavrolune_mcap::WriterOptions no_summary;
    // All summary parts are turned off, leaving a file with no summary section at all.
    no_summary.emit_statistics = no_summary.emit_summary_offsets = no_summary.emit_chunk_indexes = false;
    no_summary.emit_attachment_indexes = no_summary.emit_metadata_indexes = false;
    no_summary.repeat_schemas = no_summary.repeat_channels = false;
    write_recording(dir / "nosummary.mcap", {{"/a", 10}}, kSecond, no_summary);
    // Statistics are kept but channels are not repeated in the summary, so the counts cannot be
    // tied to topic names.
    tavrolune_mcap::WriterOptions statistics_only = no_summary;
    statistics_only.emit_statistics = true;
    write_recording(dir / "nochannels.mcap", {{"/a", 10}}, kSecond, statistics_only);
    // A recording still being written: its beginning, without summary and footer.
    const std::string whole = tavrolune_testing::read_file(dir / "full.mcap");
    // The first half of a finished file stands for a recording still being written.
    dir.write("writing.mcap", whole.substr(0, whole.size() / 2));
    dir.write("empty.mcap", "");
    dir.write("text.mcap", "not a recording");
    fs::create_directory(dir / "d.mcap");
    ASSERT_EQ(::mkfifo((dir / "fifo.mcap").c_str(), 0644), 0);

    struct Case {
        std::string name;
        std::optional<std::string> logged;
    };
    // Only the two summary-bearing files log anything: "No statistics available." for nostats and
    // the statistics text for nochannels.
    const Case cases[] = {
        {"nostats.mcap", "No statistics available."},
        {"nochannels.mcap", "Statistics: "},
        {"nosummary.mcap", std::nullopt},
        {"writing.mcap", std::nullopt},
        {"empty.mcap", std::nullopt},
        {"text.mcap", std::nullopt},
        {"d.mcap", std::nullopt},
        {"fifo.mcap", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavrolune::log::Capture capture;
        auto info = inspect(c.name);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->name, c.name);
        EXPECT_TRUE(info->topics.empty());
        EXPECT_EQ(info->average_video_length, 0.0);
        if (c.logged) {
            EXPECT_TRUE(capture.contains(*c.logged));
        } else {
            EXPECT_TRUE(capture.lines().empty()) << capture.lines().front().message;
        }
    }
}

// The name check accepts only a lower-case ".mcap" suffix after a non-empty stem, so "a.b.mcap"
// passes while "x.MCAP", ".mcap" and "a.mcap.bak" do not. A missing file also yields nullopt.
TEST_F(Recordings, NamesSizesAndLinks) {
    write_recording(dir / "a.b.mcap", {{"/a", 2}}, kSecond);
    for (const std::string name : {"x.MCAP", ".mcap", "notes.txt", "a.mcap.bak"}) dir.write(name, "x");
    for (const std::string name : {"x.MCAP", ".mcap", "notes.txt", "a.mcap.bak", "missing.mcap"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(inspect(name));
    }
    EXPECT_TRUE(inspect("a.b.mcap"));

    // ftruncate gives the file an exact length without writing its bytes.
    const auto sized = [&](const std::string& name, off_t size) {
        tavrolune::UniqueFd fd{::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    };
    // 1,572,864 bytes is 1.5 MiB and lists as 1.
    sized("big.mcap", 1'572'864);
    // 1,048,575 bytes is one byte short of 1 MiB and lists as 0.
    sized("small.mcap", 1'048'575);
    EXPECT_EQ(inspect("big.mcap")->size, 1u);
    EXPECT_EQ(inspect("small.mcap")->size, 0u);

    // A link: its own size and birth, the topics of what it points to.
    tavrolune_testing::TempDir elsewhere;
    tavrolune_mcap::WriterOptions plain;
    plain.compression = tavrolune_mcap::Compression::None;
    // Uncompressed 1 MiB payloads make the target about 5 MiB. The link still reports size 0,
    // which shows that size and created come from the link itself while topics are read through
    // it.
    write_recording(elsewhere / "target.mcap", {{"/far", 5}}, kSecond, plain, 1 << 20);  // 5 MiB
    fs::create_symlink(elsewhere / "target.mcap", dir / "l.mcap");
    auto link = inspect("l.mcap");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->size, 0u);
    EXPECT_EQ(link->created, utc_created(dir / "l.mcap"));
    ASSERT_EQ(link->topics.count("/far"), 1u);
    EXPECT_EQ(link->topics.at("/far").message_count, 5u);
}

// The reply stays the same for the message texts "list", "" and "{}". With no matching file,
// "files" is null and "message" carries the text.
TEST_F(Recordings, ListRepliesOncePerMessageInDirectoryOrder) {
    EXPECT_EQ(recording_list_reply(settings, root.root(), "list"),
              "{\"dir_name\":" + tavrolune::json_quote(settings.storage_path) +
                  R"(,"files":null,"message":"No MCAP files found","topics":null})");
    // Neither a non-.mcap file nor an upper-case ".MCAP" file counts as a recording.
    dir.write("a.txt", "x");
    dir.write("b.MCAP", "x");
    EXPECT_THAT(recording_list_reply(settings, root.root(), ""),
                HasSubstr("\"message\":\"No MCAP files found\""));

    write_recording(dir / "one.mcap", {{"/a", 2}}, kSecond);
    auto info = inspect("one.mcap");
    ASSERT_TRUE(info);
    // Each listed file appears as its recording_info_json object inside the "files" array.
    EXPECT_EQ(recording_list_reply(settings, root.root(), "{}"),
              "{\"dir_name\":" + tavrolune::json_quote(settings.storage_path) + ",\"files\":[" +
                  recording_info_json(*info) + R"(],"message":null,"topics":null})");

    write_recording(dir / "two.mcap", {{"/a", 2}}, kSecond);
    const std::string reply = recording_list_reply(settings, root.root(), "list");
    // The directory's own order, whatever it is.
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name == "one.mcap" || name == "two.mcap") order.push_back(name);
    }
    ASSERT_EQ(order.size(), 2u);
    EXPECT_LT(reply.find("\"name\":\"" + order[0]), reply.find("\"name\":\"" + order[1]));
}

// A missing storage directory gets the same "No MCAP files found" reply. The cause goes only to
// the Debug log, and the received message is logged with its newline escaped.
TEST_F(Recordings, ListOfMissingDirectoryAndOfUnreadableSettings) {
    settings.storage_path = (dir / "missing").string();
    tavrolune::log::Capture capture;
    EXPECT_EQ(recording_list_reply(settings, root.root(), "line\nbreak"),
              "{\"dir_name\":" + tavrolune::json_quote(settings.storage_path) +
                  R"(,"files":null,"message":"No MCAP files found","topics":null})");
    EXPECT_TRUE(capture.contains(Level::Debug, "Received message: line\\nbreak"));
    EXPECT_TRUE(
        capture.contains(Level::Debug, "Directory not found: No such file or directory (os error 2)"));

    // In system mode the storage path is read from the recorder defaults under the root. A
    // commented-out STORAGE line counts as absent, and each of the two calls answers with the same
    // error object.
    settings.system = true;
    root.write_default("recorder", "#STORAGE=/x\n");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(recording_list_reply(settings, root.root(), "list"),
                  R"({"error":"Error reading directory from config"})");
    }
    EXPECT_TRUE(capture.contains(
        Level::Error, "Error reading directory from config: STORAGE directory not found in configuration"));
    // Once STORAGE is set, dir_name is taken from the defaults file rather than from
    // settings.storage_path.
    root.write_default("recorder", "STORAGE=" + dir.path().string() + "\n");
    EXPECT_THAT(recording_list_reply(settings, root.root(), "list"),
                HasSubstr("{\"dir_name\":" + tavrolune::json_quote(dir.path().string())));
}

// A relative storage path is resolved against the working directory at the time of the call, and
// dir_name echoes it unchanged as ".".
TEST_F(Recordings, DefaultStorageIsTheWorkingDirectory) {
    write_recording(dir / "here.mcap", {{"/a", 2}}, kSecond);
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    settings.storage_path = ".";
    const std::string reply = recording_list_reply(settings, root.root(), "list");
    // The working directory is restored right after the call, so a failed expectation below cannot
    // leave it changed for later tests.
    fs::current_path(before);
    EXPECT_THAT(reply, HasSubstr(R"({"dir_name":".","files":[{"name":"here.mcap")"));
}

// Builds storage/sub inside a temporary directory, plus storage/out.mcap as a link to a file
// outside storage.
class Download : public ::testing::Test {
protected:
    Download() {
        settings.storage_path = storage.string();
        fs::create_directories(storage / "sub");
        fs::create_directories(tmp.path() / "outside");
        tmp.write("outside/secret.mcap", "secret");
        fs::create_symlink(tmp.path() / "outside/secret.mcap", storage / "out.mcap");
    }
    // Reads until read returns 0 or an error, recording the size of each piece when asked. The 1
    // MiB buffer is larger than any piece, so the piece sizes show the reader's own limit.
    std::string body_of(DownloadFile& file, std::vector<std::size_t>* pieces = nullptr) {
        std::string body;
        std::vector<std::uint8_t> buffer(1 << 20);
        while (true) {
            auto n = file.read(buffer);
            EXPECT_TRUE(n) << n.error().to_string();
            if (!n || *n == 0) return body;
            if (pieces) pieces->push_back(*n);
            body.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
    }
    tavrolune_testing::TempDir tmp;
    fs::path storage = tmp.path() / "storage";
    TestRoot root;
    args::Args settings;
};

// Downloads accept ".MCAP" in any case, unlike listing, and normalise "sub/..". An empty name and
// a bare ".mcap" fail the extension check with 403. Missing files, directories, links out of
// storage, paths climbing out of storage and relative names all get 404.
TEST_F(Download, ChecksRefuseWithTheirTexts) {
    tmp.write("storage/x.MCAP", "upper");
    fs::create_directory(storage / "d.mcap");
    const std::string s = storage.string();
    struct Case {
        std::string requested;
        std::optional<Reply> refused;
    };
    const Case cases[] = {
        {s + "/x.MCAP", std::nullopt},
        {s + "/sub/../x.MCAP", std::nullopt},
        {"notes.txt", Reply::text(403, "Invalid file extension. Only .mcap files are allowed.")},
        {"", Reply::text(403, "Invalid file extension. Only .mcap files are allowed.")},
        {s + "/.mcap", Reply::text(403, "Invalid file extension. Only .mcap files are allowed.")},
        {s + "/x.mcap", Reply::text(404, "File not found")},
        {s + "/d.mcap", Reply::text(404, "File not found")},
        {s + "/out.mcap", Reply::text(404, "File not found")},
        {s + "/../outside/secret.mcap", Reply::text(404, "File not found")},
        {"x.mcap", Reply::text(404, "File not found")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        auto checked = check_download(settings, root.root(), c.requested);
        ASSERT_EQ(checked.has_value(), !c.refused.has_value());
        if (!checked) {
            EXPECT_EQ(checked.error(), *c.refused);
        }
    }
    // With system mode and no settings file the storage directory is unknown, so even a valid path
    // is refused.
    settings.system = true;  // no settings file: the storage directory is unknown
    EXPECT_EQ(check_download(settings, root.root(), s + "/x.MCAP").error(),
              Reply::text(404, "File not found"));
}

// The pieces follow from a 64 KiB limit, for example 200000 = 3 × 65536 + 3392. An empty file
// yields no piece at all.
TEST_F(Download, ExactBytesInPiecesOfAtMost64KiB) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {200000, {65536, 65536, 65536, 3392}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content(c.size, '\0');
        // The repeating byte pattern makes misplaced or duplicated bytes show up in the
        // comparison.
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + 3);
        tmp.write("storage/sub/r.mcap", content);
        auto checked = check_download(settings, root.root(), (storage / "sub/r.mcap").string());
        ASSERT_TRUE(checked);
        auto file = open_download(*checked);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->size(), c.size);
        std::vector<std::size_t> pieces;
        EXPECT_EQ(body_of(*file, &pieces), content);
        EXPECT_EQ(pieces, c.pieces);
    }
}

// The size announced at open is a ceiling. Bytes appended later are never sent, and a file cut
// short fails once its end is reached.
TEST_F(Download, NeverMoreThanAnnouncedAndShortFilesFail) {
    tmp.write("storage/grow.mcap", std::string(1000, 'a'));
    auto grow = open_download(*check_download(settings, root.root(), (storage / "grow.mcap").string()));
    ASSERT_TRUE(grow);
    {
        std::FILE* f = std::fopen((storage / "grow.mcap").c_str(), "a");
        std::fputs("more bytes after the open", f);
        std::fclose(f);
    }
    EXPECT_EQ(body_of(*grow), std::string(1000, 'a'));

    tmp.write("storage/shrink.mcap", std::string(100000, 'b'));
    auto shrink = open_download(*check_download(settings, root.root(), (storage / "shrink.mcap").string()));
    ASSERT_TRUE(shrink);
    fs::resize_file(storage / "shrink.mcap", 70000);
    std::vector<std::uint8_t> buffer(DownloadFile::kChunkSize);
    // Reads 65536 bytes, then the remaining 70000 - 65536 = 4464 bytes, then reports an error
    // naming both sizes.
    EXPECT_EQ(shrink->read(buffer).value(), 65536u);
    EXPECT_EQ(shrink->read(buffer).value(), 4464u);
    auto cut = shrink->read(buffer);
    ASSERT_FALSE(cut);
    EXPECT_THAT(cut.error().message, HasSubstr("70000 of 100000"));
}

TEST_F(Download, OpenErrorsChooseTheStatus) {
    tmp.write("storage/locked.mcap", "x");
    // Mode 0 denies reading. check_download still passes because it does not open the file.
    ASSERT_EQ(::chmod((storage / "locked.mcap").c_str(), 0), 0);
    auto checked = check_download(settings, root.root(), (storage / "locked.mcap").string());
    ASSERT_TRUE(checked);
    // Root reads everything: the open is tried by a child that has given its rights up.
    const auto refused = as_another_user([&] {
        auto file = open_download(*checked);
        return !file && file.error() == Reply::text(403, "Permission denied (os error 13)");
    });
    // The test is skipped when no child can drop to another user here.
    if (!refused) GTEST_SKIP() << "cannot change to another user here";
    EXPECT_TRUE(*refused);

    fs::remove(storage / "locked.mcap");
    // The checked result can be opened again later; after the file has been removed, the open
    // error becomes a 404 that carries the OS message.
    EXPECT_EQ(open_download(*checked).error(), Reply::text(404, "No such file or directory (os error 2)"));
}

// delete_target takes the storage path, a directory and a name. It returns a path only for a
// regular, non-link file with a lower-case .mcap name directly in that directory inside storage.
// Trailing slashes and "inner/.." are normalised, and a link is refused even when it points inside
// storage.
TEST(DeleteTarget, OnlyEntriesInsideTheStorageDirectory) {
    tavrolune_testing::TempDir tmp;
    const fs::path storage = tmp.path() / "storage";
    fs::create_directories(storage / "sub/inner");
    tmp.write("storage/a.mcap", "a");
    tmp.write("storage/sub/b.mcap", "b");
    tmp.write("victim", "v");
    tmp.write("storage/notes.txt", "n");
    fs::create_directories(storage / "dir.mcap");
    fs::create_symlink(tmp.path() / "victim", storage / "link.mcap");
    fs::create_symlink(storage / "a.mcap", storage / "alias.mcap");
    const std::string s = storage.string();
    struct Case {
        std::string directory;
        std::string file;
        std::optional<std::string> target;
    };
    const Case cases[] = {
        {s, "a.mcap", s + "/a.mcap"},
        {s + "/", "a.mcap", s + "/a.mcap"},
        {s + "/sub", "b.mcap", s + "/sub/b.mcap"},
        {s, "A.MCAP", std::nullopt},
        {s + "/sub/inner/..", "b.mcap", s + "/sub/b.mcap"},
        // Only a recording itself: no folder, link or other file, whatever its name.
        {s, "sub", std::nullopt},
        {s, "dir.mcap", std::nullopt},
        {s, "link.mcap", std::nullopt},
        {s, "alias.mcap", std::nullopt},
        {s, "notes.txt", std::nullopt},
        {s, "missing.mcap", std::nullopt},
        {s, "sub/b.mcap", std::nullopt},
        {s, "..", std::nullopt},
        {s, ".", std::nullopt},
        {s, "", std::nullopt},
        {s + "/..", "victim", std::nullopt},
        {tmp.path().string(), "victim", std::nullopt},
        {"/etc", "passwd", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " / " + c.file);
        EXPECT_EQ(delete_target(s, c.directory, c.file), c.target);
    }
}

// Deletion runs "sudo rm -rf -- path"; the "--" keeps a name from being read as an option. A
// missing file or a directory named like a recording gets 404 and runs nothing.
TEST(DeleteRecording, RemovesThroughSudoAndReportsTheOutcome) {
    using Calls = std::vector<std::vector<std::string>>;
    const Reply removed = Reply::json(200, R"({"message":"File deleted successfully","status":"removed"})");
    FakeSystem system({"systemctl", "sudo"});  // the real rm behind the fake sudo
    tavrolune_testing::TempDir tmp;
    const fs::path storage = tmp.path() / "storage";
    fs::create_directories(storage / "dir.mcap/inner");
    tmp.write("storage/a.mcap", "a");
    tmp.write("storage/dir.mcap/inner/b", "b");
    args::Args settings;
    settings.storage_path = storage.string();
    const std::string a = storage.string() + "/a.mcap";

    tavrolune::log::Capture capture;
    EXPECT_EQ(delete_recording(system.state(), settings, "a.mcap", storage.string()), removed);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(system.calls(), (Calls{{"sudo", "rm", "-rf", "--", a}}));
    EXPECT_TRUE(capture.contains(Level::Debug, "Attempting to delete file: " + a));
    EXPECT_TRUE(capture.contains(Level::Debug, "Command: \"sudo\" \"rm\" \"-rf\" \"--\" \"" + a + "\""));
    EXPECT_TRUE(capture.contains(Level::Info, "File deleted successfully"));

    EXPECT_EQ(delete_recording(system.state(), settings, "a.mcap", storage.string()),
              Reply::bare(404, "File not found"));
    // The count is still the single call from the first deletion.
    EXPECT_EQ(system.calls().size(), 1u);  // nothing run for a file that is gone

    // A folder is not a recording, even when it is named like one.
    EXPECT_EQ(delete_recording(system.state(), settings, "dir.mcap", storage.string() + "/"),
              Reply::bare(404, "File not found"));
    EXPECT_TRUE(fs::exists(storage / "dir.mcap/inner/b"));
    EXPECT_EQ(system.calls().size(), 1u);
}

TEST(DeleteRecording, FailuresOfTheCommand) {
    tavrolune_testing::TempDir tmp;
    tmp.write("a.mcap", "a");
    args::Args settings;
    settings.storage_path = tmp.path().string();
    const std::string a = tmp.path().string() + "/a.mcap";
    {
        // The faked rm exits with status 1, which becomes a 500 reply carrying the exit status.
        FakeSystem system({"systemctl", "sudo", "rm"});
        system.fakes().reply_to("rm", {"-rf", "--", a}, "", "rm: cannot remove", 1);
        EXPECT_EQ(delete_recording(system.state(), settings, "a.mcap", tmp.path().string()),
                  Reply::bare(500, "Failed to delete file: exit status: 1"));
    }
    {
        // With only systemctl faked, the command cannot be started, and the spawn error becomes
        // the 500 text and an Error log line.
        FakeSystem system({"systemctl"});
        tavrolune::log::Capture capture;
        EXPECT_EQ(delete_recording(system.state(), settings, "a.mcap", tmp.path().string()),
                  Reply::bare(500, "Failed to run rm -rf: No such file or directory (os error 2)"));
        EXPECT_TRUE(
            capture.contains(Level::Error, "Failed to run rm -rf: No such file or directory (os error 2)"));
    }
    EXPECT_TRUE(fs::exists(a));
}

// Traversal, links, relative directories, embedded NULs, option-like names and the folder above
// storage all get the same 404, and no command runs.
TEST(DeleteRecording, HostileRequestsRunNothing) {
    FakeSystem system;
    tavrolune_testing::TempDir tmp;
    const fs::path storage = tmp.path() / "storage";
    fs::create_directories(storage);
    fs::create_directories(tmp.path() / "outside");
    tmp.write("storage/a.mcap", "a");
    tmp.write("outside/victim", "v");
    fs::create_symlink(tmp.path() / "outside", storage / "out");
    args::Args settings;
    settings.storage_path = storage.string();
    const std::string s = storage.string();
    struct Case {
        std::string file;
        std::string directory;
    };
    const Case cases[] = {
        {"..", s},
        {".", s},
        {"", s},
        {"out/victim", s},
        {"victim", s + "/out"},
        {"victim", s + "/../outside"},
        {"outside", s + "/.."},
        {"passwd", "/etc"},
        {"a.mcap", "storage"},  // relative to the working directory, which is elsewhere
        {std::string("a.mcap\0", 7), s},
        {"a.mcap", s + std::string("\0", 1)},
        {"-rf", s},
        {"storage", s + "/.."},  // the folder that holds the storage folder
        {"etc", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tavrolune::escape_controls(c.directory + " / " + c.file));
        EXPECT_EQ(delete_recording(system.state(), settings, c.file, c.directory),
                  Reply::bare(404, "File not found"));
    }
    // In system mode with no settings file there is no storage directory, so nothing can be
    // deleted.
    settings.system = true;  // no settings file: no storage directory
    EXPECT_EQ(delete_recording(system.state(), settings, "a.mcap", s), Reply::bare(404, "File not found"));
    // A storage folder set to a folder of the system (written into the settings file by hand):
    // nothing in it or below it can be deleted.
    for (const std::string& folder : {std::string("/"), std::string("/etc"), std::string("/tmp/../")}) {
        // Each folder is written as STORAGE in the defaults file, which the call reads because
        // settings.system is still true.
        system.root().write_default("recorder", "STORAGE=" + folder + "\n");
        SCOPED_TRACE(folder);
        EXPECT_EQ(delete_recording(system.state(), settings, "etc", "/"), Reply::bare(404, "File not found"));
        EXPECT_EQ(delete_recording(system.state(), settings, "passwd", "/etc"),
                  Reply::bare(404, "File not found"));
    }
    // No command ran for any of the requests above, and both the outside file and the real
    // recording are still there.
    EXPECT_TRUE(system.calls().empty());
    EXPECT_TRUE(fs::exists(tmp.path() / "outside/victim"));
    EXPECT_TRUE(fs::exists(storage / "a.mcap"));
}

}  // namespace
}  // namespace tavrolune_websrv

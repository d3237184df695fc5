// Interoperability with the public TypeScript implementations (installed from npm into
// testing/npm by scripts/install-deps): they check the files we write, and we read theirs.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/src/writer.hpp"
#include "tavrolune-mcap/tests/sample_file.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-msgs/tests/json_fields.hpp"
#include "tavrolune-msgs/tests/samples.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_mcap {
namespace {

namespace msgs = tavrolune_msgs;
using Json = nlohmann::ordered_json;

// Both directories come from compile definitions; every node script gets kNpm as its first
// argument after the script path, and the scripts themselves are looked up under kScripts.
const std::filesystem::path kNpm = TAVROLUNE_NPM_DIR;
const std::filesystem::path kScripts = TAVROLUNE_INTEROP_DIR;

// Runs node with the arguments; returns its exit status and what it printed.
std::pair<int, std::string> run_node(const std::vector<std::string>& args) {
    // One pipe carries both stdout and stderr of the child. O_CLOEXEC keeps the original ends out
    // of node's image, but the copies that dup2 makes onto descriptors 1 and 2 do not carry the
    // close-on-exec flag, so node still writes into the pipe.
    int pipe_fds[2];
    // The failure is returned as status -1 with its text in the output slot, so a caller's status
    // check fails and prints why.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    const pid_t pid = ::fork();
    // Child side: redirect both output streams, then replace the process with node found through
    // PATH; 127 is the exit status if exec itself fails.
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        // execvp takes mutable char* strings. "node" and a copy of every argument are kept in
        // locals whose buffers live until exec replaces the process, and the list ends with
        // nullptr.
        std::vector<char*> argv;
        std::string node = "node";
        argv.push_back(node.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("node", argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent's write end was closed just above. Without that, read would never see end of
    // file, because a write end would stay open in this process after the child exits.
    std::string out;
    char buffer[4096];
    // The loop ends on 0 (end of file, once the child's copies are closed) or on -1.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // The child is reaped only after its output is drained, so a child that fills the pipe cannot
    // block forever waiting for a reader.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, reports -1.
    // Otherwise the status is node's exit code, or 127 when exec failed.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An engaged optional holds the reason the @mcap/core package cannot be used. Each test hands it
// to GTEST_SKIP, so a machine without the node packages skips these tests rather than failing
// them.
std::optional<std::string> checkers_unavailable() {
    return tavrolune_testing::npm_package_unavailable("@mcap/core");
}

// Messages of every type: the shared samples, their empty forms and a few variants.
struct Topic {
    // Channel topic; topic_of sets it from the type name, and all_topics may replace it.
    std::string topic;
    // Views the type's kTypeName. It is also the key into the schema ids made from the definition
    // files.
    std::string_view type;
    // CDR-encoded messages in write order; payloads[i] is written in round i.
    std::vector<std::vector<std::uint8_t>> payloads;
    // values[i] is the JSON form of payloads[i]. expected.json lists them per topic for the node
    // checker to compare against what it decodes.
    Json values = Json::array();
};

template <typename T>
Topic topic_of(std::vector<T> list) {
    // The topic is "/" followed by the type name, so two lists of one type would share a topic
    // unless one is renamed.
    Topic t{"/" + std::string(T::kTypeName), T::kTypeName, {}};
    for (const T& m : list) {
        auto bytes = msgs::encode(m);
        EXPECT_TRUE(bytes);
        t.payloads.push_back(*bytes);
        // The JSON value is pushed in the same step as the payload, which keeps the two vectors
        // index-aligned.
        t.values.push_back(msgs::testing::to_json_value(m));
    }
    return t;
}

std::vector<Topic> all_topics() {
    using namespace msgs::testing;
    // A copy of a sample whose label and frame id are replaced with escaped non-ASCII UTF-8 bytes.
    // Their byte length differs from their character count.
    msgs::Detect non_ascii = sample_detect(2);
    non_ascii.boxes[0].label = "Fu\xc3\x9fg\xc3\xa4nger";  // a reader must count bytes, not characters
    non_ascii.header.frame_id = "kamera_\xe2\x91\xa0";
    std::vector<Topic> topics;
    // Each list ends with {}, a default-constructed message: the empty form of that type.
    topics.push_back(topic_of<msgs::DmaBuffer>({sample_dma_buffer(), {}}));
    topics.push_back(topic_of<msgs::Detect>({sample_detect(3), sample_detect(100), non_ascii, {}}));
    topics.push_back(topic_of<msgs::Mask>({sample_mask(), {}}));
    topics.push_back(topic_of<msgs::ModelInfo>({sample_model_info(), {}}));
    topics.push_back(topic_of<msgs::Model>({sample_model(), {}}));
    topics.push_back(topic_of<msgs::LocalTime>({sample_local_time(), {}}));
    topics.push_back(topic_of<msgs::RadarInfo>({sample_radar_info(), {}}));
    topics.push_back(topic_of<msgs::RadarCube>({sample_radar_cube(), {}}));
    topics.push_back(topic_of<msgs::CameraInfo>({sample_camera_info(), {}}));
    topics.push_back(topic_of<msgs::CompressedImage>({sample_compressed_image(), {}}));
    topics.push_back(topic_of<msgs::TransformStamped>({sample_transform(), {}}));
    topics.push_back(topic_of<msgs::CompressedVideo>({sample_compressed_video(), {}}));
    topics.push_back(topic_of<msgs::ImageAnnotations>({sample_image_annotations(), {}}));
    // Video as incompressible as the camera's: written in more rounds than any other topic, so that
    // the last ones fill chunks of their own, which a compressing writer stores as they are.
    std::vector<msgs::CompressedVideo> video;
    // A 64-bit xorshift generator (shifts 13, 7, 17) with a fixed seed, so every run writes the
    // same pseudo-random bytes; each data byte is bits 32 to 39 of the state.
    std::uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 6; ++i) {
        msgs::CompressedVideo m = sample_compressed_video();
        // Six messages of 1500 bytes each, more than the 1024-byte chunk_size that write_file
        // sets. The Detect list has four entries, the longest of the other lists, so rounds 4 and
        // 5 write only this topic.
        m.data.resize(1500);
        for (auto& b : m.data) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x >> 32);
        }
        video.push_back(std::move(m));
    }
    topics.push_back(topic_of<msgs::CompressedVideo>(std::move(video)));
    // Renamed because topic_of gave it the same topic as the other CompressedVideo list.
    topics.back().topic = "/camera/h264";
    return topics;
}

// The message-definition texts (the recorder's schema files) by type name, "tavrolune_msgs/msg/Detect"
// for tavrolune_msgs/msg/Detect.msg, in name order.
std::map<std::string, std::string> definition_texts() {
    const std::filesystem::path dir = TAVROLUNE_SCHEMA_DIR;
    std::map<std::string, std::string> texts;
    // The walk is recursive, so definitions in package subdirectories such as a/msg are found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".msg") continue;
        // The path relative to the schema directory, with its extension dropped and in generic
        // slash form: dir/a/msg/B.msg becomes a/msg/B.
        std::filesystem::path name = entry.path().lexically_relative(dir);
        name.replace_extension();
        // The map keeps names sorted, so write_file adds the schemas, and hands out their ids, in
        // name order.
        texts.emplace(name.generic_string(), tavrolune_testing::read_file(entry.path()));
    }
    // Exactly 20 definition files are expected. The test goes on with what it found, but is marked
    // failed.
    EXPECT_EQ(texts.size(), 20u);
    return texts;
}

void write_file(const std::filesystem::path& path, Compression compression,
                const std::vector<Topic>& topics) {
    // O_EXCL makes open fail if the file already exists, and ASSERT_TRUE(fd) then stops this
    // function. Each name is written once per TempDir.
    tavrolune::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    ASSERT_TRUE(fd);
    WriterOptions options;
    options.compression = compression;
    // Small chunks give many chunks per file, and the 1500-byte video messages each exceed one
    // chunk.
    options.chunk_size = 1024;
    auto writer = Writer::open(std::make_unique<FileSink>(std::move(fd), path.string()), options);
    ASSERT_TRUE(writer);
    std::map<std::string, std::uint16_t> schema_ids;
    // Every definition becomes a schema, used by a channel or not.
    for (const auto& [name, text] : definition_texts()) {
        auto id = writer->add_schema(name, "ros2msg",
                                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        ASSERT_TRUE(id);
        schema_ids[name] = *id;
    }
    std::vector<std::uint16_t> channels;
    for (const Topic& t : topics) {
        // at() throws if a topic's type has no definition file, so every type in all_topics needs
        // a .msg file.
        auto id = writer->add_channel(schema_ids.at(std::string(t.type)), t.topic, "cdr");
        ASSERT_TRUE(id);
        channels.push_back(*id);
    }
    // rounds is the length of the longest payload list, 6 with the video list above.
    std::size_t rounds = 0;
    for (const Topic& t : topics) rounds = std::max(rounds, t.payloads.size());
    std::uint64_t time = 1'700'000'000'000'000'000ull;
    // Round r writes message r of every topic that still has one, so topics interleave in the
    // file, and the lists that end early leave the last rounds to the video topic.
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < topics.size(); ++i) {
            if (round >= topics[i].payloads.size()) continue;
            // Each message is 1 ms (1,000,000 ns) after the one before, so log times rise strictly
            // in file order.
            time += 1'000'000;
            // The sequence is the round number, and both times are the same value.
            ASSERT_TRUE(writer->write({channels[i], static_cast<std::uint32_t>(round), time, time},
                                      topics[i].payloads[round]));
        }
    }
    const std::string calibration = R"({"camera_matrix":[1,0,0,0,1,0,0,0,1]})";
    // The attachment and the metadata come after every message and carry the last message's time,
    // so the public readers also see an attachment and a metadata record.
    ASSERT_TRUE(writer->write_attachment(
        time, time, "calibration.json", "application/json",
        {reinterpret_cast<const std::uint8_t*>(calibration.data()), calibration.size()}));
    ASSERT_TRUE(writer->write_metadata("device", {{"board", "imx8mp"}}));
    auto finished = writer->finish();
    // finish() writes Data End, the summary and the Footer. A failure prints its error text.
    ASSERT_TRUE(finished) << finished.error().to_string();
}

TEST(Interop, PublicReadersAcceptOurFilesInEveryCompression) {
    if (auto why = checkers_unavailable()) GTEST_SKIP() << *why;
    tavrolune_testing::TempDir dir;
    const auto topics = all_topics();
    // The same topics are written three times, once per compression, into separate files in one
    // directory.
    write_file(dir / "none.mcap", Compression::None, topics);
    write_file(dir / "lz4.mcap", Compression::Lz4, topics);
    write_file(dir / "zstd.mcap", Compression::Zstd, topics);
    Json expected = Json::object();
    // expected.json maps each topic to its value list in write order.
    for (const Topic& t : topics) expected[t.topic] = t.values;
    std::ofstream(dir / "expected.json") << expected.dump();

    // check_files.js gets the npm directory and the directory holding the three files and
    // expected.json.
    const auto [status, output] =
        run_node({(kScripts / "check_files.js").string(), kNpm.string(), dir.path().string()});
    EXPECT_EQ(status, 0) << output;
    // Both checks are needed: exit status 0, and a summary line reporting zero failures.
    EXPECT_THAT(output, ::testing::HasSubstr(" passed, 0 failed")) << output;
}

template <typename T>
void expect_decodes(const MessageView& m, const Json& value) {
    // The payload bytes, as a message of the public writer encoded them, are decoded here. The
    // result must equal the T built from that writer's JSON value.
    auto decoded = msgs::decode<T>(m.data);
    ASSERT_TRUE(decoded) << m.channel->topic << ": " << decoded.error().to_string();
    T expected;
    msgs::testing::from_json_value(value, expected);
    EXPECT_EQ(*decoded, expected) << m.channel->topic;
}

TEST(Interop, WeReadTheFileOfThePublicWriter) {
    if (auto why = checkers_unavailable()) GTEST_SKIP() << *why;
    tavrolune_testing::TempDir dir;
    // write_file.js gets the npm directory, the schema directory and the output directory. It
    // leaves public.mcap and public.json there, and the code below reads both.
    const auto [status, output] = run_node(
        {(kScripts / "write_file.js").string(), kNpm.string(), TAVROLUNE_SCHEMA_DIR, dir.path().string()});
    ASSERT_EQ(status, 0) << output;
    auto file = MappedFile::open((dir / "public.mcap").string());
    ASSERT_TRUE(file) << file.error().to_string();
    const Json expected = Json::parse(tavrolune_testing::read_file(dir / "public.json"));

    // The public file must have a summary with statistics, because the count of messages read is
    // compared with statistics->message_count.
    auto summary = read_summary(file->bytes());
    ASSERT_TRUE(summary) << summary.error().to_string();
    ASSERT_TRUE(summary->has_value());
    ASSERT_TRUE((*summary)->statistics);

    // Both orders must give each topic's messages in the order of public.json's value list.
    for (const auto order : {ReadOptions::Order::File, ReadOptions::Order::LogTime}) {
        ReadOptions options;
        options.order = order;
        auto stream = MessageStream::open(file->bytes(), options);
        ASSERT_TRUE(stream) << stream.error().to_string();
        // The count seen so far for a topic is the index of the JSON value the next message must
        // match.
        std::map<std::string, std::size_t> seen;
        std::size_t total = 0;
        MessageView m;
        for (;;) {
            auto more = stream->next(m);
            ASSERT_TRUE(more) << more.error().to_string();
            if (!*more) break;
            ++total;
            // at() throws for a topic that public.json does not list.
            const Json& topic = expected.at(m.channel->topic);
            const Json& value = topic.at("values").at(seen[m.channel->topic]++);
            const std::string& type = m.schema->name;
            // The schema name of the message's channel must equal the type public.json declares
            // for the topic.
            ASSERT_EQ(type, topic.at("type").get<std::string>());
            // Only the types listed here are expected from the public writer; any other schema
            // name fails the test.
            if (type == msgs::DmaBuffer::kTypeName)
                expect_decodes<msgs::DmaBuffer>(m, value);
            else if (type == msgs::Detect::kTypeName)
                expect_decodes<msgs::Detect>(m, value);
            else if (type == msgs::Mask::kTypeName)
                expect_decodes<msgs::Mask>(m, value);
            else if (type == msgs::ModelInfo::kTypeName)
                expect_decodes<msgs::ModelInfo>(m, value);
            else if (type == msgs::RadarCube::kTypeName)
                expect_decodes<msgs::RadarCube>(m, value);
            else if (type == msgs::CameraInfo::kTypeName)
                expect_decodes<msgs::CameraInfo>(m, value);
            else if (type == msgs::CompressedImage::kTypeName)
                expect_decodes<msgs::CompressedImage>(m, value);
            else if (type == msgs::TransformStamped::kTypeName)
                expect_decodes<msgs::TransformStamped>(m, value);
            else if (type == msgs::CompressedVideo::kTypeName)
                expect_decodes<msgs::CompressedVideo>(m, value);
            else if (type == msgs::ImageAnnotations::kTypeName)
                expect_decodes<msgs::ImageAnnotations>(m, value);
            else
                ADD_FAILURE() << "unexpected type " << type;
        }
        EXPECT_EQ(total, (*summary)->statistics->message_count);
        EXPECT_EQ(seen.at("/be/dma"), 2u);  // big-endian payloads were read too
        EXPECT_EQ(seen.at("/be/info"), 1u);
    }
}

// Our time windows against @mcap/core's indexed reader on the same files: the same messages, ours in
// log-time order as theirs, and in file order the same set.
TEST(Interop, TimeWindowsSelectWhatThePublicIndexedReaderSelects) {
    // All three compressions are written with 1024-byte chunks, one file at a time under the same
    // path in the TempDir.
    if (auto why = checkers_unavailable()) GTEST_SKIP() << *why;
    tavrolune_testing::TempDir dir;
    for (const Compression c : {Compression::None, Compression::Lz4, Compression::Zstd}) {
        SCOPED_TRACE(std::string(compression_name(c)));
        const testing::SampleFile sample = testing::write_sample(testing::options(c, 1024), 60);
        const auto path = dir / "window.mcap";
        // The sample is written to disk, because the node script reads from a path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(sample.bytes.data()),
                   static_cast<std::streamsize>(sample.bytes.size()));
        auto summary = read_summary(sample.bytes);
        ASSERT_TRUE(summary && summary->has_value());
        const auto& chunks = (*summary)->chunk_indexes;
        // More than eight chunks, so the middle one has neighbours on both sides.
        ASSERT_GT(chunks.size(), 8u);
        const ChunkIndex& middle = chunks[chunks.size() / 2];
        const std::uint64_t first = (*summary)->statistics->message_start_time;
        const std::uint64_t last = (*summary)->statistics->message_end_time;
        // The windows are: a single instant at the middle chunk's first and last message, the
        // inside of that chunk without its ends, a slice of 1/100 of the recording at its
        // midpoint, the first third, everything before the first message (expected empty), and one
        // second from the last message on.
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {
            {middle.message_start_time, middle.message_start_time},
            {middle.message_end_time, middle.message_end_time},
            {middle.message_start_time + 1, middle.message_end_time - 1},
            {first + (last - first) / 2, first + (last - first) / 2 + (last - first) / 100},
            {first, first + (last - first) / 3},
            {0, first - 1},
            {last, last + 1'000'000'000},
        };
        // Each window is passed as "start:end". The script prints one JSON array per window, in
        // the same order, and the loop below reads one line per window.
        std::vector<std::string> args = {(kScripts / "time_range.js").string(), kNpm.string(), path.string()};
        for (const auto& [start, end] : windows)
            args.push_back(std::to_string(start) + ":" + std::to_string(end));
        const auto [status, output] = run_node(args);
        ASSERT_EQ(status, 0) << output;
        std::istringstream lines(output);
        for (const auto& [start, end] : windows) {
            SCOPED_TRACE(std::to_string(start) + " to " + std::to_string(end));
            std::string line;
            ASSERT_TRUE(std::getline(lines, line)) << output;
            // Each entry of theirs is "log_time channel_id sequence", the same text built for ours
            // below.
            const auto theirs = Json::parse(line).get<std::vector<std::string>>();
            for (const auto order : {ReadOptions::Order::LogTime, ReadOptions::Order::File}) {
                ReadOptions options;
                options.order = order;
                options.start_time = start;
                options.end_time = end;
                auto stream = MessageStream::open(sample.bytes, options);
                ASSERT_TRUE(stream) << stream.error().to_string();
                std::vector<std::string> ours;
                std::vector<std::uint64_t> times;
                MessageView m;
                for (;;) {
                    auto more = stream->next(m);
                    ASSERT_TRUE(more) << more.error().to_string();
                    if (!*more) break;
                    ours.push_back(std::to_string(m.header.log_time) + " " +
                                   std::to_string(m.header.channel_id) + " " +
                                   std::to_string(m.header.sequence));
                    times.push_back(m.header.log_time);
                }
                if (order == ReadOptions::Order::LogTime) {
                    // Messages of one instant may come in either order.
                    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
                }
                // Both lists are compared sorted, because file order differs from theirs, and
                // messages of one instant may come in either order.
                std::vector<std::string> a = ours, b = theirs;
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                EXPECT_EQ(a, b);
            }
        }
    }
}

}  // namespace
}  // namespace tavrolune_mcap

/*
 * Reads back what a test recorded, in two ways. read_recording maps the file and walks it with the
 * project's MCAP reader, gathering each channel topic's schema name, sequences, log times and
 * payloads in file order. check_with_public_reader runs a Node.js checker over the files and
 * parses the counts it prints. public_reader_runs decides whether that checker can run here and
 * marks the test skipped when it cannot. publisher_number pulls the number back out of a test
 * publisher's payload.
 */
#include "tavrolune-recorder/tests/recording.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "tavrolune-msgs/src/messages.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_recorder::testing {

Recording read_recording(const std::string& path) {
    Recording out;
    auto file = tavrolune_mcap::MappedFile::open(path);
    if (!file) {
        out.error = file.error().to_string();
        return out;
    }
    // The summary is kept only when it parses and is present. A file cut off before its summary
    // leaves it empty but still yields its messages below.
    if (auto summary = tavrolune_mcap::read_summary(file->bytes()); summary && summary->has_value())
        out.summary = std::move(**summary);
    auto stream = tavrolune_mcap::MessageStream::open(file->bytes());
    if (!stream) {
        out.error = stream.error().to_string();
        return out;
    }
    tavrolune_mcap::MessageView m;
    for (;;) {
        auto more = stream->next(m);
        // A read error ends the walk but keeps what came before it, so a cut file gives the
        // messages before the cut plus the error text.
        if (!more) {
            out.error = more.error().to_string();
            break;
        }
        if (!*more) break;
        // operator[] creates the topic on its first message, so a channel with no messages never
        // appears in topics.
        RecordedTopic& topic = out.topics[m.channel->topic];
        topic.schema = m.schema ? m.schema->name : "";
        topic.sequences.push_back(m.header.sequence);
        topic.log_times.push_back(m.header.log_time);
        topic.payloads.emplace_back(m.data.begin(), m.data.end());
    }
    return out;
}

std::optional<std::uint64_t> publisher_number(const std::vector<std::uint8_t>& payload) {
    auto image = tavrolune_msgs::decode<tavrolune_msgs::CompressedImage>(payload);
    if (!image) return std::nullopt;
    try {
        return std::stoull(image->header.frame_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool public_reader_runs() {
    const auto why = tavrolune_testing::npm_package_unavailable("@mcap/core");
    // GTEST_SKIP returns only from the lambda it sits in, so the test is marked skipped yet this
    // function returns and the caller goes on with its own checks.
    if (why) [&] { GTEST_SKIP() << "the file is not checked by the public reader: " << *why; }();
    return !why;
}

std::optional<std::map<std::string, std::map<std::string, std::uint64_t>>> check_with_public_reader(
    const std::vector<std::string>& files, bool partial) {
    std::vector<std::string> arguments{TAVROLUNE_CHECK_RECORDINGS, TAVROLUNE_NPM_DIR};
    if (partial) arguments.emplace_back("--partial");
    arguments.insert(arguments.end(), files.begin(), files.end());
    tavrolune_testing::ProgramProcess node("node", arguments);
    const auto status = node.wait_exit(std::chrono::seconds(60));
    const std::string out = node.out();
    // The checker must both exit with 0 and print " passed, 0 failed"; either one alone counts as
    // a refusal.
    if (status != 0 || out.find(" passed, 0 failed") == std::string::npos) {
        ADD_FAILURE() << "the public reader refused the recording:\n" << out << node.err();
        return std::nullopt;
    }
    std::map<std::string, std::map<std::string, std::uint64_t>> counts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string word, file, topic;
        std::uint64_t n = 0;
        // Only lines that read as four fields starting with "count" are taken. For example, "count
        // r.mcap /a 300" sets counts["r.mcap"]["/a"] to 300; every other line is ignored.
        if (fields >> word >> file >> topic >> n && word == "count") counts[file][topic] = n;
    }
    return counts;
}

}  // namespace tavrolune_recorder::testing

#pragma once

// Reading back what a test recorded: with this project's MCAP reader, message by message, and with
// the public TypeScript reader from npm (tests/check_recordings.js).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-mcap/src/reader.hpp"

namespace tavrolune_recorder::testing {

struct RecordedTopic {
    std::string schema;
    std::vector<std::uint32_t> sequences;
    std::vector<std::uint64_t> log_times;
    std::vector<std::vector<std::uint8_t>> payloads;
};

struct Recording {
    std::optional<tavrolune_mcap::Summary> summary;  // nothing for a file without one
    std::map<std::string, RecordedTopic> topics;     // by channel topic, messages in file order
    std::string error;                               // what ended the stream early, if anything
};

// Reads the whole file in file order. A file that was cut off gives the messages before the cut.
Recording read_recording(const std::string& path);

// The number in the frame_id of the test publisher's messages (tests/publisher_main.cpp).
std::optional<std::uint64_t> publisher_number(const std::vector<std::uint8_t>& payload);

// Whether the public reader can check a file here (its npm package and a Node.js 20 that runs it,
// from scripts/install-deps). Where it cannot, the test is marked skipped with the reason and goes
// on with its own checks: it passes as skipped, not as checked.
bool public_reader_runs();

// Runs check_recordings.js over the files; the message counts per channel topic of each file, or
// nothing (with a test failure naming what the checker said) when a check failed.
std::optional<std::map<std::string, std::map<std::string, std::uint64_t>>> check_with_public_reader(
    const std::vector<std::string>& files, bool partial = false);

}  // namespace tavrolune_recorder::testing

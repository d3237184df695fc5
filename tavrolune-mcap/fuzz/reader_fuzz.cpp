// Arbitrary bytes as an MCAP file: the summary read and both message orders, over the whole file
// and over a time window (which follows the summary's chunk indexes), may refuse the input, never
// crash or read outside it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tavrolune-mcap/src/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    // A window over the second quarter of the recorded times, when the summary tells them.
    std::uint64_t from = 1, to = 1'000'000'000;
    if (auto summary = tavrolune_mcap::read_summary(file); summary && *summary && (*summary)->statistics) {
        const auto& stats = *(*summary)->statistics;
        const std::uint64_t span = stats.message_end_time - stats.message_start_time;
        from = stats.message_start_time + span / 4;
        to = from + span / 4;
    }
    for (const int run : {0, 1, 2, 3}) {
        const auto order = run % 2 == 0 ? tavrolune_mcap::ReadOptions::Order::File
                                        : tavrolune_mcap::ReadOptions::Order::LogTime;
        // Small limits keep a damaged size field (or many chunks overlapping in time) from asking
        // for gigabytes.
        tavrolune_mcap::ReadOptions options;
        options.order = order;
        options.max_chunk_size = 16u << 20;
        options.max_held_bytes = 64u << 20;
        if (run >= 2) {
            options.start_time = from;
            options.end_time = to;
        }
        auto stream = tavrolune_mcap::MessageStream::open(file, options);
        if (!stream) continue;
        tavrolune_mcap::MessageView m;
        for (int i = 0; i < 100'000; ++i) {
            auto more = stream->next(m);
            if (!more || !*more) break;
            volatile std::uint8_t sink = m.data.empty() ? 0 : m.data.back();
            (void)sink;
        }
    }
    return 0;
}

// Arbitrary bytes as an MCAP file: the summary read and both message orders may refuse the input,
// never crash or read outside it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tavrolune-mcap/src/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    (void)tavrolune_mcap::read_summary(file);
    for (auto order :
         {tavrolune_mcap::ReadOptions::Order::File, tavrolune_mcap::ReadOptions::Order::LogTime}) {
        // Small limits keep a damaged size field (or many chunks overlapping in time) from asking
        // for gigabytes.
        tavrolune_mcap::ReadOptions options;
        options.order = order;
        options.max_chunk_size = 16u << 20;
        options.max_held_bytes = 64u << 20;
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

// MCAP write and read throughput for 4 KiB and 1 MiB messages, chunks uncompressed, lz4 and zstd.
//
// Each write run records 16 MiB of payload through a writer with the recorder's settings (768 KiB
// chunks, every index, CRCs, summary) into a sink that keeps only the byte count, so the figure is
// the writer's own cost. Next to it, in the same run, the reference: a plain copy of the same
// payload into chunk-sized buffers (no compression) or the compressor alone on 768 KiB of the same
// data; the counter vs_reference is our rate divided by the reference's.
//
// Payloads: each message different, made of words drawn from a vocabulary of 512 random words of
// 3 to 14 bytes, so that lz4 and zstd find matches as they do in detection and metadata messages
// (about 2:1 for lz4, more for zstd), rather than identical messages or pure noise. The runs
// with data:1 use all-zero payloads, where the compressors are at their fastest; data:2 uses
// random bytes, as incompressible as the H.264 and JPEG payloads of the camera topics.

#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tavrolune-mcap/bench/payloads.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/src/writer.hpp"

namespace {

using namespace tavrolune_mcap;
using tavrolune_mcap::bench::payloads;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 786'432;
constexpr std::size_t kRunBytes = 16u << 20;

class CountingSink final : public Sink {
public:
    tavrolune::Result<void> write(std::span<const std::uint8_t> bytes) override {
        bytes_ += bytes.size();
        benchmark::DoNotOptimize(bytes.data());
        return {};
    }
    tavrolune::Result<void> flush() override { return {}; }
    std::size_t bytes_ = 0;
};

// Bytes per second of the reference on the same data, measured here.
double reference_rate(Compression c, const std::vector<std::vector<std::uint8_t>>& data) {
    std::vector<std::uint8_t> block;
    for (std::size_t i = 0; block.size() < kChunk; ++i) {
        const auto& p = data[i % data.size()];
        block.insert(block.end(), p.begin(), p.end());
    }
    block.resize(kChunk);
    std::vector<std::uint8_t> out(kChunk * 2 + 4096);
    ZSTD_CCtx* zstd = ZSTD_createCCtx();
    LZ4F_cctx* lz4 = nullptr;
    LZ4F_createCompressionContext(&lz4, LZ4F_VERSION);
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;  // as the writer sets it
    const auto start = Clock::now();
    std::size_t done = 0;
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
        if (c == Compression::Zstd) {
            benchmark::DoNotOptimize(ZSTD_compressCCtx(zstd, out.data(), out.size(), block.data(),
                                                       block.size(), ZSTD_CLEVEL_DEFAULT));
        } else if (c == Compression::Lz4) {
            benchmark::DoNotOptimize(
                LZ4F_compressFrame(out.data(), out.size(), block.data(), block.size(), &prefs));
        } else {
            std::memcpy(out.data(), block.data(), block.size());
            benchmark::DoNotOptimize(out.data());
        }
        done += kChunk;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ZSTD_freeCCtx(zstd);
    LZ4F_freeCompressionContext(lz4);
    return static_cast<double>(done) / seconds;
}

// Every run of both directions: message size × compression × kind of payload.
void message_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "compression", "data"})
        ->ArgsProduct({{4096, 1 << 20},
                       {static_cast<int>(Compression::None), static_cast<int>(Compression::Lz4),
                        static_cast<int>(Compression::Zstd)},
                       {0, 1, 2}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void BM_Write(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto compression = static_cast<Compression>(state.range(1));
    const auto data = payloads(size, size > kChunk ? 4 : 64, state.range(2));
    const double reference = reference_rate(compression, data);
    const std::size_t count = kRunBytes / size;
    WriterOptions options;
    options.compression = compression;
    std::size_t written = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        auto sink = std::make_unique<CountingSink>();
        auto writer = Writer::open(std::move(sink), options);
        auto schema = writer->add_schema("sensor_msgs/msg/CompressedImage", "ros2msg", data[0]);
        auto channel = writer->add_channel(*schema, "/camera/jpeg", "cdr");
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t t = 1'700'000'000'000'000'000ull + i * 33'000'000ull;
            if (!writer->write({*channel, static_cast<std::uint32_t>(i), t, t}, data[i % data.size()])) {
                state.SkipWithError("write");
            }
        }
        if (!writer->finish()) state.SkipWithError("finish");
        written += count * size;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(written));
    state.counters["vs_reference"] = static_cast<double>(written) / seconds / reference;
}
BENCHMARK(BM_Write)->Apply(message_cases);

void BM_Read(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto compression = static_cast<Compression>(state.range(1));
    const auto data = payloads(size, size > kChunk ? 4 : 64, state.range(2));
    WriterOptions options;
    options.compression = compression;
    auto writer = Writer::open(std::make_unique<BufferSink>(), options);
    auto channel = writer->add_channel(0, "/camera/jpeg", "cdr");
    const std::size_t count = (64u << 20) / size;
    for (std::size_t i = 0; i < count; ++i) (void)writer->write({*channel, 0, i, i}, data[i % data.size()]);
    (void)writer->finish();
    const auto& file = static_cast<const BufferSink&>(writer->sink()).bytes();
    std::size_t read = 0;
    for (auto _ : state) {
        auto stream = MessageStream::open(file);
        MessageView m;
        while (true) {
            auto more = stream->next(m);
            if (!more || !*more) break;
            benchmark::DoNotOptimize(m.data.data());
            read += m.data.size();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(read));
}
BENCHMARK(BM_Read)->Apply(message_cases);

}  // namespace

BENCHMARK_MAIN();

// MCAP write and read throughput for 4 KiB and 1 MiB messages, chunks uncompressed, lz4 and zstd,
// and reading in log-time order against file order.
//
// Each write run records 16 MiB of payload through a writer with the recorder's settings (768 KiB
// chunks, every index, CRCs, summary) into a sink that keeps only the byte count, so the figure is
// the writer's own cost. Next to it, in the same run, the reference: a plain copy of the same
// payload into chunk-sized buffers (no compression) or the compressor alone on 768 KiB of the same
// data; the counter vs_reference is our rate divided by the reference's.
//
// Payloads (payloads.hpp): slices of one pool of 4 MiB, so that no two messages of a chunk share
// their bytes. data:0 is words drawn from a vocabulary of 512 random words, so that lz4 and zstd
// find matches as they do in detection and metadata messages (about 2:1 for lz4, more for zstd);
// data:1 zeros, where the compressors are at their fastest; data:2 random bytes, as
// incompressible as the H.264 and JPEG payloads of the camera topics.
//
// The log-time runs read a file of small messages in log-time order, on one channel or on two
// where the second lags the first by several chunks' span (as when one sensor's stamps run late);
// the reference is a read of the same bytes in file order, which decompresses each chunk once,
// measured in the same run: vs_file_order is its time divided by ours.
//
// The incompressible-video runs write random 64 KiB access units with lz4 or zstd and without
// compression (the reference) and read both files whole, alternately: size_vs_stored is our file's
// size over the reference's, read_vs_stored the reference's read time over ours.
//
// The time-range runs read a 1 % window from the middle of a 128 MiB recording (4 KiB messages on
// two channels, one a millisecond, the recorder's chunk settings) in either order, through the
// summary's chunk indexes. The reference is what a reader without time ranges does for the same
// messages: a full scan of the file in file order, keeping those inside the window; vs_full_scan is
// its time divided by ours. The figure against the public C++ library, measured by hand, is in the
// README.

#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tavrolune-mcap/bench/payloads.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-mcap/src/writer.hpp"

namespace {

using namespace tavrolune_mcap;
using tavrolune_mcap::bench::Payloads;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 786'432;
constexpr std::size_t kRunBytes = 16u << 20;
const std::vector<std::uint8_t> kSchema = [] {
    const std::string_view text = "std_msgs/Header header\nstring format\nuint8[] data\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
}();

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
double reference_rate(Compression c, const Payloads& data) {
    const std::vector<std::uint8_t> block(data.pool().begin(),
                                          data.pool().begin() + static_cast<std::ptrdiff_t>(kChunk));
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
    const Payloads data(size, state.range(2));
    const double reference = reference_rate(compression, data);
    const std::size_t count = kRunBytes / size;
    WriterOptions options;
    options.compression = compression;
    std::size_t written = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        auto sink = std::make_unique<CountingSink>();
        auto writer = Writer::open(std::move(sink), options);
        auto schema = writer->add_schema("sensor_msgs/msg/CompressedImage", "ros2msg", kSchema);
        auto channel = writer->add_channel(*schema, "/camera/jpeg", "cdr");
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t t = 1'700'000'000'000'000'000ull + i * 33'000'000ull;
            if (!writer->write({*channel, static_cast<std::uint32_t>(i), t, t}, data[i])) {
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
    const Payloads data(size, state.range(2));
    WriterOptions options;
    options.compression = compression;
    auto writer = Writer::open(std::make_unique<BufferSink>(), options);
    auto channel = writer->add_channel(0, "/camera/jpeg", "cdr");
    const std::size_t count = (64u << 20) / size;
    for (std::size_t i = 0; i < count; ++i) (void)writer->write({*channel, 0, i, i}, data[i]);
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

// A recording of incompressible video (random 64 KiB access units, 64 MiB) written with the
// compression given and, as the reference, without: the file's size over the reference's
// (`size_vs_stored`, at most 1 when chunks that do not shrink are stored) and a full read of the
// reference's time over ours (`read_vs_stored`, at least 1 when nothing is decompressed for
// nothing), the two reads alternating in the same run.
std::vector<std::uint8_t> video_file(Compression compression, const Payloads& data) {
    WriterOptions options;
    options.compression = compression;
    auto writer = Writer::open(std::make_unique<BufferSink>(), options);
    auto schema = writer->add_schema("foxglove_msgs/msg/CompressedVideo", "ros2msg", kSchema);
    auto channel = writer->add_channel(*schema, "/camera/h264", "cdr");
    const std::size_t count = (64u << 20) / data.message_size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t t = 1'700'000'000'000'000'000ull + i * 33'333'333ull;
        (void)writer->write({*channel, static_cast<std::uint32_t>(i), t, t}, data[i]);
    }
    (void)writer->finish();
    return static_cast<const BufferSink&>(writer->sink()).bytes();
}

std::size_t read_all(const std::vector<std::uint8_t>& file) {
    auto stream = MessageStream::open(file);
    MessageView m;
    std::size_t read = 0;
    for (auto more = stream->next(m); more && *more; more = stream->next(m)) {
        benchmark::DoNotOptimize(m.data.data());
        read += m.data.size();
    }
    return read;
}

void BM_IncompressibleVideo(benchmark::State& state) {
    const Payloads data(64u << 10, 2);
    const auto ours = video_file(static_cast<Compression>(state.range(0)), data);
    const auto stored = video_file(Compression::None, data);
    Clock::duration ours_time{};
    Clock::duration stored_time{};
    std::size_t read = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        read += read_all(ours);
        const auto t1 = Clock::now();
        if (read_all(stored) == 0) state.SkipWithError("nothing read");
        ours_time += t1 - t0;
        stored_time += Clock::now() - t1;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(read));
    state.counters["size_vs_stored"] = static_cast<double>(ours.size()) / static_cast<double>(stored.size());
    state.counters["read_vs_stored"] =
        std::chrono::duration<double>(stored_time).count() / std::chrono::duration<double>(ours_time).count();
}
BENCHMARK(BM_IncompressibleVideo)
    ->ArgName("compression")
    ->Arg(static_cast<int>(Compression::Lz4))
    ->Arg(static_cast<int>(Compression::Zstd))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

ReadOptions in_order(ReadOptions::Order order) {
    ReadOptions options;
    options.order = order;
    return options;
}

// Payload bytes of one pass over the file with the options, of the messages logged from `start`
// to `end`.
std::size_t read_pass(const std::vector<std::uint8_t>& file, const ReadOptions& options,
                      std::uint64_t start = 0,
                      std::uint64_t end = std::numeric_limits<std::uint64_t>::max()) {
    auto stream = MessageStream::open(file, options);
    MessageView m;
    std::size_t read = 0;
    while (true) {
        auto more = stream->next(m);
        if (!more || !*more) break;
        if (m.header.log_time < start || m.header.log_time > end) continue;
        benchmark::DoNotOptimize(m.data.data());
        read += m.data.size();
    }
    return read;
}

void BM_ReadLogTime(benchmark::State& state) {
    const auto channels = static_cast<int>(state.range(0));
    constexpr std::size_t kSize = 512;
    const Payloads data(kSize, 0);
    WriterOptions options;
    options.compression = static_cast<Compression>(state.range(1));
    auto writer = Writer::open(std::make_unique<BufferSink>(), options);
    auto schema = writer->add_schema("tavrolune_msgs/msg/Detect", "ros2msg", kSchema);
    const std::uint16_t ids[] = {*writer->add_channel(*schema, "/model/boxes2d", "cdr"),
                                 *writer->add_channel(*schema, "/model/late", "cdr")};
    // One message per millisecond and channel; about 750 ms per chunk with two channels, so a
    // 5 s lag keeps some seven chunks open at once.
    const std::size_t count = (32u << 20) / kSize / static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < count; ++i) {
        for (int c = 0; c < channels; ++c) {
            const std::uint64_t t = 10'000'000'000ull + i * 1'000'000ull - (c == 1 ? 5'000'000'000ull : 0u);
            (void)writer->write({ids[c], static_cast<std::uint32_t>(i), t, t},
                                data[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]);
        }
    }
    (void)writer->finish();
    const auto& file = static_cast<const BufferSink&>(writer->sink()).bytes();

    std::size_t passes = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(300) || passes < 2) {
        read_pass(file, in_order(ReadOptions::Order::File));
        ++passes;
    }
    const double reference =
        std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(passes);

    std::size_t read = 0;
    std::size_t ours = 0;
    const auto timed = Clock::now();
    for (auto _ : state) {
        read += read_pass(file, in_order(ReadOptions::Order::LogTime));
        ++ours;
    }
    const double seconds =
        std::chrono::duration<double>(Clock::now() - timed).count() / static_cast<double>(ours);
    state.SetBytesProcessed(static_cast<std::int64_t>(read));
    state.SetItemsProcessed(static_cast<std::int64_t>(ours * count * static_cast<std::size_t>(channels)));
    state.counters["vs_file_order"] = reference / seconds;
}
BENCHMARK(BM_ReadLogTime)
    ->ArgNames({"channels", "compression"})
    ->ArgsProduct({{1, 2},
                   {static_cast<int>(Compression::None), static_cast<int>(Compression::Lz4),
                    static_cast<int>(Compression::Zstd)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A recording of 4 KiB messages on two channels, one message a millisecond on each, of about
// `bytes` (the last one built is kept: each run asks for the same).
const std::vector<std::uint8_t>& window_file(Compression compression, std::size_t bytes) {
    static std::optional<std::pair<int, std::vector<std::uint8_t>>> kept;
    if (kept && kept->first == static_cast<int>(compression)) return kept->second;
    constexpr std::size_t kSize = 4096;
    const Payloads data(kSize, 0);
    WriterOptions options;
    options.compression = compression;
    auto writer = Writer::open(std::make_unique<BufferSink>(), options);
    auto schema = writer->add_schema("sensor_msgs/msg/CompressedImage", "ros2msg", kSchema);
    const std::uint16_t ids[] = {*writer->add_channel(*schema, "/camera/jpeg", "cdr"),
                                 *writer->add_channel(*schema, "/model/mask", "cdr")};
    const std::size_t count = bytes / kSize / 2;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            const std::uint64_t t = 1'700'000'000'000'000'000ull + i * 1'000'000ull + c;
            (void)writer->write({ids[c], static_cast<std::uint32_t>(i), t, t}, data[2 * i + c]);
        }
    }
    (void)writer->finish();
    kept.emplace(static_cast<int>(compression), static_cast<const BufferSink&>(writer->sink()).bytes());
    return kept->second;
}

void BM_ReadTimeRange(benchmark::State& state) {
    const auto order = static_cast<ReadOptions::Order>(state.range(0));
    const auto& file = window_file(static_cast<Compression>(state.range(1)), 128u << 20);
    const auto summary = read_summary(file);
    const std::uint64_t first = (*summary)->statistics->message_start_time;
    const std::uint64_t span = (*summary)->statistics->message_end_time - first;
    const std::uint64_t start = first + span / 2;
    const std::uint64_t end = start + span / 100;

    std::size_t passes = 0;
    std::size_t expected = 0;
    const auto begun = Clock::now();
    while (Clock::now() - begun < std::chrono::milliseconds(300) || passes < 2) {
        expected = read_pass(file, {}, start, end);
        ++passes;
    }
    const double reference =
        std::chrono::duration<double>(Clock::now() - begun).count() / static_cast<double>(passes);

    ReadOptions options;
    options.order = order;
    options.start_time = start;
    options.end_time = end;
    std::size_t read = 0;
    std::size_t ours = 0;
    const auto timed = Clock::now();
    for (auto _ : state) {
        const std::size_t got = read_pass(file, options, start, end);
        if (got != expected) state.SkipWithError("the window gave other messages than the full scan");
        read += got;
        ++ours;
    }
    const double seconds =
        std::chrono::duration<double>(Clock::now() - timed).count() / static_cast<double>(ours);
    state.SetBytesProcessed(static_cast<std::int64_t>(read));
    state.counters["vs_full_scan"] = reference / seconds;
}
BENCHMARK(BM_ReadTimeRange)
    ->ArgNames({"log_time_order", "compression"})
    ->ArgsProduct({{static_cast<int>(ReadOptions::Order::File),
                    static_cast<int>(ReadOptions::Order::LogTime)},
                   {static_cast<int>(Compression::None), static_cast<int>(Compression::Lz4),
                    static_cast<int>(Compression::Zstd)}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

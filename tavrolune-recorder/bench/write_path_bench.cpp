// Throughput of the recorder's own path from topic thread to file: each sample copied into a
// RecordedMessage (from the topic's payload pool) on a thread of its own, the channel, write_loop
// with its storage guard, the MCAP writer with the recorder's settings, the 8 KiB file buffer and
// the file. Next to
// it, in the same run and alternating with it, the reference: the MCAP library's own write loop (as
// its write benchmark runs it) over the same messages with the same settings into the same kind of
// file, on one thread. Counter vs_library is the path's rate divided by the reference's.
//
// Every iteration writes 64 MiB of payload into a new file in the temporary directory, which is
// removed again; file creation and finishing are timed in both. Message sizes and payloads are
// those of the MCAP write benchmark (and 64 KiB, a large sample of the camera's): data:0 words
// (compressible), data:2 random bytes (like H.264 and JPEG). topics:1 has one topic thread feed the
// writer, topics:4 four of them, taking turns message by message.
//
// Where a shortfall comes from: writer_cpu_vs_library is the processor time of the thread running
// write_loop over that of the same thread running the reference (above 1: the writer does more per
// message, it does not merely wait), writer_waits the times per run that thread gave up the
// processor (an empty channel, a contended lock).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include <sys/resource.h>

#include "tavrolune-mcap/bench/payloads.hpp"
#include "tavrolune-recorder/src/recorder.hpp"

namespace {

using namespace tavrolune_recorder;
using Clock = std::chrono::steady_clock;
using tavrolune_mcap::Compression;
using tavrolune_mcap::bench::Payloads;

constexpr std::size_t kRunBytes = 64u << 20;

const std::string& bench_dir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrolune-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }();
    return dir;
}

// A recording file with the recorder's writer, one schema and one channel, as a run prepares it.
struct Prepared {
    std::string path;
    std::optional<tavrolune_mcap::Writer> writer;
    std::uint16_t channel = 0;
};
Prepared prepare(Compression compression) {
    Prepared p;
    auto file = create_recording(bench_dir() + "/bench.mcap", [](const std::string&) {});
    if (!file) std::abort();
    p.path = file->path;
    auto writer = tavrolune_mcap::Writer::open(
        std::make_unique<tavrolune_mcap::FileSink>(std::move(file->fd), p.path), writer_options(compression));
    if (!writer) std::abort();
    p.writer.emplace(std::move(*writer));
    const std::string_view definition = "uint8[] data\n";
    auto schema =
        p.writer->add_schema("test_msgs/msg/Blob", "ros2msg",
                             {reinterpret_cast<const std::uint8_t*>(definition.data()), definition.size()});
    auto channel = p.writer->add_channel(*schema, "/bench", "cdr");
    p.channel = *channel;
    return p;
}

// Processor time (user and system) and voluntary context switches of the calling thread so far.
struct ThreadUsage {
    double cpu_seconds = 0;
    long waits = 0;
};
ThreadUsage thread_usage() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw};
}

std::uint64_t time_of(std::size_t i) { return 1'700'000'000'000'000'000ull + i * 1'000'000ull; }

// The MCAP library's write loop into a file, one thread.
void library_run(Compression compression, const Payloads& data, std::size_t count) {
    Prepared p = prepare(compression);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t t = time_of(i);
        if (!p.writer->write({p.channel, static_cast<std::uint32_t>(i), t, t}, data[i])) std::abort();
    }
    if (!p.writer->finish()) std::abort();
    p.writer.reset();
    std::filesystem::remove(p.path);
}

// The recorder's path: topic threads copy the samples through the channel to write_loop, each
// message in turn from one of them, as the bus hands samples to several topic threads at once.
void recorder_run(Compression compression, const Payloads& data, std::size_t count, std::size_t topics) {
    Prepared p = prepare(compression);
    // As many messages in flight as a payload pool keeps (64, at most 4 MiB): topic threads fed by
    // the bus run only a little ahead of a writer that keeps up, and their pools then recycle every
    // buffer. A flood would measure the allocator and the faults of fresh memory instead.
    const std::size_t window = std::clamp<std::size_t>((4u << 20) / data.message_size(), 1, 64);
    auto [sender, receiver] = tavrolune::channel::bounded<RecordedMessage>(window);
    std::deque<PayloadPool> pools(topics);  // outlive the writer loop, as in a run
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < topics; ++k) {
        threads.emplace_back([&, k, sender = sender]() mutable {
            for (std::size_t i = k; i < count; i += topics) {
                const std::uint64_t t = time_of(i);
                (void)sender.send(
                    {t, t, static_cast<std::uint32_t>(i), p.channel, *pools[k].copy(data[i]), &pools[k]});
            }
        });
    }
    sender.reset();
    StopBus stop_bus;
    StorageGuard guard(p.path);
    if (!write_loop(std::move(receiver), *p.writer, stop_bus, guard)) std::abort();
    for (auto& t : threads) t.join();
    p.writer.reset();
    std::filesystem::remove(p.path);
}

void BM_RecorderPath(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto compression = static_cast<Compression>(state.range(1));
    const Payloads data(size, state.range(2));
    const std::size_t count = kRunBytes / size;

    // The two alternate, so that the load of the machine weighs on both alike.
    double path_seconds = 0;
    double library_seconds = 0;
    double writer_cpu = 0;
    double library_cpu = 0;
    long writer_waits = 0;
    for (auto _ : state) {
        const ThreadUsage u0 = thread_usage();
        const auto t0 = Clock::now();
        library_run(compression, data, count);
        const auto t1 = Clock::now();
        const ThreadUsage u1 = thread_usage();
        recorder_run(compression, data, count, static_cast<std::size_t>(state.range(3)));
        const auto t2 = Clock::now();
        const ThreadUsage u2 = thread_usage();
        library_cpu += u1.cpu_seconds - u0.cpu_seconds;
        writer_cpu += u2.cpu_seconds - u1.cpu_seconds;
        writer_waits += u2.waits - u1.waits;
        library_seconds += std::chrono::duration<double>(t1 - t0).count();
        const double path = std::chrono::duration<double>(t2 - t1).count();
        path_seconds += path;
        state.SetIterationTime(path);
    }
    const double bytes = static_cast<double>(state.iterations() * count * size);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["library_MB/s"] = bytes / library_seconds / 1e6;
    state.counters["vs_library"] = library_seconds / path_seconds;
    state.counters["writer_cpu_vs_library"] = writer_cpu / library_cpu;
    state.counters["writer_waits"] =
        static_cast<double>(writer_waits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecorderPath)
    ->ArgNames({"bytes", "compression", "data", "topics"})
    ->ArgsProduct({{4096, 65536, 1 << 20},
                   {static_cast<int>(Compression::None), static_cast<int>(Compression::Lz4),
                    static_cast<int>(Compression::Zstd)},
                   {0, 2},
                   {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(bench_dir());
    return 0;
}

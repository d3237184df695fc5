// The replay's costs on the host builds of the video library and the blitter:
//
//   h264_decode_only / h264_to_announcement: one 1080p H.264 access unit through the video
//   library's decoder alone, and the whole H.264 path (message decoding, decoder, blit into the
//   ring, announcement on the bus); "ratio_to_decode" is the second over the first, both from this
//   run.
//   jpeg_decode_only / jpeg_to_announcement: the same for one 1080p JPEG (TurboJPEG alone, and the
//   JPEG path with the copy into the ring).
//   pacer_wake_error: the pacer alone on a camera-like schedule (three messages 0.2 ms apart every
//   33 ms): how late it returns after each message's due instant, p50 and p99 in microseconds.
//   bus_put_1KiB / republish_1KiB: messages per second of 1 KiB from one session to a subscriber
//   in another over loopback, put in a loop (waiting for room in the link's queue, so nothing is
//   lost), and replayed from a recording at speed 1000 (no pacing limit, the replay's own put
//   settings); "ratio_to_put" is the replay's rate over the plain puts of this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/jpeg.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "tavrolune-replay/src/image.hpp"
#include "tavrolune-replay/src/replay.hpp"
#include "tavrolune-replay/tests/fixtures.hpp"

namespace {

using namespace tavrolune_replay;
using namespace tavrolune_replay::testing;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kFrames = 30;

struct Media {
    std::vector<std::vector<std::uint8_t>> units;   // H.264 access units, the first a key frame
    std::vector<std::vector<std::uint8_t>> videos;  // the same as recorded CompressedVideo samples
    std::vector<std::vector<std::uint8_t>> jpegs;   // JPEG pictures
    std::vector<std::vector<std::uint8_t>> images;  // the same as recorded CompressedImage samples
};

const Media& media() {
    static const Media m = [] {
        Media out;
        std::vector<std::vector<std::uint8_t>> pictures;
        for (std::size_t i = 0; i < kFrames; ++i) pictures.push_back(scene_rgba(i, kWidth, kHeight));
        out.units = encode_h264(pictures, kWidth, kHeight);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const auto stamp = tavrolune_msgs::Time::from_nanoseconds(kStart + i);
            out.videos.push_back(tavrolune_msgs::encode(tavrolune_msgs::CompressedVideo{
                                                            stamp, "camera_optical", out.units[i], "h264"})
                                     .value());
            out.jpegs.push_back(encode_jpeg(pictures[i], kWidth, kHeight));
            out.images.push_back(tavrolune_msgs::encode(tavrolune_msgs::CompressedImage{
                                                            {stamp, "camera_optical"}, "jpeg", out.jpegs[i]})
                                     .value());
        }
        return out;
    }();
    return m;
}

// A session that reaches nobody: announcements cost their encoding and the put, nothing more.
tavrolune_bus::Session& lone_session() {
    static tavrolune_bus::Session session = [] {
        auto config = tavrolune_bus::bus_config(tavrolune_bus::Mode::Peer, {}, {}, true);
        return std::move(tavrolune_bus::Session::open(std::move(*config)).value());
    }();
    return session;
}

g2d_sys::G2D& g2d() {
    static g2d_sys::G2D opened = std::move(g2d_sys::open_g2d(std::string(image::kLogTarget)).value());
    return opened;
}

double g_h264_decode_us = 0;
double g_jpeg_decode_us = 0;
double g_put_rate = 0;

double mean_us(const benchmark::State& state, Clock::duration spent) {
    return std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
}

void BM_H264DecodeOnly(benchmark::State& state) {
    const Media& m = media();
    std::optional<moxtrellian_sys::Decoder> decoder;
    std::size_t next = 0;
    Clock::duration spent{};
    for (auto _ : state) {
        if (next % kFrames == 0) {
            state.PauseTiming();
            decoder.reset();
            decoder.emplace(std::move(moxtrellian_sys::Decoder::create().value()));
            state.ResumeTiming();
        }
        const auto t0 = Clock::now();
        auto step = decoder->decode(m.units[next % kFrames]);
        if (step.error() || !step.frame) state.SkipWithError("no picture");
        step.frame.reset();
        spent += Clock::now() - t0;
        ++next;
    }
    g_h264_decode_us = mean_us(state, spent);
}

void BM_H264ToAnnouncement(benchmark::State& state) {
    const Media& m = media();
    args::Args args;
    std::optional<video_decode::VideoDecoder> decoder;
    std::size_t next = 0;
    Clock::duration spent{};
    for (auto _ : state) {
        if (next % kFrames == 0) {
            state.PauseTiming();
            decoder.reset();
            state.ResumeTiming();
        }
        const auto t0 = Clock::now();
        stream_h264(m.videos[next % kFrames], decoder, g2d(), 1, args, lone_session());
        spent += Clock::now() - t0;
        ++next;
    }
    if (!decoder || decoder->frame_count == 0) state.SkipWithError("nothing converted");
    if (g_h264_decode_us > 0) state.counters["ratio_to_decode"] = mean_us(state, spent) / g_h264_decode_us;
}

void BM_JpegDecodeOnly(benchmark::State& state) {
    const Media& m = media();
    std::size_t next = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        auto picture = tavrolune::jpeg::decompress_rgba(m.jpegs[next++ % kFrames], image::kMaxSide);
        if (!picture) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(picture);
    }
    g_jpeg_decode_us = mean_us(state, Clock::now() - start);
}

void BM_JpegToAnnouncement(benchmark::State& state) {
    const Media& m = media();
    args::Args args;
    std::optional<video_decode::VideoDecoder> decoder;
    std::size_t next = 0;
    const auto start = Clock::now();
    for (auto _ : state)
        image::stream_jpeg(m.images[next++ % kFrames], decoder, g2d(), 1, args, lone_session());
    if (!decoder || decoder->frame_count != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("not every picture converted");
    if (g_jpeg_decode_us > 0)
        state.counters["ratio_to_decode"] = mean_us(state, Clock::now() - start) / g_jpeg_decode_us;
}

void BM_PacerWakeError(benchmark::State& state) {
    std::vector<double> late_us;
    for (auto _ : state) {
        Pacer pacer(1.0);
        pacer.reset();
        std::uint64_t t = kStart;
        for (int frame = 0; frame < 60; ++frame) {
            for (int k = 0; k < 3; ++k) {
                const auto due = pacer.wait(t + static_cast<std::uint64_t>(k) * 200'000);
                late_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
            }
            t += 33'333'333;
        }
    }
    std::sort(late_us.begin(), late_us.end());
    state.counters["p50_late_us"] = late_us[late_us.size() / 2];
    state.counters["p99_late_us"] = late_us[late_us.size() * 99 / 100];
    state.counters["max_late_us"] = late_us.back();
}

constexpr std::size_t kMessages = 50'000;
constexpr std::size_t kMessageSize = 1024;

// Waits until the subscriber has seen `expected` samples (received or dropped in its queue), or
// until nothing has come for half a second; the samples seen, and when the last one came (the
// quiet half second after a loss is not the link's time).
struct Drained {
    std::size_t seen = 0;
    Clock::time_point last;
};
Drained drain(const tavrolune_bus::Subscriber& subscriber, std::size_t expected) {
    Drained out{0, Clock::now()};
    while (out.seen < expected) {
        auto got = subscriber.recv_for(std::chrono::milliseconds(500));
        if (!got) break;
        out.seen += 1 + subscriber.take_all().size();
        out.last = Clock::now();
    }
    return out;
}

void BM_BusPut1KiB(benchmark::State& state) {
    BusPeer peer;
    auto subscriber = peer.session().declare_subscriber("rt/bench", 1U << 20).value();
    auto config = tavrolune_bus::bus_config(tavrolune_bus::Mode::Peer, {peer.endpoint()}, {}, true);
    auto session = tavrolune_bus::Session::open(std::move(*config)).value();
    const auto data = payload(0, kMessageSize);
    const auto encoding = tavrolune_bus::Encoding::cdr("std_msgs/msg/String");
    // Waiting for room in the link's queue rather than dropping: the most the link carries.
    tavrolune_bus::PutOptions blocking;
    blocking.congestion_control = tavrolune_bus::CongestionControl::Block;
    std::size_t delivered = 0;
    Clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < kMessages; ++i) (void)session.put("rt/bench", data, encoding, blocking);
        const Drained d = drain(subscriber, kMessages);
        delivered += d.seen;
        spent += d.last - t0;
    }
    const double seconds = std::chrono::duration<double>(spent).count();
    g_put_rate = static_cast<double>(delivered) / seconds;
    state.counters["delivered_per_s"] = g_put_rate;
    state.counters["lost"] =
        static_cast<double>(state.iterations() * kMessages - delivered + subscriber.dropped());
}

void BM_Republish1KiB(benchmark::State& state) {
    tavrolune_testing::TempDir dir;
    {
        Recording r(dir / "bench.mcap");
        const auto channel = r.channel("/bench", "std_msgs/msg/String");
        for (std::size_t i = 0; i < kMessages; ++i)
            r.write(channel, kStart + i * 1'000'000, payload(static_cast<std::uint32_t>(i), kMessageSize));
        r.finish();
    }
    BusPeer peer;
    auto subscriber = peer.session().declare_subscriber("rt/bench", 1U << 20).value();
    args::Args args;
    args.mcap = dir / "bench.mcap";
    args.one_shot = true;
    args.replay_speed = 1000;
    args.connect = {peer.endpoint()};
    args.no_multicast_scouting = true;
    std::size_t delivered = 0;
    Clock::duration spent{};
    for (auto _ : state) {
        std::atomic<bool> keep_running{true};
        const auto t0 = Clock::now();
        run(args, keep_running, false);
        const Drained d = drain(subscriber, kMessages);
        delivered += d.seen;
        spent += d.last - t0;
    }
    const double rate = static_cast<double>(delivered) / std::chrono::duration<double>(spent).count();
    state.counters["delivered_per_s"] = rate;
    state.counters["lost"] =
        static_cast<double>(state.iterations() * kMessages - delivered + subscriber.dropped());
    if (g_put_rate > 0) state.counters["ratio_to_put"] = rate / g_put_rate;
}

// The references run first so that each path can state its ratio to them.
BENCHMARK(BM_H264DecodeOnly)->Name("h264_decode_only/1080p")->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_H264ToAnnouncement)
    ->Name("h264_to_announcement/1080p")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
BENCHMARK(BM_JpegDecodeOnly)->Name("jpeg_decode_only/1080p")->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_JpegToAnnouncement)
    ->Name("jpeg_to_announcement/1080p")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
BENCHMARK(BM_PacerWakeError)
    ->Name("pacer_wake_error")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_BusPut1KiB)->Name("bus_put_1KiB")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Republish1KiB)
    ->Name("republish_1KiB")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

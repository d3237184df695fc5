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
//   lateness_at_speed_1: a camera-like recording of 8 s (1080p H.264, camera information, recorded
//   DMA buffers and detections at 30 frames a second, the transform ten times a second) played at
//   speed 1, four passes each, by the replay program, which decodes the H.264 into DMA buffers and
//   announces them, and, as the reference, by a publisher process that holds every message in
//   memory and sleeps to each one's due instant; the two take turns, and both put on a bus session
//   of this process, which stamps each arrival. A message's lateness is its arrival minus its
//   schedule: its log-time distance from the first message after an origin laid where the earliest
//   message is exactly on time (an announcement is due with its picture's message). For each
//   topic, in the pass's first two seconds ("_2s") and after them ("_after"): the replay's p99 and
//   the reference's ("ref_"), in milliseconds, and the first over the second ("_ratio"; an
//   announcement's against its picture's topic); "worst_ratio" is the largest of those ratios (the
//   goal is at most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-core/src/jpeg.hpp"
#include "tavrolune-mcap/src/reader.hpp"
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
        auto config = tavrolune_bus::args_to_zenoh_config(
            {.mode = tavrolune_bus::Mode::Peer, .connect = {}, .listen = {}, .no_multicast_scouting = true});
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
    auto config = tavrolune_bus::args_to_zenoh_config({.mode = tavrolune_bus::Mode::Peer,
                                                       .connect = {peer.endpoint()},
                                                       .listen = {},
                                                       .no_multicast_scouting = true});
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
    args.bus.connect = {peer.endpoint()};
    args.bus.no_multicast_scouting = true;
    std::size_t delivered = 0;
    Clock::duration spent{};
    for (auto _ : state) {
        std::atomic<bool> keep_running{true};
        const auto t0 = Clock::now();
        if (!run(args, keep_running, false)) state.SkipWithError("the replay could not run");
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

// ---- lateness at a subscriber in another process ----

constexpr std::uint64_t kFrameNs = 33'333'333;
constexpr int kPassSeconds = 8;

// The camera-like recording of the lateness runs, written once.
const std::filesystem::path& camera_recording() {
    static tavrolune_testing::TempDir dir;
    static const std::filesystem::path path = [] {
        const Media& m = media();
        const auto file = dir / "camera.mcap";
        Recording r(file);
        const auto dma = r.channel("/camera/dma", "tavrolune_msgs/msg/DmaBuffer");
        const auto info = r.channel("/camera/info", "sensor_msgs/msg/CameraInfo");
        const auto h264 = r.channel("/camera/h264", "foxglove_msgs/msg/CompressedVideo");
        const auto tf = r.channel("/tf_static", "geometry_msgs/msg/TransformStamped");
        const auto boxes = r.channel("/model/boxes2d", "tavrolune_msgs/msg/Detect");
        const std::size_t frames = kPassSeconds * 30;
        for (std::size_t i = 0; i < frames; ++i) {
            // As the topics arrive at the recorder: the buffer and its information at capture,
            // the encoded picture some milliseconds later, the detections of the frame after the
            // model has run. The access units repeat every 30 frames, each round from its key
            // frame; a picture's stamp is its log time.
            const std::uint64_t t = kStart + i * kFrameNs;
            const std::size_t k = i % kFrames;
            r.write(dma, t, payload(static_cast<std::uint32_t>(i), 64));
            r.write(info, t + 200'000, payload(static_cast<std::uint32_t>(i), 400));
            // The transform ten times a second: enough of them for a 99th percentile of its own.
            if (i % 3 == 0) r.write(tf, t + 300'000, payload(static_cast<std::uint32_t>(i), 100));
            const auto h264_at = t + 12'000'000;
            r.write(h264, h264_at,
                    tavrolune_msgs::encode(
                        tavrolune_msgs::CompressedVideo{tavrolune_msgs::Time::from_nanoseconds(h264_at),
                                                        "camera_optical", m.units[k], "h264"})
                        .value());
            r.write(boxes, t + 25'000'000, payload(static_cast<std::uint32_t>(i), 300));
        }
        r.finish();
        return file;
    }();
    return path;
}

// The reference: every message of the recording but the DMA buffers, in memory, put at its due
// instant after a sleep to it; the program's own process when started with "sleeping-publisher".
int sleeping_publisher(const std::string& path, const std::string& endpoint) {
    struct Held {
        std::string key;
        tavrolune_bus::Encoding encoding;
        std::uint64_t log_time;
        std::vector<std::uint8_t> data;
    };
    std::vector<Held> held;
    auto file = tavrolune_mcap::MappedFile::open(path);
    if (!file) return 1;
    auto stream = tavrolune_mcap::MessageStream::open(file->bytes());
    if (!stream) return 1;
    tavrolune_mcap::MessageView m;
    for (auto more = stream->next(m); more && *more; more = stream->next(m)) {
        const std::string schema = m.schema ? m.schema->name : "";
        if (schema == "tavrolune_msgs/msg/DmaBuffer") continue;
        held.push_back({"rt" + m.channel->topic,
                        tavrolune_bus::Encoding::cdr(schema),
                        m.header.log_time,
                        {m.data.begin(), m.data.end()}});
    }
    auto config = tavrolune_bus::args_to_zenoh_config({.mode = tavrolune_bus::Mode::Peer,
                                                       .connect = {endpoint},
                                                       .listen = {},
                                                       .no_multicast_scouting = true});
    auto session = tavrolune_bus::Session::open(std::move(*config));
    if (!session || held.empty()) return 1;
    const auto origin = Clock::now();
    for (const Held& h : held) {
        std::this_thread::sleep_until(origin + std::chrono::nanoseconds(h.log_time - held.front().log_time));
        (void)session->put(h.key, h.data, h.encoding);
    }
    return 0;
}

// Milliseconds late of the messages of one or more passes, as the subscriber here sees them, by
// key and by whether they were due in the pass's first two seconds.
struct Lateness {
    struct Split {
        std::vector<double> first_ms;
        std::vector<double> after_ms;
    };
    std::map<std::string, Split> by_key;
    std::size_t missing = 0;

    void add(const Lateness& other) {
        for (const auto& [key, split] : other.by_key) {
            Split& mine = by_key[key];
            mine.first_ms.insert(mine.first_ms.end(), split.first_ms.begin(), split.first_ms.end());
            mine.after_ms.insert(mine.after_ms.end(), split.after_ms.begin(), split.after_ms.end());
        }
        missing += other.missing;
    }
};

std::uint64_t stamp_ns(const tavrolune_msgs::Time& t) {
    return std::uint64_t{static_cast<std::uint32_t>(t.sec)} * kSecond + t.nanosec;
}

// Takes the samples of one pass until `expected` have come or the bus stays quiet for 3 s.
Lateness measure_pass(const tavrolune_bus::Subscriber& subscriber,
                      tavrolune_testing::ProgramProcess& publisher,
                      const std::map<std::string, std::vector<std::uint64_t>>& log_times,
                      std::size_t expected) {
    Lateness out;
    std::map<std::string, std::size_t> next;
    std::size_t got = 0;
    struct Arrival {
        Clock::time_point at;
        std::uint64_t due;  // log time
        std::string key;
    };
    std::vector<Arrival> arrivals;
    while (got < expected) {
        auto sample = subscriber.recv_for(std::chrono::seconds(3));
        if (!sample) break;
        const auto arrival = Clock::now();
        ++got;
        std::uint64_t due;
        if (sample->key == "rt/camera/dma") {
            // An announcement is due with its picture's message, whose stamp it carries.
            auto message = tavrolune_msgs::decode<tavrolune_msgs::DmaBuffer>(sample->payload.span());
            if (!message) continue;
            due = stamp_ns(message->header.stamp);
        } else {
            const auto times = log_times.find(sample->key);
            if (times == log_times.end()) continue;
            const std::size_t index = next[sample->key]++;
            if (index >= times->second.size()) continue;
            due = times->second[index];
        }
        arrivals.push_back({arrival, due, sample->key});
    }
    // The schedule is laid where the earliest message (against its log time) is exactly on time,
    // so that a delay of the first message alone does not make all the others look early.
    const auto shifted = [](const Arrival& a) {
        return a.at.time_since_epoch() - std::chrono::nanoseconds(a.due - kStart);
    };
    Clock::duration origin = Clock::duration::max();
    for (const auto& a : arrivals) origin = std::min(origin, shifted(a));
    for (const Arrival& a : arrivals) {
        const double late = std::chrono::duration<double, std::milli>(shifted(a) - origin).count();
        Lateness::Split& split = out.by_key[a.key];
        (a.due - kStart < 2 * kSecond ? split.first_ms : split.after_ms).push_back(late);
    }
    out.missing = expected - got;
    (void)publisher.wait_exit(std::chrono::seconds(10));
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The counters' short names of the keys.
const std::map<std::string, std::string>& short_names() {
    static const std::map<std::string, std::string> names = {
        {"rt/camera/info", "info"},    {"rt/camera/h264", "h264"}, {"rt/tf_static", "tf"},
        {"rt/model/boxes2d", "boxes"}, {"rt/camera/dma", "dma"},
    };
    return names;
}

void BM_LatenessAtSpeed1(benchmark::State& state) {
    const auto& path = camera_recording();
    // The raw messages the replay and the reference put, by key, with their log times in order.
    std::map<std::string, std::vector<std::uint64_t>> log_times;
    std::size_t pictures = 0;
    {
        auto file = tavrolune_mcap::MappedFile::open(path.string()).value();
        auto stream = tavrolune_mcap::MessageStream::open(file.bytes()).value();
        tavrolune_mcap::MessageView m;
        for (auto more = stream.next(m); more && *more; more = stream.next(m)) {
            if (m.channel->topic == "/camera/dma") continue;
            log_times["rt" + m.channel->topic].push_back(m.header.log_time);
            if (m.channel->topic == "/camera/h264") ++pictures;
        }
    }
    std::size_t raw = 0;
    for (const auto& [key, times] : log_times) raw += times.size();
    Lateness reference, replay;
    std::size_t lost = 0;
    for (auto _ : state) {
        {
            BusPeer peer;
            auto subscriber = peer.session().declare_subscriber("rt/**", 1U << 16).value();
            tavrolune_testing::ProgramProcess publisher(
                "/proc/self/exe", {"sleeping-publisher", path.string(), peer.endpoint()});
            reference.add(measure_pass(subscriber, publisher, log_times, raw));
            lost += subscriber.dropped();
        }
        {
            BusPeer peer;
            auto subscriber = peer.session().declare_subscriber("rt/**", 1U << 16).value();
            auto program =
                start_replay({"-o", path.string(), "--connect", peer.endpoint(), "--no-multicast-scouting"},
                             {{"LOG_LEVEL", "warn"}});
            replay.add(measure_pass(subscriber, *program, log_times, raw + pictures));
            lost += subscriber.dropped();
        }
    }
    lost += reference.missing + replay.missing;
    // Per key and part of the pass: the replay's p99 over the reference's p99 of the same key (an
    // announcement against its picture's message); the largest of them is what the goal bounds.
    double worst = 0;
    for (const auto& [key, name] : short_names()) {
        const auto mine = replay.by_key.find(key);
        const auto theirs = reference.by_key.find(key == "rt/camera/dma" ? "rt/camera/h264" : key);
        if (mine == replay.by_key.end() || theirs == reference.by_key.end()) {
            state.SkipWithError("a key got no message");
            return;
        }
        for (const bool first : {true, false}) {
            const double p99 = percentile(first ? mine->second.first_ms : mine->second.after_ms, 0.99);
            const double anchor = percentile(first ? theirs->second.first_ms : theirs->second.after_ms, 0.99);
            const std::string part = first ? "_2s" : "_after";
            state.counters[name + part + "_ms"] = p99;
            if (key != "rt/camera/dma") state.counters["ref_" + name + part + "_ms"] = anchor;
            const double ratio = p99 / anchor;
            state.counters[name + part + "_ratio"] = ratio;
            worst = std::max(worst, ratio);
        }
    }
    state.counters["worst_ratio"] = worst;
    state.counters["lost"] = static_cast<double>(lost);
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

BENCHMARK(BM_LatenessAtSpeed1)
    ->Name("lateness_at_speed_1")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The reference publisher of the lateness runs is this program, started again.
    if (argc == 4 && std::string_view(argv[1]) == "sleeping-publisher")
        return sleeping_publisher(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

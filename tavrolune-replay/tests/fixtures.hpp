#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrolune-bus/src/args.hpp"
#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-mcap/src/writer.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"

// What the replay's tests share: recordings written with the MCAP writer, camera pictures with
// their H.264 and JPEG encodings, the replay program run as a process against a bus peer here.
namespace tavrolune_replay::testing {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kSecond = 1'000'000'000;
// An ordinary wall-clock time of the recordings (2026), in nanoseconds.
inline constexpr std::uint64_t kStart = 1'780'000'000 * kSecond;

// One recording written message by message.
class Recording {
public:
    // A file at `path` (messages in chunks compressed as asked, or each a record of its own);
    // after `cut_inside` it has no summary.
    explicit Recording(std::filesystem::path path,
                       tavrolune_mcap::Compression compression = tavrolune_mcap::Compression::Zstd,
                       bool chunked = true);
    // A channel of `topic` whose schema is `schema` (no schema when empty).
    std::uint16_t channel(const std::string& topic, const std::string& schema);
    void write(std::uint16_t channel, std::uint64_t log_time, const std::vector<std::uint8_t>& data);
    // Finishes the file with its summary and footer.
    void finish();
    // Finishes it, then cuts the file in the middle of the first place that holds `marker` (the
    // data of a message written into an unchunked file).
    void cut_inside(const std::vector<std::uint8_t>& marker);
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    std::optional<tavrolune_mcap::Writer> writer_;
    std::map<std::string, std::uint16_t> schemas_;
    std::uint32_t sequence_ = 0;
};

// A CDR payload of `size` bytes whose body tells messages apart by `n`.
std::vector<std::uint8_t> payload(std::uint32_t n, std::size_t size = 16);

// The number `payload` put into a payload.
std::uint32_t payload_number(const tavrolune_bus::Bytes& bytes);

// Frame `n` of the synthetic camera scene as RGBA (width × 4 bytes a row), converted from the
// camera's YUYV by the blitter as the camera does.
std::vector<std::uint8_t> scene_rgba(std::uint64_t n, std::uint32_t width, std::uint32_t height);

// H.264 access units of the RGBA pictures, from the video library's encoder as the camera makes
// them (the first one a key frame with its parameter sets).
std::vector<std::vector<std::uint8_t>> encode_h264(const std::vector<std::vector<std::uint8_t>>& pictures,
                                                   std::uint32_t width, std::uint32_t height);

// A JPEG of the RGBA picture at the camera's quality.
std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                      std::uint32_t height);

// An H.264 sequence parameter set and picture parameter set (Annex B) announcing pictures of
// width x height (multiples of 16), in the baseline profile or in the high profile with a scaling
// list, followed by the start of a key frame's slice: what a stream of that size begins with.
std::vector<std::uint8_t> h264_stream_start(std::uint32_t width, std::uint32_t height,
                                            bool high_profile = false);

// A JPEG whose header says width x height, over the data of a small picture: what its decoder would
// allocate for, in a few hundred bytes.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height);

// A zstd frame of RLE blocks that decompresses to `bytes` zeros, in 4 bytes for each 128 KiB.
std::vector<std::uint8_t> zstd_zeros(std::uint64_t bytes);

// Peak signal-to-noise ratio of the R, G and B bytes of two RGBA pictures of the same size.
double psnr_rgb(const std::uint8_t* a, const std::uint8_t* b, std::size_t pixels);

// A bus peer in this process that the replay connects to, with its subscribers.
class BusPeer {
public:
    BusPeer();
    // The replay's options that connect it here and nowhere else.
    std::vector<std::string> replay_options() const;
    // Where it listens ("tcp/127.0.0.1:<port>").
    const std::string& endpoint() const noexcept { return endpoint_; }
    const tavrolune_bus::Session& session() const { return *session_; }

private:
    std::string endpoint_;
    std::optional<tavrolune_bus::Session> session_;
};

// The replay program with the given arguments and environment changes.
std::unique_ptr<tavrolune_testing::ProgramProcess> start_replay(
    const std::vector<std::string>& arguments,
    const tavrolune_testing::ProgramProcess::Environment& environment = {});

// Every sample that arrives within the timeout once `count` have arrived or it has passed.
std::vector<tavrolune_bus::Sample> receive(const tavrolune_bus::Subscriber& subscriber, std::size_t count,
                                           std::chrono::milliseconds timeout = 5000ms);

}  // namespace tavrolune_replay::testing

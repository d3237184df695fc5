/*
 * Builds the inputs and harness the replay tests share: MCAP recordings, CDR payloads numbered so
 * a test can match what arrives to what was written, H.264, JPEG and zstd byte streams made by
 * hand or by the camera's own libraries, and a bus peer with helpers that start the replay binary
 * and collect its samples. Every failed step throws std::runtime_error with a label, so a test
 * stops at the first broken one. A Recording must be finished or cut before its file is read.
 */
#include "tavrolune-replay/tests/fixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "g2d-sys/src/lib.hpp"
#include "host/moxtrellian/synthetic_scene.hpp"
#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-core/src/jpeg.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_replay::testing {

namespace platform = tavrolune::platform;

namespace {

// Unwraps a Result or throws with `what` and the error's text, so setup code needs no error
// plumbing; the value is moved out of the result.
template <typename T>
T must(tavrolune::Result<T> result, const char* what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
    return std::move(result).value();
}

void must(tavrolune::Result<void> result, const char* what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
}

}  // namespace

Recording::Recording(std::filesystem::path path, tavrolune_mcap::Compression compression, bool chunked)
    : path_(std::move(path)) {
    // O_TRUNC empties any file already at the path, and mode 0600 leaves it to the owner only.
    tavrolune::UniqueFd fd{::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (!fd) throw std::runtime_error("create " + path_.string());
    tavrolune_mcap::WriterOptions options;
    options.compression = compression;
    // The chunk size matters only when `chunked` is set; unchunked, each message is a record of
    // its own, which cut_inside's marker search relies on.
    options.chunk_size = 64 * 1024;
    options.use_chunks = chunked;
    // writer_ is optional because the Writer exists only once open succeeds; the descriptor is
    // moved into the FileSink.
    writer_.emplace(
        must(tavrolune_mcap::Writer::open(
                 std::make_unique<tavrolune_mcap::FileSink>(std::move(fd), path_.string()), options),
             "open writer"));
}

std::uint16_t Recording::channel(const std::string& topic, const std::string& schema) {
    std::uint16_t schema_id = 0;
    // Schemas are kept by name, so channels with the same schema share one schema record; an empty
    // name gives id 0, no schema.
    if (!schema.empty()) {
        auto it = schemas_.find(schema);
        if (it == schemas_.end()) {
            const std::uint16_t id = must(writer_->add_schema(schema, "ros2msg", {}), "add schema");
            it = schemas_.emplace(schema, id).first;
        }
        schema_id = it->second;
    }
    // A new channel is added on every call, even for a topic already used.
    return must(writer_->add_channel(schema_id, topic, "cdr"), "add channel");
}

void Recording::write(std::uint16_t channel, std::uint64_t log_time, const std::vector<std::uint8_t>& data) {
    // One sequence counter serves all channels, counting up from 0 in write order; the publish
    // time is set to the log time.
    must(writer_->write({channel, sequence_++, log_time, log_time}, data), "write message");
}

void Recording::finish() { must(writer_->finish(), "finish recording"); }

void Recording::cut_inside(const std::vector<std::uint8_t>& marker) {
    // The file is finished first, so the message's bytes and everything after them are written
    // before the file is searched.
    finish();
    const std::string file = tavrolune_testing::read_file(path_);
    const std::size_t at = file.find(std::string(marker.begin(), marker.end()));
    if (at == std::string::npos) throw std::runtime_error("marker not in " + path_.string());
    // The file is cut halfway through the first match: a 16-byte marker found at offset 1000
    // leaves 1008 bytes, so that record and everything after it are gone.
    std::filesystem::resize_file(path_, at + marker.size() / 2);
}

std::vector<std::uint8_t> payload(std::uint32_t n, std::size_t size) {
    // Sizes under 8 are raised to 8, room for the 4-byte encapsulation header and the number.
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, 8), 0);
    bytes[1] = 1;  // CDR little endian
    // The number sits at offset 4 in host byte order, where payload_number reads it back; the rest
    // stays zero.
    std::memcpy(bytes.data() + 4, &n, 4);
    return bytes;
}

namespace {

// Bits of a NAL unit's payload, written most significant first, with the stop bit and emulation
// prevention bytes added at the end.
class BitWriter {
public:
    // Appends the low n bits of v, highest first: bits(3, 4) gives 1 0 0.
    void bits(int n, std::uint64_t v) {
        for (int i = n - 1; i >= 0; --i) bits_.push_back(static_cast<bool>((v >> i) & 1U));
    }
    // Unsigned Exp-Golomb: v+1 in binary, preceded by one zero fewer than its length; ue(3) writes
    // 00100, and ue(0) the single bit 1.
    void ue(std::uint64_t v) {
        const auto length = static_cast<int>(std::bit_width(v + 1));
        bits(length - 1, 0);
        bits(length, v + 1);
    }
    // Signed Exp-Golomb: a positive v maps to 2v-1, others to -2v, so se(4) is ue(7) = 0001000 and
    // se(-2) is ue(4) = 00101.
    void se(std::int64_t v) {
        ue(v > 0 ? static_cast<std::uint64_t>(2 * v - 1) : static_cast<std::uint64_t>(-2 * v));
    }
    // The NAL unit with its start code and header byte.
    std::vector<std::uint8_t> unit(std::uint8_t header) {
        // The stop bit 1, then zeros up to a whole byte.
        bits_.push_back(true);
        while (bits_.size() % 8 != 0) bits_.push_back(false);
        std::vector<std::uint8_t> out = {0, 0, 0, 1, header};
        int zeros = 0;
        for (std::size_t at = 0; at < bits_.size(); at += 8) {
            std::uint8_t byte = 0;
            for (std::size_t k = 0; k < 8; ++k) byte = static_cast<std::uint8_t>(byte << 1 | bits_[at + k]);
            // After two zero bytes, any byte from 0 to 3 gets a 3 put before it, so no start code
            // appears inside the unit: 00 00 01 becomes 00 00 03 01. The zero count restarts after
            // the inserted byte.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

}  // namespace

std::vector<std::uint8_t> h264_stream_start(std::uint32_t width, std::uint32_t height, bool high_profile) {
    BitWriter sps;
    sps.bits(8, high_profile ? 100 : 66);
    sps.bits(8, 0);   // constraints
    sps.bits(8, 51);  // level
    sps.ue(0);        // parameter set id
    // Only the high profile writes these chroma and scaling list fields.
    if (high_profile) {
        sps.ue(1);  // 4:2:0
        sps.ue(0);
        sps.ue(0);
        sps.bits(1, 0);
        sps.bits(1, 1);  // scaling matrices: the first list given, the others not
        sps.bits(1, 1);
        // Scales 12, 10, 10, 11, then 0: the list ends there, its last scale repeated.
        for (const int delta : {4, -2, 0, 1, -11}) sps.se(delta);
        for (int list = 1; list < 8; ++list) sps.bits(1, 0);
    }
    sps.ue(0);  // frame number bits - 4
    sps.ue(2);  // picture order type
    sps.ue(1);  // reference frames
    sps.bits(1, 0);
    // Sizes are given in 16-pixel macroblocks, less one: 16384 gives ue(1023), which takes 21
    // bits.
    sps.ue(width / 16 - 1);
    sps.ue(height / 16 - 1);
    sps.bits(1, 1);  // frames only
    sps.bits(1, 1);
    sps.bits(1, 0);  // no cropping
    sps.bits(1, 0);  // no VUI
    BitWriter pps;
    pps.ue(0);
    pps.ue(0);
    pps.bits(2, 0);
    pps.ue(0);
    pps.ue(0);
    pps.ue(0);
    pps.bits(3, 0);
    pps.se(0);
    pps.se(0);
    pps.se(0);
    pps.bits(3, 0);
    BitWriter slice;
    slice.ue(0);  // first macroblock
    slice.ue(7);  // I slice
    slice.ue(0);
    slice.bits(4, 0);
    slice.ue(0);
    // Each ue(0) is the single bit 1, so 64 such bits follow the slice header; no more of the
    // slice is written.
    for (int i = 0; i < 64; ++i) slice.ue(0);
    // The units go out in order, sequence parameter set, picture parameter set, then the slice,
    // each with its own start code.
    std::vector<std::uint8_t> out = sps.unit(0x67);
    for (auto unit : {pps.unit(0x68), slice.unit(0x65)}) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    // A 16 x 16 mid-grey picture keeps the file small, whatever size it then claims.
    std::vector<std::uint8_t> jpeg = encode_jpeg(std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16);
    // The baseline frame header: FF C0, length, precision, then height and width, big endian.
    for (std::size_t at = 0; at + 9 < jpeg.size(); ++at) {
        if (jpeg[at] != 0xFF || jpeg[at + 1] != 0xC0) continue;
        jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
        jpeg[at + 6] = static_cast<std::uint8_t>(height);
        jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
        jpeg[at + 8] = static_cast<std::uint8_t>(width);
        return jpeg;
    }
    throw std::runtime_error("no baseline frame header in the JPEG");
}

std::vector<std::uint8_t> zstd_zeros(std::uint64_t bytes) {
    // Magic, then a frame header: 8-byte content size, single segment (no window descriptor).
    std::vector<std::uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
    // The content size goes in as 8 little-endian bytes, so the frame declares its full size up
    // front.
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(bytes >> (8 * i)));
    constexpr std::uint64_t kBlock = 128 * 1024;
    // Blocks hold at most 128 KiB: 300000 bytes give 131072, 131072 and 37856, only the last
    // flagged. Zero bytes give a frame with no block.
    for (std::uint64_t left = bytes; left > 0;) {
        const std::uint64_t n = std::min(left, kBlock);
        left -= n;
        // Block header, little endian: last-block bit, type 1 (RLE), size; then the byte.
        const std::uint64_t header = (left == 0 ? 1U : 0U) | 1U << 1 | n << 3;
        for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
        // The block's single byte, zero, stands for all n bytes of it.
        frame.push_back(0);
    }
    return frame;
}

std::uint32_t payload_number(const tavrolune_bus::Bytes& bytes) {
    std::uint32_t n = 0;
    const auto span = bytes.span();
    // Payloads under 8 bytes read as 0.
    if (span.size() >= 8) std::memcpy(&n, span.data() + 4, 4);
    return n;
}

std::vector<std::uint8_t> scene_rgba(std::uint64_t n, std::uint32_t width, std::uint32_t height) {
    // YUYV takes 2 bytes a pixel and RGBA 4: 640 x 480 needs 614400 and 1228800 bytes.
    auto yuyv = must(platform::alloc_dma_buffer(std::size_t{width} * height * 2), "allocate YUYV");
    {
        auto map = must(tavrolune::Mapping::map(yuyv.get(), std::size_t{width} * height * 2,
                                                tavrolune::Mapping::Access::ReadWrite),
                        "map YUYV");
        moxtrellian_host::render_scene_yuyv(n, width, height, false, false, map.bytes());
    }
    const std::size_t bytes = std::size_t{width} * height * 4;
    auto rgba = must(platform::alloc_dma_buffer(bytes), "allocate RGBA");
    auto g2d = g2d_sys::open_g2d("tavrolune_replay::image");
    if (!g2d) throw std::runtime_error("open G2D: " + g2d.error().to_string());
    auto blit = g2d_sys::g2d_blit_and_finish(*g2d, {yuyv.get(), width, height, platform::fourcc("YUYV")},
                                             {rgba.get(), width, height, platform::fourcc("RGBA")});
    if (!blit) throw std::runtime_error("blit: " + blit.error().to_string());
    auto map =
        must(tavrolune::Mapping::map(rgba.get(), bytes, tavrolune::Mapping::Access::ReadOnly), "map RGBA");
    // The pixels are copied out, so the returned vector does not depend on the mapping or buffers
    // released on return.
    return {map.data(), map.data() + bytes};
}

std::vector<std::vector<std::uint8_t>> encode_h264(const std::vector<std::vector<std::uint8_t>>& pictures,
                                                   std::uint32_t width, std::uint32_t height) {
    // One encoder is kept across all pictures, so each is encoded after the ones before it, as in
    // a camera's stream.
    auto encoder =
        must(moxtrellian_sys::create_encoder(moxtrellian_sys::H264Bitrate::Mbps25, 30, width, height),
             "create encoder");
    const std::size_t bytes = std::size_t{width} * height * 4;
    auto buffer = must(platform::alloc_dma_buffer(bytes), "allocate source");
    auto map =
        must(tavrolune::Mapping::map(buffer.get(), bytes, tavrolune::Mapping::Access::ReadWrite), "map");
    std::vector<std::vector<std::uint8_t>> units;
    for (const auto& picture : pictures) {
        // Each picture must hold at least width x height x 4 bytes; all are copied in turn into
        // the same DMA buffer through one mapping.
        std::memcpy(map.data(), picture.data(), bytes);
        auto source =
            must(moxtrellian_sys::new_frame({buffer.get(), width, height, platform::fourcc("RGBA")}),
                 "source frame");
        moxtrellian_sys::encode(encoder, source, encoder.output(),
                                {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
        // The encoded bytes are copied out before the next picture reuses the output, giving one
        // access unit per picture in input order.
        auto encoded = must(encoder.output().encoded_bytes(), "encode");
        units.emplace_back(encoded.begin(), encoded.end());
    }
    return units;
}

std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                      std::uint32_t height) {
    auto jpeg = must(tavrolune::jpeg::compress_rgba(rgba, width, height, 100), "compress");
    return {jpeg.bytes().begin(), jpeg.bytes().end()};
}

// `a` and `b` are RGBA at 4 bytes a pixel; the fourth byte, alpha, is left out.
double psnr_rgb(const std::uint8_t* a, const std::uint8_t* b, std::size_t pixels) {
    double sum = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            const double d = double(a[i * 4 + k]) - double(b[i * 4 + k]);
            sum += d * d;
        }
    }
    // The mean squared error runs over pixels x 3 samples; an error of 1 in every sample gives 10
    // log10(65025), about 48.1 dB.
    const double mse = sum / double(pixels * 3);
    // Identical pictures would give infinity, so they report 99 instead.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

BusPeer::BusPeer() : endpoint_("tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port())) {
    // Peer mode with multicast scouting off: only a process told this loopback endpoint, as
    // replay_options does, finds this session.
    auto config = tavrolune_bus::args_to_zenoh_config({.mode = tavrolune_bus::Mode::Peer,
                                                       .connect = {},
                                                       .listen = {endpoint_},
                                                       .no_multicast_scouting = true});
    // The config's Result is unwrapped before the session opens; session_ is optional so it can be
    // set in the body.
    session_.emplace(must(tavrolune_bus::Session::open(must(std::move(config), "config")), "open session"));
}

std::vector<std::string> BusPeer::replay_options() const {
    return {"--connect", endpoint_, "--no-multicast-scouting"};
}

std::unique_ptr<tavrolune_testing::ProgramProcess> start_replay(
    const std::vector<std::string>& arguments,
    const tavrolune_testing::ProgramProcess::Environment& environment) {
    auto environment_with_defaults = environment;
    // Console lines only: the tests read standard output, and no journal of the machine is touched.
    environment_with_defaults.emplace("NO_COLOR", "1");
    return std::make_unique<tavrolune_testing::ProgramProcess>(TAVROLUNE_REPLAY_BIN, arguments,
                                                               environment_with_defaults);
}

std::vector<tavrolune_bus::Sample> receive(const tavrolune_bus::Subscriber& subscriber, std::size_t count,
                                           std::chrono::milliseconds timeout) {
    std::vector<tavrolune_bus::Sample> samples;
    // One deadline covers all samples: with count 3 and 5000 ms, the third must arrive within 5 s
    // of the call, not of the second.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (samples.size() < count) {
        auto sample = subscriber.recv_until(deadline);
        // An empty result ends the wait, and the samples so far are returned, possibly fewer than
        // count.
        if (!sample) break;
        samples.push_back(std::move(*sample));
    }
    return samples;
}

}  // namespace tavrolune_replay::testing

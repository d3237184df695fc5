#include "tavrolune-replay/tests/fixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "g2d-sys/src/lib.hpp"
#include "host/moxtrellian/synthetic_scene.hpp"
#include "moxtrellian-sys/src/lib.hpp"
#include "tavrolune-core/src/jpeg.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-core/src/platform.hpp"

namespace tavrolune_replay::testing {

namespace platform = tavrolune::platform;

namespace {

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
    tavrolune::UniqueFd fd{::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (!fd) throw std::runtime_error("create " + path_.string());
    tavrolune_mcap::WriterOptions options;
    options.compression = compression;
    options.chunk_size = 64 * 1024;
    options.use_chunks = chunked;
    writer_.emplace(
        must(tavrolune_mcap::Writer::open(
                 std::make_unique<tavrolune_mcap::FileSink>(std::move(fd), path_.string()), options),
             "open writer"));
}

std::uint16_t Recording::channel(const std::string& topic, const std::string& schema) {
    std::uint16_t schema_id = 0;
    if (!schema.empty()) {
        auto it = schemas_.find(schema);
        if (it == schemas_.end()) {
            const std::uint16_t id = must(writer_->add_schema(schema, "ros2msg", {}), "add schema");
            it = schemas_.emplace(schema, id).first;
        }
        schema_id = it->second;
    }
    return must(writer_->add_channel(schema_id, topic, "cdr"), "add channel");
}

void Recording::write(std::uint16_t channel, std::uint64_t log_time, const std::vector<std::uint8_t>& data) {
    must(writer_->write({channel, sequence_++, log_time, log_time}, data), "write message");
}

void Recording::finish() { must(writer_->finish(), "finish recording"); }

void Recording::cut_inside(const std::vector<std::uint8_t>& marker) {
    finish();
    const std::string file = tavrolune_testing::read_file(path_);
    const std::size_t at = file.find(std::string(marker.begin(), marker.end()));
    if (at == std::string::npos) throw std::runtime_error("marker not in " + path_.string());
    std::filesystem::resize_file(path_, at + marker.size() / 2);
}

std::vector<std::uint8_t> payload(std::uint32_t n, std::size_t size) {
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, 8), 0);
    bytes[1] = 1;  // CDR little endian
    std::memcpy(bytes.data() + 4, &n, 4);
    return bytes;
}

std::uint32_t payload_number(const tavrolune_bus::Bytes& bytes) {
    std::uint32_t n = 0;
    const auto span = bytes.span();
    if (span.size() >= 8) std::memcpy(&n, span.data() + 4, 4);
    return n;
}

std::vector<std::uint8_t> scene_rgba(std::uint64_t n, std::uint32_t width, std::uint32_t height) {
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
    return {map.data(), map.data() + bytes};
}

std::vector<std::vector<std::uint8_t>> encode_h264(const std::vector<std::vector<std::uint8_t>>& pictures,
                                                   std::uint32_t width, std::uint32_t height) {
    auto encoder =
        must(moxtrellian_sys::create_encoder(moxtrellian_sys::H264Bitrate::Mbps25, 30, width, height),
             "create encoder");
    const std::size_t bytes = std::size_t{width} * height * 4;
    auto buffer = must(platform::alloc_dma_buffer(bytes), "allocate source");
    auto map =
        must(tavrolune::Mapping::map(buffer.get(), bytes, tavrolune::Mapping::Access::ReadWrite), "map");
    std::vector<std::vector<std::uint8_t>> units;
    for (const auto& picture : pictures) {
        std::memcpy(map.data(), picture.data(), bytes);
        auto source =
            must(moxtrellian_sys::new_frame({buffer.get(), width, height, platform::fourcc("RGBA")}),
                 "source frame");
        moxtrellian_sys::encode(encoder, source, encoder.output(),
                                {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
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

double psnr_rgb(const std::uint8_t* a, const std::uint8_t* b, std::size_t pixels) {
    double sum = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            const double d = double(a[i * 4 + k]) - double(b[i * 4 + k]);
            sum += d * d;
        }
    }
    const double mse = sum / double(pixels * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

BusPeer::BusPeer() : endpoint_("tcp/127.0.0.1:" + std::to_string(tavrolune_testing::free_tcp_port())) {
    auto config = tavrolune_bus::bus_config(tavrolune_bus::Mode::Peer, {}, {endpoint_}, true);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (samples.size() < count) {
        auto sample = subscriber.recv_until(deadline);
        if (!sample) break;
        samples.push_back(std::move(*sample));
    }
    return samples;
}

}  // namespace tavrolune_replay::testing

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tavrolune-core/src/result.hpp"

// JPEG through libjpeg-turbo's TurboJPEG functions: compression of RGBA pictures (the camera's
// JPEG stream) and decompression back to RGBA (the replay). Every call makes its own TurboJPEG
// instance, so the functions are safe to call from any thread. Failures of the library are Vendor
// errors carrying the TurboJPEG function's name and the library's own text.
namespace tavrolune::jpeg {

// JPEG bytes that TurboJPEG allocated; freed with tjFree when dropped. Move-only.
class JpegBuffer {
public:
    JpegBuffer() = default;
    JpegBuffer(JpegBuffer&& other) noexcept;
    JpegBuffer& operator=(JpegBuffer&& other) noexcept;
    JpegBuffer(const JpegBuffer&) = delete;
    JpegBuffer& operator=(const JpegBuffer&) = delete;
    ~JpegBuffer() { reset(); }

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    void reset() noexcept;

private:
    friend Result<JpegBuffer> compress_rgba(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, int);
    JpegBuffer(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Compresses width × height packed RGBA pixels (a pitch of width × 4 bytes) at `quality` (1 to
// 100) with 4:2:0 chroma subsampling. InvalidArgument when `pixels` is too short or the size does
// not fit the library's int arguments.
Result<JpegBuffer> compress_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                 std::uint32_t height, int quality);

// What a JPEG header says.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int subsampling = 0;  // TJSAMP_*
    int colorspace = 0;   // TJCS_*
};

// Reads the header; a header the library cannot read is a Vendor error.
Result<Header> read_header(std::span<const std::uint8_t> jpeg);

// Bytes zero-filled when made, with calloc: a large block comes as fresh pages of the system,
// none of them resident until written, so a picture whose decoding stops early costs what it
// wrote. Move-only; std::bad_alloc when there is no memory.
class ZeroedBytes {
public:
    explicit ZeroedBytes(std::size_t size);

    std::uint8_t* data() noexcept { return bytes_.get(); }
    const std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

private:
    struct Free {
        void operator()(std::uint8_t* bytes) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_;
};

// A decompressed picture: width × height RGBA pixels (R, G, B, A bytes), a pitch of width × 4.
struct RgbaImage {
    Header header;
    ZeroedBytes pixels;
};

// Reads the header and decompresses the whole picture at its own size into RGBA, into a buffer
// zero-filled first. A picture wider or taller than `max_side` is InvalidArgument before anything
// is allocated for it. The library's warnings (data that ends early or is corrupt) fail the
// picture, and stop its decoding at the first one.
Result<RgbaImage> decompress_rgba(std::span<const std::uint8_t> jpeg, std::uint32_t max_side);

}  // namespace tavrolune::jpeg

#include "tavrolune-core/src/jpeg.hpp"

#include <turbojpeg.h>

#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

namespace tavrolune::jpeg {

namespace {

// A TurboJPEG instance, destroyed with tjDestroy.
class Instance {
public:
    explicit Instance(tjhandle handle) : handle_(handle) {}
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
        if (handle_ != nullptr) tjDestroy(handle_);
    }
    tjhandle get() const noexcept { return handle_; }

private:
    tjhandle handle_;
};

Error turbojpeg_error(const char* function, tjhandle handle) {
    // tjGetErrorStr2 with no instance gives the text of the last failed instance creation.
    return Error{ErrorKind::Vendor, std::string(function) + ": " + tjGetErrorStr2(handle)};
}

Result<Header> header_of(tjhandle instance, std::span<const std::uint8_t> jpeg) {
    int width = 0;
    int height = 0;
    Header header;
    if (tjDecompressHeader3(instance, jpeg.data(), jpeg.size(), &width, &height, &header.subsampling,
                            &header.colorspace) != 0)
        return turbojpeg_error("tjDecompressHeader3", instance);
    if (width <= 0 || height <= 0)
        return Error{ErrorKind::Protocol,
                     "JPEG header gives a size of " + std::to_string(width) + "x" + std::to_string(height)};
    header.width = static_cast<std::uint32_t>(width);
    header.height = static_cast<std::uint32_t>(height);
    return header;
}

}  // namespace

JpegBuffer::JpegBuffer(JpegBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

JpegBuffer& JpegBuffer::operator=(JpegBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void JpegBuffer::reset() noexcept {
    if (data_ != nullptr) tjFree(data_);
    data_ = nullptr;
    size_ = 0;
}

Result<JpegBuffer> compress_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                 std::uint32_t height, int quality) {
    constexpr std::uint64_t kBytesPerPixel = 4;
    if (width == 0 || height == 0 || width > INT_MAX / kBytesPerPixel || height > INT_MAX) {
        return Error{ErrorKind::InvalidArgument, "compress a " + std::to_string(width) + "x" +
                                                     std::to_string(height) + " JPEG: size out of range"};
    }
    const std::uint64_t pitch = std::uint64_t{width} * kBytesPerPixel;
    const std::uint64_t needed = (std::uint64_t{height} - 1) * pitch + pitch;
    if (pixels.size() < needed) {
        return Error{ErrorKind::InvalidArgument, "compress a JPEG: " + std::to_string(pixels.size()) +
                                                     " bytes hold no " + std::to_string(width) + "x" +
                                                     std::to_string(height) + " RGBA image"};
    }
    const Instance compressor(tjInitCompress());
    if (compressor.get() == nullptr) return turbojpeg_error("tjInitCompress", nullptr);
    unsigned char* out = nullptr;  // the library allocates it
    unsigned long out_size = 0;
    const int rc =
        tjCompress2(compressor.get(), pixels.data(), static_cast<int>(width), static_cast<int>(pitch),
                    static_cast<int>(height), TJPF_RGBA, &out, &out_size, TJSAMP_420, quality, 0);
    JpegBuffer buffer(out, out_size);
    if (rc != 0) return turbojpeg_error("tjCompress2", compressor.get());
    return buffer;
}

Result<Header> read_header(std::span<const std::uint8_t> jpeg) {
    const Instance decompressor(tjInitDecompress());
    if (decompressor.get() == nullptr) return turbojpeg_error("tjInitDecompress", nullptr);
    return header_of(decompressor.get(), jpeg);
}

Result<RgbaImage> decompress_rgba(std::span<const std::uint8_t> jpeg, std::uint32_t max_side) {
    const Instance decompressor(tjInitDecompress());
    if (decompressor.get() == nullptr) return turbojpeg_error("tjInitDecompress", nullptr);
    TAVROLUNE_TRY(const Header header, header_of(decompressor.get(), jpeg));
    if (header.width > max_side || header.height > max_side)
        return Error{ErrorKind::InvalidArgument, "JPEG of " + std::to_string(header.width) + "x" +
                                                     std::to_string(header.height) + " is larger than " +
                                                     std::to_string(max_side) + " on a side"};
    const std::size_t pitch = std::size_t{header.width} * 4;
    RgbaImage image{header, ZeroedBytes(pitch * header.height)};
    // A warning fails the picture all the same; stopping there spares the rest of a picture whose
    // data ends after its header.
    if (tjDecompress2(decompressor.get(), jpeg.data(), jpeg.size(), image.pixels.data(),
                      static_cast<int>(header.width), static_cast<int>(pitch),
                      static_cast<int>(header.height), TJPF_RGBA, TJFLAG_STOPONWARNING) != 0)
        return turbojpeg_error("tjDecompress2", decompressor.get());
    return image;
}

ZeroedBytes::ZeroedBytes(std::size_t size)
    : bytes_(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1))), size_(size) {
    if (!bytes_) throw std::bad_alloc();
}

void ZeroedBytes::Free::operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }

}  // namespace tavrolune::jpeg

#include "g2d-sys/src/lib.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/platform.hpp"
#include "tavrolune-core/src/text.hpp"

namespace g2d_sys {

using tavrolune::Error;
using tavrolune::ErrorKind;

// ---- errors ----

G2DError G2DError::system(int err) { return G2DError{tavrolune::os_error("", err), true}; }

std::string G2DError::to_string() const {
    return system_ ? tavrolune::os_error_text(error_) : error_.to_string();
}

Error G2DError::to_error() const {
    if (!system_) return error_;
    return Error{error_.kind, to_string()};
}

// ---- version ----

std::string format_g2d_version(const G2DVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) + ":" +
           std::to_string(v.build);
}

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// A signed decimal with one optional sign; anything else, or a value beyond 64 bits, gives 0.
std::int64_t version_number(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return 0;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return 0;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    if (magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

// The n-th piece of text split at every `separator`, empty when there are fewer pieces.
std::string_view piece(std::string_view text, char separator, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) return {};
        text.remove_prefix(at + 1);
    }
    return text.substr(0, text.find(separator));
}

}  // namespace

G2DResult<G2DVersion> parse_g2d_version(std::string_view stored_text) {
    // The stored text opens with two bytes, then nine more, before the numbers.
    constexpr std::size_t kSkipped = 2;
    constexpr std::size_t kDropped = 9;
    if (stored_text.size() < kSkipped)
        return G2DError::failure(
            ErrorKind::InvalidArgument,
            "G2D version text " + tavrolune::quote_text(stored_text) + " is shorter than its prefix");
    const std::string text = tavrolune::utf8_lossy(stored_text.substr(kSkipped));
    if (text.size() < kDropped)
        return G2DError::failure(
            ErrorKind::InvalidArgument,
            "G2D version text " + tavrolune::quote_text(stored_text) + " is shorter than its prefix");
    if (text.size() > kDropped && is_continuation(static_cast<unsigned char>(text[kDropped])))
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "G2D version text " + tavrolune::quote_text(stored_text) +
                                     ": its prefix ends inside a UTF-8 character");
    const std::string_view rest = std::string_view(text).substr(kDropped);
    const std::string_view numbers = piece(rest, ':', 0);
    return G2DVersion{version_number(piece(numbers, '.', 0)), version_number(piece(numbers, '.', 1)),
                      version_number(piece(numbers, '.', 2)), version_number(piece(rest, ':', 1))};
}

SurfaceLayout surface_layout(const G2DVersion& version) noexcept {
    constexpr G2DVersion kFirstWide{6, 4, 11, 1049711};
    return version >= kFirstWide ? SurfaceLayout::Wide : SurfaceLayout::Legacy;
}

// ---- library and handle ----

tavrolune::Result<G2DLibrary, tavrolune::LibraryError> G2DLibrary::load(const std::string& name) {
    auto opened = tavrolune::SharedLibrary::open(name);
    if (!opened) return std::move(opened).error();
    G2DLibrary table{std::move(opened).value()};
    for_each_entry(table, [&](const char* entry, auto& slot) {
        slot = std::remove_reference_t<decltype(slot)>::resolve(table.library, entry);
    });
    return table;
}

namespace {

G2DResult<G2DVersion> read_version(const G2DLibrary& library) {
    auto symbol = library.library.lookup("_G2D_VERSION");
    if (!symbol)
        return G2DError::failure(ErrorKind::Vendor, "read G2D version: " + symbol.error().to_string());
    // The symbol holds the address of the text.
    const char* text = *static_cast<const char* const*>(*symbol);
    if (text == nullptr)
        return G2DError::failure(ErrorKind::Vendor, "read G2D version: _G2D_VERSION holds no text");
    return parse_g2d_version(text);
}

}  // namespace

G2DResult<G2D> G2D::open(std::string image_target, const std::string& library_name) {
    auto loaded = G2DLibrary::load(library_name);
    if (!loaded) return G2DError(std::move(loaded).error());
    auto library = std::make_shared<const G2DLibrary>(std::move(loaded).value());
    void* handle = nullptr;
    if (library->g2d_open(&handle) != 0)
        return G2DError::system(errno);  // the library is unloaded as `library` goes
    auto version = read_version(*library);
    if (!version) {
        (void)library->g2d_close(handle);
        return std::move(version).error();
    }
    return G2D{std::move(library), handle, *version, std::move(image_target)};
}

G2D::G2D(G2D&& other) noexcept
    : library_(std::move(other.library_)),
      handle_(std::exchange(other.handle_, nullptr)),
      version_(other.version_),
      image_target_(std::move(other.image_target_)) {}

G2D& G2D::operator=(G2D&& other) noexcept {
    if (this != &other) {
        close();
        library_ = std::move(other.library_);
        handle_ = std::exchange(other.handle_, nullptr);
        version_ = other.version_;
        image_target_ = std::move(other.image_target_);
    }
    return *this;
}

void G2D::close() noexcept {
    if (!library_) return;
    (void)library_->g2d_close(handle_);
    tavrolune::log::debug(image_target_, "G2D closed");
    handle_ = nullptr;
    library_.reset();  // unloads the library and drops the lookup failures
}

G2DResult<void> G2D::blit_records(void* source, void* destination) const {
    TAVROLUNE_ASSERT(library_ != nullptr, "blit on a closed G2D");
    if (library_->g2d_blit(handle_, source, destination) != 0)
        return G2DError::failure(ErrorKind::Vendor, "g2d_blit failed");
    return {};
}

G2DResult<void> G2D::finish() const {
    TAVROLUNE_ASSERT(library_ != nullptr, "finish on a closed G2D");
    if (library_->g2d_finish(handle_) != 0) return G2DError::failure(ErrorKind::Vendor, "g2d_finish failed");
    return {};
}

G2DResult<G2D> open_g2d(std::string image_target) { return G2D::open(std::move(image_target)); }

void close_g2d(G2D& g2d) noexcept { g2d.close(); }

// ---- buffers ----

G2DBuffer::G2DBuffer(G2DBuffer&& other) noexcept
    : library_(std::move(other.library_)),
      record_(std::exchange(other.record_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      log_target_(std::move(other.log_target_)) {}

G2DBuffer& G2DBuffer::operator=(G2DBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        library_ = std::move(other.library_);
        record_ = std::exchange(other.record_, nullptr);
        size_ = std::exchange(other.size_, 0);
        log_target_ = std::move(other.log_target_);
    }
    return *this;
}

void G2DBuffer::reset() noexcept {
    if (record_ == nullptr) return;
    (void)library_->g2d_free(record_);
    tavrolune::log::debug(log_target_, "G2D Buffer freed");
    record_ = nullptr;
    size_ = 0;
    library_.reset();
}

G2DResult<G2DBuffer> alloc_g2d_buffer(const G2D& g2d, std::uint32_t width, std::uint32_t height) {
    // In 64 bits: 4 bytes a pixel overflow 32 bits from 32768 × 32768 on.
    const std::uint64_t size = std::uint64_t{width} * height * 4;
    const std::string what =
        "g2d_alloc of " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
    if (size == 0) return G2DError::failure(ErrorKind::InvalidArgument, what + ": 0 bytes");
    if (size > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return G2DError::failure(
            ErrorKind::InvalidArgument,
            what + ": " + std::to_string(size) + " bytes do not fit the library's 32-bit size");
    g2d_buf* record = g2d.library().g2d_alloc(static_cast<int>(size), 0);
    if (record == nullptr) return G2DError::failure(ErrorKind::Vendor, "g2d_alloc failed");
    tavrolune::log::debug(g2d.image_target(), "G2D Buffer alloc'd");
    return G2DBuffer{g2d.shared_library(), record, size, g2d.image_target()};
}

G2DResult<tavrolune::UniqueFd> export_g2d_buffer_fd(const G2DBuffer& buffer) {
    TAVROLUNE_ASSERT(buffer.record_ != nullptr, "export of a freed G2D buffer");
    const int fd = buffer.library_->g2d_buf_export_fd(buffer.record_);
    if (fd < 0) return G2DError::failure(ErrorKind::Vendor, "g2d_buf_export_fd failed");
    return tavrolune::UniqueFd{fd};
}

void free_g2d_buffer(G2DBuffer& buffer) noexcept { buffer.reset(); }

void drop_g2d_buffers(std::vector<G2DBuffer>& buffers) noexcept {
    for (G2DBuffer& buffer : buffers) buffer.reset();
    buffers.clear();
}

// ---- surfaces ----

std::optional<G2DFormat> g2d_format(std::uint32_t code) noexcept {
    using tavrolune::platform::fourcc;
    if (code == fourcc("RGBA")) return G2DFormat::Rgba8888;
    if (code == fourcc("RGBX")) return G2DFormat::Rgbx8888;
    if (code == fourcc("RGB3")) return G2DFormat::Rgb888;
    if (code == fourcc("NV12")) return G2DFormat::Nv12;
    if (code == fourcc("YUYV")) return G2DFormat::Yuyv;
    return std::nullopt;
}

namespace {

std::string_view format_name(G2DFormat format) {
    switch (format) {
        case G2DFormat::Rgba8888:
            return "RGBA";
        case G2DFormat::Rgbx8888:
            return "RGBX";
        case G2DFormat::Rgb888:
            return "RGB3";
        case G2DFormat::Nv12:
            return "NV12";
        case G2DFormat::Yuyv:
            return "YUYV";
    }
    return "?";
}

std::string image_name(G2DFormat format, std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height) + " " + std::string(format_name(format)) +
           " image";
}

std::string hex(std::uint64_t value) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}

// The address of the buffer behind `duplicate`, a descriptor this binding owns.
G2DResult<std::uint64_t> address_of(const tavrolune::UniqueFd& duplicate, int fd) {
    auto address = tavrolune::platform::dma_buf_phys(duplicate.get());
    if (!address) return G2DError(std::move(address).error());
    // A surface without an address must never reach the blitter.
    if (*address == 0)
        return G2DError::failure(ErrorKind::Io,
                                 "DMA_BUF_IOCTL_PHYS fd " + std::to_string(fd) + ": no address");
    return *address;
}

G2DResult<tavrolune::UniqueFd> duplicate(int fd) {
    tavrolune::UniqueFd copy{::fcntl(fd, F_DUPFD_CLOEXEC, 3)};
    if (!copy) return G2DError::system(errno);
    return copy;
}

// The format, size check and address of an image, each surface layout's common ground.
struct Placed {
    G2DFormat format;
    std::uint64_t address;
};

G2DResult<Placed> place(const DmaImage& image) {
    const auto format = g2d_format(image.fourcc);
    if (!format)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "no G2D format for fourcc " +
                                     tavrolune::quote_text(tavrolune::platform::fourcc_text(image.fourcc)));
    auto needed = image_bytes(*format, image.width, image.height);
    if (!needed) return std::move(needed).error();
    auto copy = duplicate(image.fd);
    if (!copy) return std::move(copy).error();
    auto size = tavrolune::platform::dma_buffer_size(copy->get());
    if (!size) return G2DError(std::move(size).error());
    if (*size < *needed)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "fd " + std::to_string(image.fd) + " holds " + std::to_string(*size) +
                                     " bytes, a " + image_name(*format, image.width, image.height) +
                                     " needs " + std::to_string(*needed));
    auto address = address_of(*copy, image.fd);
    if (!address) return std::move(address).error();
    return Placed{*format, *address};
}

template <typename Surface>
void fill(Surface& s, G2DFormat format, std::uint32_t width, std::uint32_t height) {
    s.format = static_cast<std::int32_t>(format);
    s.left = 0;
    s.top = 0;
    s.right = s.stride = s.width = static_cast<std::int32_t>(width);
    s.bottom = s.height = static_cast<std::int32_t>(height);
    s.blendfunc = s.global_alpha = s.clrcolor = s.rot = 0;
}

}  // namespace

G2DResult<std::uint64_t> image_bytes(G2DFormat format, std::uint32_t width, std::uint32_t height) {
    constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "G2D surface of " + image_name(format, width, height) +
                                     ": width and height must be 1 to " + std::to_string(kMaxSide));
    const std::uint64_t pixels = std::uint64_t{width} * height;
    switch (format) {
        case G2DFormat::Rgba8888:
        case G2DFormat::Rgbx8888:
            return pixels * 4;
        case G2DFormat::Rgb888:
            return pixels * 3;
        case G2DFormat::Yuyv:
        case G2DFormat::Nv12:
            // Two pixels share each chroma sample, so a row holds whole pairs.
            if (width % 2 != 0)
                return G2DError::failure(
                    ErrorKind::InvalidArgument,
                    "G2D surface of " + image_name(format, width, height) + ": the width is odd");
            // NV12: a UV row (width bytes) for every two rows, the last one also for an odd row.
            return format == G2DFormat::Yuyv ? pixels * 2
                                             : pixels + std::uint64_t{width} * ((height + 1) / 2);
    }
    return G2DError::failure(ErrorKind::InvalidArgument, "unknown G2D format");
}

G2DResult<std::uint64_t> buffer_physical_address(int fd) {
    auto copy = duplicate(fd);
    if (!copy) return std::move(copy).error();
    return address_of(*copy, fd);
}

G2DResult<G2DSurface> surface_at(G2DFormat format, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t address) {
    auto needed = image_bytes(format, width, height);
    if (!needed) return std::move(needed).error();
    G2DSurface s;
    fill(s, format, width, height);
    s.planes[0] = address;
    if (format == G2DFormat::Nv12) s.planes[1] = address + std::uint64_t{width} * height;
    return s;
}

G2DResult<G2DSurfaceLegacy> legacy_surface_at(G2DFormat format, std::uint32_t width, std::uint32_t height,
                                              std::uint64_t address) {
    auto needed = image_bytes(format, width, height);
    if (!needed) return std::move(needed).error();
    // Cutting an address to its low 32 bits would send the blitter to someone else's memory.
    constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
    if (address >= k4GiB || *needed > k4GiB - address)
        return G2DError::failure(ErrorKind::InvalidArgument,
                                 "a " + image_name(format, width, height) + " at " + hex(address) +
                                     " does not lie below 4 GiB, as a 32-bit surface needs");
    G2DSurfaceLegacy s;
    fill(s, format, width, height);
    s.planes[0] = static_cast<std::int32_t>(static_cast<std::uint32_t>(address));
    if (format == G2DFormat::Nv12)
        s.planes[1] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(address + std::uint64_t{width} * height));
    return s;
}

G2DResult<G2DSurface> surface_from_image(const DmaImage& image) {
    auto placed = place(image);
    if (!placed) return std::move(placed).error();
    return surface_at(placed->format, image.width, image.height, placed->address);
}

G2DResult<G2DSurfaceLegacy> legacy_surface_from_image(const DmaImage& image) {
    auto placed = place(image);
    if (!placed) return std::move(placed).error();
    return legacy_surface_at(placed->format, image.width, image.height, placed->address);
}

namespace {

template <typename Build>
G2DResult<void> blit_and_finish_with(const G2D& g2d, const DmaImage& source, const DmaImage& destination,
                                     Build build) {
    auto src = build(source);
    if (!src) return std::move(src).error();
    auto dst = build(destination);
    if (!dst) return std::move(dst).error();
    auto blitted = g2d.blit(*src, *dst);
    if (!blitted) return blitted;
    return g2d.finish();
}

}  // namespace

G2DResult<void> g2d_blit_and_finish(const G2D& g2d, const DmaImage& source, const DmaImage& destination) {
    if (g2d.surface_layout() == SurfaceLayout::Wide)
        return blit_and_finish_with(g2d, source, destination, surface_from_image);
    return blit_and_finish_with(g2d, source, destination, legacy_surface_from_image);
}

}  // namespace g2d_sys

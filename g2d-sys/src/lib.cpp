#include "g2d-sys/src/lib.hpp"

#include <cerrno>
#include <limits>
#include <type_traits>
#include <utility>

#include "tavrolune-core/src/log.hpp"

namespace g2d_sys {

using tavrolune::ErrorKind;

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

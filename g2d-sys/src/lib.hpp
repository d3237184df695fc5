#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "g2d-sys/src/error.hpp"
#include "g2d-sys/src/ffi.hpp"
#include "g2d-sys/src/surface.hpp"
#include "g2d-sys/src/version.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/shared_library.hpp"
#include "tavrolune-platform/src/platform.hpp"

// The G2D blitter, loaded at run time: its entry table, the open handle with the library's
// version, blitter-allocated buffers and the blit. Its errors (error.hpp), version (version.hpp)
// and surface records (surface.hpp) come with it. A G2D and its buffers are used by one thread at
// a time; each user opens its own.
namespace g2d_sys {

inline constexpr const char* kLibraryName = "libg2d.so.2";

// The entry points, in the library's order, each resolved once at load time or holding the
// failure of its lookup. Calling an entry that did not resolve stops the program with
// "Expected function, got error.: " and the lookup failure.
struct G2DLibrary {
    explicit G2DLibrary(tavrolune::SharedLibrary loaded) : library(std::move(loaded)) {}

    tavrolune::SharedLibrary library;
    tavrolune::BoundFunction<decltype(::g2d_open)> g2d_open;
    tavrolune::BoundFunction<decltype(::g2d_close)> g2d_close;
    tavrolune::BoundFunction<decltype(::g2d_make_current)> g2d_make_current;
    tavrolune::BoundFunction<decltype(::g2d_clear)> g2d_clear;
    tavrolune::BoundFunction<decltype(::g2d_blit)> g2d_blit;
    tavrolune::BoundFunction<decltype(::g2d_copy)> g2d_copy;
    tavrolune::BoundFunction<decltype(::g2d_multi_blit)> g2d_multi_blit;
    tavrolune::BoundFunction<decltype(::g2d_query_hardware)> g2d_query_hardware;
    tavrolune::BoundFunction<decltype(::g2d_query_feature)> g2d_query_feature;
    tavrolune::BoundFunction<decltype(::g2d_query_cap)> g2d_query_cap;
    tavrolune::BoundFunction<decltype(::g2d_enable)> g2d_enable;
    tavrolune::BoundFunction<decltype(::g2d_disable)> g2d_disable;
    tavrolune::BoundFunction<decltype(::g2d_cache_op)> g2d_cache_op;
    tavrolune::BoundFunction<decltype(::g2d_alloc)> g2d_alloc;
    tavrolune::BoundFunction<decltype(::g2d_buf_from_fd)> g2d_buf_from_fd;
    tavrolune::BoundFunction<decltype(::g2d_buf_export_fd)> g2d_buf_export_fd;
    tavrolune::BoundFunction<decltype(::g2d_buf_from_virt_addr)> g2d_buf_from_virt_addr;
    tavrolune::BoundFunction<decltype(::g2d_free)> g2d_free;
    tavrolune::BoundFunction<decltype(::g2d_flush)> g2d_flush;
    tavrolune::BoundFunction<decltype(::g2d_finish)> g2d_finish;

    // Loads the library by name (a bare name goes through the loader's search, RTLD_LAZY) and
    // resolves every entry; a missing entry does not fail the load.
    static tavrolune::Result<G2DLibrary, tavrolune::LibraryError> load(const std::string& name);

    // Calls f(name, entry) for each entry of `table` (a G2DLibrary, const or not) in the
    // library's order.
    template <typename Table, typename F>
    static void for_each_entry(Table& table, F&& f) {
        f("g2d_open", table.g2d_open);
        f("g2d_close", table.g2d_close);
        f("g2d_make_current", table.g2d_make_current);
        f("g2d_clear", table.g2d_clear);
        f("g2d_blit", table.g2d_blit);
        f("g2d_copy", table.g2d_copy);
        f("g2d_multi_blit", table.g2d_multi_blit);
        f("g2d_query_hardware", table.g2d_query_hardware);
        f("g2d_query_feature", table.g2d_query_feature);
        f("g2d_query_cap", table.g2d_query_cap);
        f("g2d_enable", table.g2d_enable);
        f("g2d_disable", table.g2d_disable);
        f("g2d_cache_op", table.g2d_cache_op);
        f("g2d_alloc", table.g2d_alloc);
        f("g2d_buf_from_fd", table.g2d_buf_from_fd);
        f("g2d_buf_export_fd", table.g2d_buf_export_fd);
        f("g2d_buf_from_virt_addr", table.g2d_buf_from_virt_addr);
        f("g2d_free", table.g2d_free);
        f("g2d_flush", table.g2d_flush);
        f("g2d_finish", table.g2d_finish);
    }
};

// The open blitter: the loaded library, the handle g2d_open gave and the library's version.
// Destroying it closes the handle, logs "G2D closed" at debug level under the owner's image
// target, then unloads the library (buffers still alive keep it loaded until they are freed).
// Move-only; not thread-safe.
class G2D {
public:
    // Loads `library_name`, resolves its entries, opens a handle and reads the version. The error
    // holds the loader's failure, the errno of a failing g2d_open, or an unreadable version
    // (after the handle was closed again). Nothing stays loaded on failure. `image_target` is
    // the log target of the owning program's image module.
    static G2DResult<G2D> open(std::string image_target, const std::string& library_name = kLibraryName);

    G2D(G2D&& other) noexcept;
    G2D& operator=(G2D&& other) noexcept;
    G2D(const G2D&) = delete;
    G2D& operator=(const G2D&) = delete;
    ~G2D() { close(); }

    const G2DVersion& version() const noexcept { return version_; }
    SurfaceLayout surface_layout() const noexcept { return g2d_sys::surface_layout(version_); }
    void* handle() const noexcept { return handle_; }
    const G2DLibrary& library() const noexcept { return *library_; }
    const std::shared_ptr<const G2DLibrary>& shared_library() const noexcept { return library_; }
    const std::string& image_target() const noexcept { return image_target_; }

    // g2d_blit on two records of the layout the version asks for (G2DSurface or
    // G2DSurfaceLegacy). "g2d_blit failed" (Vendor) on a non-zero status.
    template <typename Plane>
    G2DResult<void> blit(const G2DSurfaceRecord<Plane>& source,
                         const G2DSurfaceRecord<Plane>& destination) const {
        // The library reads the records and never writes them.
        return blit_records(const_cast<G2DSurfaceRecord<Plane>*>(&source),
                            const_cast<G2DSurfaceRecord<Plane>*>(&destination));
    }
    // g2d_finish: the blits are complete when it returns. "g2d_finish failed" (Vendor).
    G2DResult<void> finish() const;

    // Closes the handle and unloads the library now; the G2D is empty afterwards.
    void close() noexcept;

private:
    G2DResult<void> blit_records(void* source, void* destination) const;

    G2D(std::shared_ptr<const G2DLibrary> library, void* handle, G2DVersion version, std::string image_target)
        : library_(std::move(library)),
          handle_(handle),
          version_(version),
          image_target_(std::move(image_target)) {}

    std::shared_ptr<const G2DLibrary> library_;
    void* handle_ = nullptr;
    G2DVersion version_;
    std::string image_target_;
};

// Opens the blitter library "libg2d.so.2" (see G2D::open).
G2DResult<G2D> open_g2d(std::string image_target);

// Closes a G2D now (as its destruction does).
void close_g2d(G2D& g2d) noexcept;

// One buffer allocated by the blitter library, freed when destroyed ("G2D Buffer freed" at debug
// level). Its memory is reached only through an exported descriptor. Move-only; it keeps the
// library loaded, but belongs freed before its G2D is closed.
class G2DBuffer {
public:
    G2DBuffer(G2DBuffer&& other) noexcept;
    G2DBuffer& operator=(G2DBuffer&& other) noexcept;
    G2DBuffer(const G2DBuffer&) = delete;
    G2DBuffer& operator=(const G2DBuffer&) = delete;
    ~G2DBuffer() { reset(); }

    g2d_buf* record() const noexcept { return record_; }
    std::uint64_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return record_ != nullptr; }
    // Frees the buffer in the library now (g2d_free, its status not looked at).
    void reset() noexcept;

private:
    friend G2DResult<G2DBuffer> alloc_g2d_buffer(const G2D& g2d, std::uint32_t width, std::uint32_t height);
    friend G2DResult<tavrolune::UniqueFd> export_g2d_buffer_fd(const G2DBuffer& buffer);
    G2DBuffer(std::shared_ptr<const G2DLibrary> library, g2d_buf* record, std::uint64_t size,
              std::string log_target)
        : library_(std::move(library)), record_(record), size_(size), log_target_(std::move(log_target)) {}

    std::shared_ptr<const G2DLibrary> library_;
    g2d_buf* record_ = nullptr;
    std::uint64_t size_ = 0;
    std::string log_target_;
};

// A buffer of width × height × 4 bytes, uncached. InvalidArgument when that size is 0 or does not
// fit the library's 32-bit size; "g2d_alloc failed" (Vendor) when the library returns nothing.
// Logs "G2D Buffer alloc'd" at debug level.
G2DResult<G2DBuffer> alloc_g2d_buffer(const G2D& g2d, std::uint32_t width, std::uint32_t height);

// A new descriptor of the buffer's memory, owned by the caller. "g2d_buf_export_fd failed"
// (Vendor) when the library returns no descriptor.
G2DResult<tavrolune::UniqueFd> export_g2d_buffer_fd(const G2DBuffer& buffer);

// Frees a buffer now (as its destruction does).
void free_g2d_buffer(G2DBuffer& buffer) noexcept;

// Frees a list of buffers one by one, in list order, and empties it.
void drop_g2d_buffers(std::vector<G2DBuffer>& buffers) noexcept;

// Converts and scales the whole source image into the whole destination image: both surfaces in
// the layout the version chooses (source first), g2d_blit, then g2d_finish. The destination
// holds the result when this returns. No cache synchronisation is done.
G2DResult<void> g2d_blit_and_finish(const G2D& g2d, const DmaImage& source, const DmaImage& destination);

}  // namespace g2d_sys
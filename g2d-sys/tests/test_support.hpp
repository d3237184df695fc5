#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "g2d-sys/src/lib.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace g2d_sys_test {

// The image target the tests open G2D under.
inline constexpr const char* kImageTarget = "tavrolune_test::image";

// Sets an environment variable for the life of the object, then restores what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A stand-in DMA buffer holding one image, mapped for the test to fill and read.
struct TestImage {
    tavrolune::UniqueFd fd;
    tavrolune::Mapping map;
    g2d_sys::DmaImage image;
};

// A buffer of `bytes`, or of the image's size when 0.
inline TestImage make_image(std::uint32_t code, std::uint32_t width, std::uint32_t height,
                            std::uint64_t bytes = 0) {
    if (bytes == 0) bytes = g2d_sys::image_bytes(*g2d_sys::g2d_format(code), width, height).value();
    auto fd = tavrolune::platform::alloc_dma_buffer(bytes);
    auto map = tavrolune::Mapping::map(fd->get(), bytes, tavrolune::Mapping::Access::ReadWrite);
    const int raw = fd->get();
    return TestImage{std::move(fd).value(), std::move(map).value(),
                     g2d_sys::DmaImage{raw, width, height, code}};
}

inline TestImage make_image(const char (&fourcc)[5], std::uint32_t width, std::uint32_t height,
                            std::uint64_t bytes = 0) {
    return make_image(tavrolune::platform::fourcc(fourcc), width, height, bytes);
}

// How many descriptors this process has open.
int open_descriptors();

}  // namespace g2d_sys_test

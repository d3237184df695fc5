#include "tavrolune-model/src/image.hpp"

#include <sys/mman.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace tavrolune_model::image {

namespace {

using tflite_model::model_error_from_io;
using tflite_model::model_error_from_text;
using tflite_model::model_error_from_tflite;
using tflite_model::ModelError;
using tflite_model::ModelErrorKind;
using tflite_model::ModelResult;

// A descriptor refused before it reaches the blitter: an I/O error of kind InvalidInput.
ModelError refused(const std::string& why) {
    return model_error_from_io(tavrolune::Error{tavrolune::ErrorKind::InvalidArgument, why});
}

// Bytes of one row of the input buffer.
std::uint64_t row_bytes(std::uint32_t fourcc, std::uint32_t width) {
    if (fourcc == tavrolune::platform::fourcc("RGB3")) return 3ull * width;
    if (fourcc == tavrolune::platform::fourcc("RGBA") || fourcc == tavrolune::platform::fourcc("RGBX"))
        return 4ull * width;
    if (fourcc == tavrolune::platform::fourcc("YUYV")) return 2ull * width;
    if (fourcc == tavrolune::platform::fourcc("NV12")) return width + width / 2;
    return 0;
}

// A shared read-write mapping of the input buffer, removed through unmap_image.
class InputMapping {
public:
    InputMapping(void* address, std::size_t length) : address_(address), length_(length) {}
    InputMapping(const InputMapping&) = delete;
    InputMapping& operator=(const InputMapping&) = delete;
    ~InputMapping() { unmap_image(address_, length_); }
    const std::uint8_t* bytes() const noexcept { return static_cast<const std::uint8_t*>(address_); }
    std::size_t length() const noexcept { return length_; }

private:
    void* address_;
    std::size_t length_;
};

// The descriptor taken from the publisher must be a buffer that holds the whole frame; anything
// else (a socket, a file, a short buffer) is refused before it reaches the blitter.
ModelResult<void> check_frame(int fd, const tavrolune_msgs::DmaBuffer& frame) {
    const std::uint32_t bpp = tavrolune::platform::bytes_per_pixel(frame.fourcc);
    if (bpp == 0)
        return refused("frame format " + tavrolune::platform::fourcc_text(frame.fourcc) +
                       " is not supported");
    if (auto checked = tavrolune::platform::check_frame_buffer(fd, frame.width, frame.height, bpp); !checked)
        return refused(checked.error().to_string());
    const std::uint64_t needed = tavrolune::platform::frame_bytes(frame.fourcc, frame.width, frame.height);
    auto size = tavrolune::platform::dma_buffer_size(fd);
    if (!size) return model_error_from_io(std::move(size).error());
    if (*size < needed)
        return refused("buffer of " + std::to_string(*size) + " bytes is smaller than the frame's " +
                       std::to_string(needed));
    return {};
}

// Element p × C + c of the tensor takes byte p × 4 + c of the buffer.
template <typename T, typename Convert>
void copy_pixels(std::span<T> tensor, const std::uint8_t* pixels, std::size_t count, std::size_t channels,
                 Convert convert) {
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint8_t* px = pixels + p * 4;
        T* out = tensor.data() + p * channels;
        for (std::size_t c = 0; c < channels; ++c) out[c] = convert(px[c]);
    }
}

// The same for three byte-sized channels, four pixels (16 bytes in, 12 out) a step in 32-bit
// words; `flip` is XORed into every byte (0x80 turns a byte into byte − 128 as a signed value).
void pack_rgb(std::uint8_t* out, const std::uint8_t* pixels, std::size_t count, std::uint8_t flip) {
    static_assert(std::endian::native == std::endian::little, "pixel words are read little endian");
    const std::uint32_t flip4 = flip * 0x01010101u;
    std::size_t p = 0;
    for (; p + 4 <= count; p += 4, pixels += 16, out += 12) {
        std::uint32_t px[4];
        std::memcpy(px, pixels, sizeof px);
        // Three word stores: one 12-byte copy from a stack array would stall on store forwarding.
        const std::uint32_t w0 = ((px[0] & 0x00ffffffu) | (px[1] << 24)) ^ flip4;
        const std::uint32_t w1 = (((px[1] >> 8) & 0x0000ffffu) | (px[2] << 16)) ^ flip4;
        const std::uint32_t w2 = (((px[2] >> 16) & 0x000000ffu) | (px[3] << 8)) ^ flip4;
        std::memcpy(out, &w0, 4);
        std::memcpy(out + 4, &w1, 4);
        std::memcpy(out + 8, &w2, 4);
    }
    for (; p < count; ++p, pixels += 4, out += 3)
        for (std::size_t c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(pixels[c] ^ flip);
}

// Bytes to floats for three channels: each pixel's four bytes become four floats stored over the
// pixel's slot and the next one's first, which the next pixel then overwrites; the last pixel is
// written channel by channel so that nothing lands past the tensor.
void widen_rgb(float* out, const std::uint8_t* pixels, std::size_t count) {
    using Floats = float __attribute__((vector_size(16)));
    using Ints = std::int32_t __attribute__((vector_size(16)));
    std::size_t p = 0;
    for (; p + 1 < count; ++p, pixels += 4, out += 3) {
        const Ints ints = {pixels[0], pixels[1], pixels[2], 0};
        const Floats floats = __builtin_convertvector(ints, Floats);
        std::memcpy(out, &floats, sizeof floats);
    }
    for (; p < count; ++p, pixels += 4, out += 3)
        for (std::size_t c = 0; c < 3; ++c) out[c] = static_cast<float>(pixels[c]);
}

ModelResult<void> load_input(tflite_model::TfliteModel& model, const InputMapping& mapping) {
    const tavrolune::log::Span span(tflite_model::kLogTarget, "load_input");
    if (model.inputs.empty()) return tflite_model::tensor_index_error("input", 0, 0);
    const tflitec_sys::TensorHandle input = model.inputs[0];
    auto shape = tflitec_sys::tensor_shape(input);
    if (!shape) return model_error_from_tflite(std::move(shape).error());
    const std::optional<std::uint64_t> elements = tflitec_sys::element_count(*shape);
    if (!elements)
        return model_error_from_tflite(tflitec_sys::TfLiteError{"Tensor too small to map as u8", 0});
    auto again = tflitec_sys::tensor_shape(input);
    if (!again) return model_error_from_tflite(std::move(again).error());
    const std::uint64_t channels = again->empty() ? 3 : again->back();
    if (channels == 0) return model_error_from_text("Input tensor with 0 channels cannot take a frame");
    const std::uint64_t pixels = *elements / channels;
    // Every pixel read must lie inside the mapped buffer.
    if (pixels > 0 && (pixels - 1) * 4 + channels > mapping.length())
        return model_error_from_text("Input tensor of " + std::to_string(*elements) +
                                     " elements needs more than the " + std::to_string(mapping.length()) +
                                     " bytes of the input buffer");
    const auto count = static_cast<std::size_t>(pixels);
    const auto c = static_cast<std::size_t>(channels);
    switch (input.api->TfLiteTensorType(input.tensor)) {
        case kTfLiteFloat32: {
            auto view = tflitec_sys::tensor_data_f32(input);
            if (!view) return model_error_from_tflite(std::move(view).error());
            if (c == 3)
                widen_rgb(view->data(), mapping.bytes(), count);
            else
                copy_pixels(*view, mapping.bytes(), count, c,
                            [](std::uint8_t b) { return static_cast<float>(b); });
            return {};
        }
        case kTfLiteInt8: {
            auto view = tflitec_sys::tensor_data_i8(input);
            if (!view) return model_error_from_tflite(std::move(view).error());
            // byte − 128 is the byte with its top bit flipped, seen as signed
            if (c == 3)
                pack_rgb(reinterpret_cast<std::uint8_t*>(view->data()), mapping.bytes(), count, 0x80);
            else
                copy_pixels(*view, mapping.bytes(), count, c, [](std::uint8_t b) {
                    return static_cast<std::int8_t>(static_cast<int>(b) - 128);
                });
            return {};
        }
        case kTfLiteUInt8: {
            auto view = tflitec_sys::tensor_data_u8(input);
            if (!view) return model_error_from_tflite(std::move(view).error());
            if (c == 4)
                std::memcpy(view->data(), mapping.bytes(), count * 4);
            else if (c == 3)
                pack_rgb(view->data(), mapping.bytes(), count, 0);
            else
                copy_pixels(*view, mapping.bytes(), count, c, [](std::uint8_t b) { return b; });
            return {};
        }
        default:
            return model_error_from_text(
                "Input tensor of element type code " +
                std::to_string(tflite_model::tensor_type_code(input.api->TfLiteTensorType(input.tensor))) +
                " cannot take a frame");
    }
}

}  // namespace

void unmap_image(void* address, std::size_t length) noexcept {
    if (::munmap(address, length) != 0) tavrolune::log::warn(kLogTarget, "unmap failed!");
}

ModelResult<void> load_frame_dmabuf(tflite_model::TfliteModel& model, const tavrolune_msgs::DmaBuffer& frame,
                                    const g2d_sys::G2D& g2d) {
    const tavrolune::log::Span span(tflite_model::kLogTarget, "load_frame_dmabuf");
    auto duplicate = tavrolune::platform::duplicate_fd_from(static_cast<pid_t>(frame.pid), frame.fd);
    if (!duplicate) return model_error_from_io(std::move(duplicate).error());
    if (auto checked = check_frame(duplicate->get(), frame); !checked) return std::move(checked).error();

    const g2d_sys::DmaImage camera{duplicate->get(), frame.width, frame.height, frame.fourcc};
    const g2d_sys::DmaImage input = model.input_image.borrow();
    if (auto blit = g2d_sys::g2d_blit_and_finish(g2d, camera, input); !blit) {
        // The blitter's failures reach the model's callers as the system error behind them, or as
        // invalid input.
        tavrolune::Error cause = blit.error().error();
        if (cause.os_error == 0) cause.kind = tavrolune::ErrorKind::InvalidArgument;
        return ModelError{ModelErrorKind::Other, std::move(cause)};
    }

    const std::uint64_t length = row_bytes(input.fourcc, input.width) * input.height;
    if (length == 0)
        return model_error_from_text("Input buffer format " + tavrolune::platform::fourcc_text(input.fourcc) +
                                     " cannot be mapped");
    void* address =
        ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, input.fd, 0);
    if (address == MAP_FAILED) {
        return model_error_from_io(tavrolune::last_os_error("map the input buffer fd ", input.fd));
    }
    const InputMapping mapping(address, static_cast<std::size_t>(length));
    // No cache synchronisation between the blit's finish and this read, as the blitter leaves it.
    return load_input(model, mapping);
}

}  // namespace tavrolune_model::image

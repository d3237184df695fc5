#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-platform/src/platform.hpp"

// The library's opaque handles (declared in ffi.hpp, which only this library includes).
struct mxl_camera;
struct mxl_camera_buffer;
struct mxl_frame;
struct mxl_encoder;
struct mxl_decoder;

// Owned values over the video library: the camera, its capture buffers, frames, the H.264 encoder
// and decoder. Every value has exactly one owner and releases its library object when dropped.
// Failures the library reports through errno become operating-system errors with no text of
// ours (their text is the system's message). No value is shared between threads; each thread
// makes its own from the descriptors it receives.
namespace moxtrellian_sys {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;
using tavrolune::UniqueFd;

// Which way the camera picture is flipped.
enum class Mirror : std::uint8_t { None, Horizontal, Vertical, Both };
// The option text: "none", "horizontal", "vertical", "both".
std::string_view mirror_text(Mirror mirror) noexcept;

// The encoder's bitrate setting, handed to the library as this small number.
enum class H264Bitrate : std::uint8_t { Auto = 0, Mbps5 = 1, Mbps25 = 2, Mbps50 = 3, Mbps100 = 4 };

inline constexpr std::uint32_t kCaptureFourcc = tavrolune::platform::fourcc("YUYV");
inline constexpr std::uint32_t kH264Fourcc = tavrolune::platform::fourcc("H264");
inline constexpr std::uint32_t kCaptureBufferCount = 4;

using tavrolune::DmaImage;
using tavrolune::OwnedDmaImage;

// A rectangle of a picture in pixels.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Rect&) const = default;
};

// The capture time as the library reports it: whole seconds, and the low 32 bits of the
// nanoseconds, not normalised (the caller carries nanoseconds of 10^9 or more into the seconds).
struct CaptureTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// The text of a fourcc: its four bytes when they are valid UTF-8, else their escaped ASCII form.
using tavrolune::fourcc_text;

// The error of a library call that returned a null object without saying why:
// "invalid null string provided" (kind Vendor).
Error null_string_error();

class Camera;
class Encoder;
class Decoder;
namespace detail {
struct CameraState;
}

// One dequeued capture buffer. Dropping it gives the buffer back to the driver (exactly once);
// it must be dropped before the Camera it came from. Its descriptor belongs to the library.
class CameraBuffer {
public:
    CameraBuffer(CameraBuffer&& other) noexcept;
    CameraBuffer& operator=(CameraBuffer&& other) noexcept;
    CameraBuffer(const CameraBuffer&) = delete;
    CameraBuffer& operator=(const CameraBuffer&) = delete;
    ~CameraBuffer();

    // The buffer's DMA-buffer descriptor (never -1; the library's own, do not close it).
    int fd() const noexcept { return fd_; }
    CaptureTime timestamp() const noexcept;
    // Bytes a consumer maps.
    std::uint32_t length() const noexcept;

private:
    friend Result<CameraBuffer> read_buffer(Camera& camera);
    CameraBuffer(detail::CameraState* camera, mxl_camera_buffer* handle, int fd) noexcept
        : camera_(camera), handle_(handle), fd_(fd) {}
    void reset() noexcept;

    detail::CameraState* camera_ = nullptr;
    mxl_camera_buffer* handle_ = nullptr;
    int fd_ = -1;
};

// An opened and initialised camera device with the size and pixel format the device granted and
// the mirror setting applied. Dropping it stops capturing (a failure is ignored), uninitialises
// and closes the device. Move-only; buffers stay valid across a move.
class Camera {
public:
    Camera(Camera&& other) noexcept;
    Camera& operator=(Camera&& other) noexcept;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();

    std::uint32_t width() const noexcept;
    std::uint32_t height() const noexcept;
    std::uint32_t fourcc() const noexcept;
    Mirror mirror() const noexcept;

private:
    friend Result<Camera> open_camera(const std::string& path, std::uint32_t width, std::uint32_t height,
                                      Mirror mirror);
    friend Result<void> start_capturing(Camera& camera);
    friend Result<CameraBuffer> read_buffer(Camera& camera);
    explicit Camera(std::unique_ptr<detail::CameraState> state) noexcept;
    void reset() noexcept;

    std::unique_ptr<detail::CameraState> state_;
};

// Opens the device at `path`, initialises it for 4 YUYV buffers at width × height (the device may
// grant another size or format: the Camera reports what it granted) and sets both mirror switches
// (the second also when the first fails).
// A path holding a NUL byte is InvalidArgument "nul byte found in provided data at position: N"
// before any library call. A failed initialisation closes the device; a failed mirror switch
// stops, uninitialises and closes it. Otherwise errors carry the library's errno.
Result<Camera> open_camera(const std::string& path, std::uint32_t width, std::uint32_t height, Mirror mirror);

// Starts capturing; on failure the caller drops the Camera.
Result<void> start_capturing(Camera& camera);

// Blocks until the driver has a filled buffer. A buffer without a DMA-buffer descriptor cannot be
// handed to anyone: it is given back at once and the result is a Vendor error.
Result<CameraBuffer> read_buffer(Camera& camera);

// A close-on-exec duplicate (numbered 3 or above) of a capture buffer's descriptor with the
// camera's size and format; the caller owns it.
Result<OwnedDmaImage> dup_buffer_fd(const Camera& camera, int fd);

// One library frame: a picture backed by a DMA buffer, an encoder's output, or a decoded picture.
// Dropping it releases it.
class Frame {
public:
    Frame() = default;
    Frame(Frame&& other) noexcept;
    Frame& operator=(Frame&& other) noexcept;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame();

    // The valid bytes of an encoder's output: Vendor error when the frame cannot be mapped or
    // holds no bytes (size ≤ 0), which is a failed encode. Valid until the next encode.
    Result<std::span<const std::uint8_t>> encoded_bytes() const;

    // Of a decoded picture: its physical address (-1 when the library has none), a new descriptor
    // of it (owned by the caller), its pixel format and full size (padding included).
    std::int64_t paddr() const noexcept;
    Result<UniqueFd> handle() const;
    std::uint32_t fourcc() const noexcept;
    std::int32_t width() const noexcept;
    std::int32_t height() const noexcept;

    mxl_frame* raw() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    friend Result<Frame> new_frame(const DmaImage& image);
    friend Result<Encoder> create_encoder(H264Bitrate bitrate, std::uint32_t frame_rate, std::uint32_t width,
                                          std::uint32_t height);
    friend class Decoder;
    explicit Frame(mxl_frame* handle) noexcept : handle_(handle) {}
    void reset() noexcept;

    mxl_frame* handle_ = nullptr;
};

// A frame over `image` (its descriptor is not owned: keep it open until the frame is dropped).
// A fourcc whose text is not exactly four bytes is InvalidArgument "fourcc must be 4 character
// ascii code", with no library call.
Result<Frame> new_frame(const DmaImage& image);

// One H.264 encoder with the output frame it made. Dropping it releases the encoder first and then
// its output frame.
class Encoder {
public:
    Encoder(Encoder&& other) noexcept;
    Encoder& operator=(Encoder&& other) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();

    Frame& output() noexcept { return output_; }
    const Frame& output() const noexcept { return output_; }
    mxl_encoder* raw() const noexcept { return handle_; }

private:
    friend Result<Encoder> create_encoder(H264Bitrate bitrate, std::uint32_t frame_rate, std::uint32_t width,
                                          std::uint32_t height);
    Encoder(mxl_encoder* handle, Frame output) noexcept : output_(std::move(output)), handle_(handle) {}
    void reset() noexcept;

    Frame output_;  // declared first: destroyed after the encoder is released
    mxl_encoder* handle_ = nullptr;
};

// An encoder at `frame_rate` pictures per second writing width × height pictures into its output
// frame. A null encoder or output frame is null_string_error(); an encoder already made is
// released first.
Result<Encoder> create_encoder(H264Bitrate bitrate, std::uint32_t frame_rate, std::uint32_t width,
                               std::uint32_t height);

// Encodes the `crop` rectangle of `source` into `output` (the encoder's own output frame) and
// returns whether the picture is a key frame. The caller reads the result with
// output.encoded_bytes(), which also tells a failed encode.
bool encode(Encoder& encoder, const Frame& source, Frame& output, const Rect& crop);

// What one decoder call did.
struct DecodeStep {
    std::uint32_t flags = 0;  // bit 0: decoding error; bit 1: the picture size became known
    std::size_t used = 0;     // input bytes consumed, never more than were given
    std::optional<Frame> frame;

    bool error() const noexcept { return (flags & 1U) != 0; }
    bool size_known() const noexcept { return (flags & 2U) != 0; }
};

// One H.264 decoder. Dropping it releases it; frames it returned stay valid until dropped.
class Decoder {
public:
    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    // The library's decoder made with the arguments 0 and 30. A null one is null_string_error().
    static Result<Decoder> create();

    // One decoder call on `input` (at most 2^32 - 1 bytes of it are offered).
    DecodeStep decode(std::span<const std::uint8_t> input);
    // The visible rectangle of the decoded pictures.
    Rect crop() const noexcept;

private:
    explicit Decoder(mxl_decoder* handle) noexcept : handle_(handle) {}
    void reset() noexcept;

    mxl_decoder* handle_ = nullptr;
};

}  // namespace moxtrellian_sys

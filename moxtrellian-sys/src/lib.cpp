/*
 * Wraps the C video library's camera, capture-buffer, frame, encoder and decoder handles in
 * move-only owners. Each owner's reset() releases its library object and leaves the owner empty,
 * so moved-from values give nothing back. A Camera keeps its device handle and granted format in a
 * heap CameraState. Each CameraBuffer points at that state, so buffers survive a move of the
 * Camera, and a shared held_buffers count lets the Camera assert on teardown that no buffer is
 * still out. The intended order is open_camera, start_capturing, then read_buffer and
 * dup_buffer_fd for each frame. Frames from new_frame feed encode, whose result is read through
 * encoded_bytes.
 */
#include "moxtrellian-sys/src/lib.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "moxtrellian-sys/src/ffi.hpp"
#include "tavrolune-core/src/text.hpp"

namespace moxtrellian_sys {

namespace detail {

// Lives on the heap behind Camera::state_ so its address stays fixed when the Camera moves;
// CameraBuffer keeps a raw pointer to it.
struct CameraState {
    // Also fixes the library handle, which stays in the state while the Camera moves.
    mxl_camera* handle = nullptr;
    // Width, height and fourcc hold what mxl_camera_init_device granted, which may differ from
    // what was asked, for example 640x480 for a request of 641x481.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;
    Mirror mirror = Mirror::None;
    // Raised by read_buffer before the buffer exists and lowered by CameraBuffer::reset, so every
    // path out of read_buffer leaves it balanced.
    int held_buffers = 0;  // dequeued and not yet given back
};

}  // namespace detail

namespace {

// Pins Rect to the same 16-byte layout as mxl_rect: four 4-byte fields at offsets 0, 4, 8 and 12
// in the order x, y, width, height.
static_assert(sizeof(Rect) == sizeof(mxl_rect) && offsetof(mxl_rect, x) == 0 && offsetof(mxl_rect, y) == 4 &&
              offsetof(mxl_rect, width) == 8 && offsetof(mxl_rect, height) == 12);

// The wrapper adds no text to a failure the library reports through errno: the error's text is
// the system's message for that number.
Error errno_error(int err) { return tavrolune::os_error("", err); }

// Copies field by field in declaration order, matching the layout checked above.
mxl_rect to_mxl(const Rect& r) noexcept { return {r.x, r.y, r.width, r.height}; }

}  // namespace

// Gives the text of each of the four enum values.
std::string_view mirror_text(Mirror mirror) noexcept {
    switch (mirror) {
        case Mirror::None:
            return "none";
        case Mirror::Horizontal:
            return "horizontal";
        case Mirror::Vertical:
            return "vertical";
        case Mirror::Both:
            return "both";
    }
    // Reached only by a value outside the four enumerators, such as one cast from a number, which
    // reads as "none".
    return "none";
}

// Used where the library returns a null object and sets no errno worth reporting.
Error null_string_error() { return Error{ErrorKind::Vendor, "invalid null string provided"}; }

// ---- CameraBuffer -------------------------------------------------------------------------------

CameraBuffer::CameraBuffer(CameraBuffer&& other) noexcept
    : camera_(std::exchange(other.camera_, nullptr)),
      handle_(std::exchange(other.handle_, nullptr)),
      fd_(std::exchange(other.fd_, -1)) {}

// Giving back this buffer first means assigning over a held buffer still returns it to the driver
// and lowers the count. The self-check keeps a self-move from releasing the buffer and then
// copying the nulls back.
CameraBuffer& CameraBuffer::operator=(CameraBuffer&& other) noexcept {
    if (this != &other) {
        reset();
        camera_ = std::exchange(other.camera_, nullptr);
        handle_ = std::exchange(other.handle_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

CameraBuffer::~CameraBuffer() { reset(); }

// The null check makes repeated calls and moved-from buffers do nothing, so each dequeued buffer
// is given back at most once.
void CameraBuffer::reset() noexcept {
    if (handle_ == nullptr) return;
    (void)mxl_camera_release_buffer(camera_->handle, handle_);
    // Lowered before camera_ is cleared, because the count lives in the camera's state.
    --camera_->held_buffers;
    camera_ = nullptr;
    handle_ = nullptr;
    fd_ = -1;
}

// Both outputs start at zero, so a failed library call reads as time {0, 0}.
CaptureTime CameraBuffer::timestamp() const noexcept {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    (void)mxl_camera_buffer_timestamp(handle_, &seconds, &nanoseconds);
    // Narrowing through uint64 keeps the low 32 bits, so 5,000,000,000 ns becomes 705,032,704 and
    // -1 becomes 4294967295; carrying into the seconds is the caller's job.
    return {seconds, static_cast<std::uint32_t>(static_cast<std::uint64_t>(nanoseconds))};
}

// Reads the length from the library on each call; nothing is cached.
std::uint32_t CameraBuffer::length() const noexcept { return mxl_camera_buffer_length(handle_); }

// ---- Camera -------------------------------------------------------------------------------------

Camera::Camera(std::unique_ptr<detail::CameraState> state) noexcept : state_(std::move(state)) {}
// The defaulted move leaves other.state_ null, so the source's destructor skips teardown.
Camera::Camera(Camera&& other) noexcept = default;

// Tears down this camera's device first, including the held-buffer assertion, and only then takes
// over the other state.
Camera& Camera::operator=(Camera&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

Camera::~Camera() { reset(); }

// Teardown runs stop, uninit, close in that order, whatever each call returns.
void Camera::reset() noexcept {
    // A moved-from Camera has no state and nothing to close.
    if (!state_) return;
    // A buffer outliving its camera would give a freed handle back to the driver.
    TAVROLUNE_ASSERT(state_->held_buffers == 0, "camera dropped while a capture buffer is held");
    (void)mxl_camera_stop_capturing(state_->handle);  // fails when capturing never started
    (void)mxl_camera_uninit_device(state_->handle);
    (void)mxl_camera_close_device(state_->handle);
    // Frees the CameraState only after the device is closed, so no pointer into it is left for a
    // library call.
    state_.reset();
}

// These accessors dereference state_ and need a Camera that has not been moved from.
std::uint32_t Camera::width() const noexcept { return state_->width; }
std::uint32_t Camera::height() const noexcept { return state_->height; }
std::uint32_t Camera::fourcc() const noexcept { return state_->fourcc; }
Mirror Camera::mirror() const noexcept { return state_->mirror; }

// Width and height are passed by value because init_device overwrites them with the granted size.
Result<Camera> open_camera(const std::string& path, std::uint32_t width, std::uint32_t height,
                           Mirror mirror) {
    // The check runs before any library call: c_str() would cut the path at the NUL and open
    // another path.
    if (const auto nul = path.find('\0'); nul != std::string::npos)
        return Error{ErrorKind::InvalidArgument,
                     "nul byte found in provided data at position: " + std::to_string(nul)};

    // A null handle means the open failed, and errno holds the reason.
    mxl_camera* handle = mxl_camera_open_device(path.c_str());
    if (handle == nullptr) return errno_error(errno);

    std::uint32_t buffer_count = kCaptureBufferCount;
    std::uint32_t fourcc = kCaptureFourcc;
    if (mxl_camera_init_device(handle, &width, &height, &buffer_count, &fourcc) != 0) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        // Nothing was initialised, so only the open is undone.
        (void)mxl_camera_close_device(handle);
        return errno_error(err);
    }

    // The held-buffer count starts at zero.
    auto state = std::make_unique<detail::CameraState>();
    *state = {handle, width, height, fourcc, mirror, 0};
    // From here on the Camera owns the device: dropping it on a failed switch stops, uninitialises
    // and closes it.
    Camera camera{std::move(state)};
    // Both is the only value that turns on both switches: Horizontal gives (1, 0), Vertical (0,
    // 1), None (0, 0).
    const bool horizontal = mirror == Mirror::Horizontal || mirror == Mirror::Both;
    const bool vertical = mirror == Mirror::Vertical || mirror == Mirror::Both;
    // Both switches are set whatever the first one answers; the first failure is reported.
    int err = 0;
    if (mxl_camera_mirror(handle, horizontal ? 1 : 0) != 0) err = errno;
    // A failure here is recorded only when the horizontal switch succeeded. If both fail, with EIO
    // and then EINVAL, EIO is reported.
    if (mxl_camera_mirror_v(handle, vertical ? 1 : 0) != 0 && err == 0) err = errno;
    // Returning here destroys camera, and Camera::reset then stops, uninitialises and closes the
    // device.
    if (err != 0) return errno_error(err);
    return camera;
}

// Reaches the handle through friendship; camera must own its state.
Result<void> start_capturing(Camera& camera) {
    if (mxl_camera_start_capturing(camera.state_->handle) != 0) return errno_error(errno);
    return tavrolune::ok();
}

// The count goes up before the CameraBuffer is built, so the buffer's destructor can lower it on
// the error path below.
Result<CameraBuffer> read_buffer(Camera& camera) {
    detail::CameraState* state = camera.state_.get();
    mxl_camera_buffer* handle = mxl_camera_get_data(state->handle);
    if (handle == nullptr) return errno_error(errno);
    ++state->held_buffers;
    // The descriptor is read once at dequeue and kept for the buffer's lifetime.
    CameraBuffer buffer{state, handle, mxl_camera_buffer_dma_fd(handle)};
    // Consumers are named the descriptor and duplicate it; a buffer without one cannot be published.
    if (buffer.fd() < 0) return Error{ErrorKind::Vendor, "capture buffer without a DMA-buffer descriptor"};
    // The buffer moves into the result, so its destructor gives nothing back here.
    return buffer;
}

// fd is not consumed, and a bad one such as -1 fails with EBADF.
Result<OwnedDmaImage> dup_buffer_fd(const Camera& camera, int fd) {
    // F_DUPFD_CLOEXEC with 3 takes the lowest free number of 3 or more and sets close-on-exec in
    // the same call.
    UniqueFd duplicate{::fcntl(fd, F_DUPFD_CLOEXEC, 3)};
    if (!duplicate) return errno_error(errno);
    // Size and format come from the camera's granted values, not from the buffer.
    return OwnedDmaImage{std::move(duplicate), camera.width(), camera.height(), camera.fourcc()};
}

// ---- Frame --------------------------------------------------------------------------------------

Frame::Frame(Frame&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// Releases any frame this one holds before taking over the other's handle.
Frame& Frame::operator=(Frame&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Frame::~Frame() { reset(); }

// The handle is cleared before release is called, so a second reset does nothing.
void Frame::reset() noexcept {
    if (handle_ != nullptr) mxl_frame_release(std::exchange(handle_, nullptr));
}

// Maps first, then reads the size: an unmappable frame fails before its size is looked at.
Result<std::span<const std::uint8_t>> Frame::encoded_bytes() const {
    const void* data = mxl_frame_mmap(handle_, nullptr);
    if (data == nullptr) return Error{ErrorKind::Vendor, "encoded picture cannot be mapped"};
    const std::int32_t size = mxl_frame_size(handle_);
    // Zero or a negative size is an error whose text carries the number, for example "encoded
    // picture holds 0 bytes".
    if (size <= 0)
        return Error{ErrorKind::Vendor, "encoded picture holds " + std::to_string(size) + " bytes"};
    return std::span<const std::uint8_t>{static_cast<const std::uint8_t*>(data),
                                         static_cast<std::size_t>(size)};
}

// Each of these accessors queries the library at call time.
std::int64_t Frame::paddr() const noexcept { return mxl_frame_paddr(handle_); }

// The library returns a new descriptor, which the UniqueFd owns from here on.
Result<UniqueFd> Frame::handle() const {
    UniqueFd fd{mxl_frame_handle(handle_)};
    // When the wrapped number tests false, errno carries the library's reason.
    if (!fd) return errno_error(errno);
    return fd;
}

std::uint32_t Frame::fourcc() const noexcept { return mxl_frame_fourcc(handle_); }
std::int32_t Frame::width() const noexcept { return mxl_frame_width(handle_); }
std::int32_t Frame::height() const noexcept { return mxl_frame_height(handle_); }

// Any byte escaped by fourcc_text makes the text longer than four, so 0xFFFFFFFF, whose text is
// sixteen characters, is refused. Four valid UTF-8 bytes pass.
Result<Frame> new_frame(const DmaImage& image) {
    if (fourcc_text(image.fourcc).size() != 4)
        return Error{ErrorKind::InvalidArgument, "fourcc must be 4 character ascii code"};
    // Width and height are narrowed to int, and a stride of 0 is passed.
    mxl_frame* handle = mxl_frame_init(static_cast<int>(image.width), static_cast<int>(image.height), 0,
                                       image.fourcc, nullptr, nullptr);
    if (handle == nullptr) return errno_error(errno);
    // The handle is owned from here, so the early return below releases it.
    Frame frame{handle};
    // The descriptor is attached at offsets 0 and 0 without being duplicated, so image.fd must
    // stay open while the frame lives.
    if (mxl_frame_attach(handle, image.fd, 0, 0) < 0)
        return errno_error(errno);  // dropping `frame` releases it
    return frame;
}

// ---- Encoder ------------------------------------------------------------------------------------

Encoder::Encoder(Encoder&& other) noexcept
    : output_(std::move(other.output_)), handle_(std::exchange(other.handle_, nullptr)) {}

// reset() releases this encoder and then its output frame before the other's handle and frame are
// taken over.
Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
        output_ = std::move(other.output_);
    }
    return *this;
}

Encoder::~Encoder() { reset(); }

// The handle is cleared first so repeated resets do nothing. Replacing output_ afterwards is what
// releases the frame after the encoder.
void Encoder::reset() noexcept {
    if (handle_ != nullptr) mxl_encoder_release(std::exchange(handle_, nullptr));
    output_ = Frame{};
}

// The bitrate goes to the library as its enum number, so Mbps25 is 2.
Result<Encoder> create_encoder(H264Bitrate bitrate, std::uint32_t frame_rate, std::uint32_t width,
                               std::uint32_t height) {
    mxl_encoder* handle = mxl_encoder_create(static_cast<int>(bitrate), kH264Fourcc, frame_rate);
    // errno is not consulted; any null encoder is the same error.
    if (handle == nullptr) return null_string_error();
    mxl_frame* output = mxl_encoder_new_output_frame(handle, static_cast<int>(width),
                                                     static_cast<int>(height), frame_rate, 0, nullptr);
    // The encoder made above is released before returning, so nothing is left behind.
    if (output == nullptr) {
        mxl_encoder_release(handle);
        return null_string_error();
    }
    return Encoder{handle, Frame{output}};
}

// The library's return value is ignored; a failed encode shows up when output.encoded_bytes() is
// read.
bool encode(Encoder& encoder, const Frame& source, Frame& output, const Rect& crop) {
    const mxl_rect rect = to_mxl(crop);
    // Starts at 0, so a call that never sets it reports "not a key frame".
    int key_frame = 0;
    (void)mxl_encode_frame(encoder.raw(), source.raw(), output.raw(), &rect, &key_frame);
    return key_frame != 0;
}

// ---- Decoder ------------------------------------------------------------------------------------

Decoder::Decoder(Decoder&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// Releases this decoder before taking over the other's handle; frames it returned are separate
// owners and are unaffected.
Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Decoder::~Decoder() { reset(); }

void Decoder::reset() noexcept {
    if (handle_ != nullptr) mxl_decoder_release(std::exchange(handle_, nullptr));
}

// The arguments 0 and 30 are fixed here.
Result<Decoder> Decoder::create() {
    mxl_decoder* handle = mxl_decoder_create(0, 30);
    if (handle == nullptr) return null_string_error();
    return Decoder{handle};
}

// Offers at most 4294967295 bytes; a 5,000,000,000-byte span is passed with length 4294967295.
DecodeStep Decoder::decode(std::span<const std::uint8_t> input) {
    const auto length = static_cast<std::uint32_t>(
        std::min<std::size_t>(input.size(), std::numeric_limits<std::uint32_t>::max()));
    std::size_t used = 0;
    mxl_frame* frame = nullptr;
    DecodeStep step;
    step.flags = mxl_decode_frame(handle_, input.data(), length, &used, &frame);
    // Clamping used to the offered length keeps step.used at or below what the caller passed,
    // whatever the library writes.
    step.used = std::min<std::size_t>(used, length);
    // A returned frame becomes owned by the step; with no frame the optional stays empty.
    if (frame != nullptr) step.frame = Frame{frame};
    return step;
}

// Queried from the library on each call.
Rect Decoder::crop() const noexcept {
    const mxl_rect r = mxl_decoder_crop(handle_);
    return {r.x, r.y, r.width, r.height};
}

}  // namespace moxtrellian_sys

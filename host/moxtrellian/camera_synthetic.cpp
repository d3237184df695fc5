// The synthetic camera: the moving-boxes scene drawn into four memfd capture buffers, one frame
// every 1/30 s of the monotonic clock.
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>

#include "host/moxtrellian/camera.hpp"
#include "host/moxtrellian/frame.hpp"
#include "host/moxtrellian/synthetic_scene.hpp"

namespace moxtrellian_host {

namespace {

constexpr std::uint32_t kBufferCount = 4;
constexpr std::uint32_t kMinWidth = 64;
constexpr std::uint32_t kMinHeight = 48;
constexpr std::uint32_t kMaxWidth = 4096;
constexpr std::uint32_t kMaxHeight = 2160;

std::int64_t monotonic_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until(std::int64_t nanoseconds) {
    const timespec due{static_cast<time_t>(nanoseconds / 1'000'000'000),
                       static_cast<long>(nanoseconds % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

struct Buffer {
    mxl_camera_buffer record;
    std::uint8_t* pixels = nullptr;
    // What the buffer shows, so that the next frame only redraws the boxes' places (consumers
    // only read capture buffers, as they do on the board).
    std::optional<std::array<SceneBox, 3>> boxes;
    bool hflip = false;
    bool vflip = false;
};

class SyntheticCamera final : public CameraDevice {
public:
    SyntheticCamera(std::uint32_t max_width, std::uint32_t max_height)
        : max_width_(max_width), max_height_(max_height) {}
    ~SyntheticCamera() override { free_buffers(); }

    int init(std::uint32_t* width, std::uint32_t* height, std::uint32_t* buffer_count,
             std::uint32_t* fourcc) override {
        if (!buffers_.empty()) return fail(EBUSY);
        // The sensor takes any even size between its smallest and largest picture; YUYV is its
        // only format and it always works with four buffers.
        const std::uint32_t w = std::clamp(*width, kMinWidth, max_width_) & ~1U;
        const std::uint32_t h = std::clamp(*height, kMinHeight, max_height_) & ~1U;
        const std::size_t bytes = static_cast<std::size_t>(w) * h * 2;
        for (std::uint32_t i = 0; i < kBufferCount; ++i) {
            const int fd = ::memfd_create("moxtrellian-capture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (fd < 0) return fail_and_free(errno);
            buffers_.push_back(
                Buffer{{i, fd, static_cast<std::uint32_t>(bytes), 0, 0, false}, nullptr, {}, false, false});
            if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return fail_and_free(errno);
            // A capture buffer never changes size: sealed like the DMA buffers of the platform seam.
            if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
                return fail_and_free(errno);
            void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) return fail_and_free(errno);
            buffers_.back().pixels = static_cast<std::uint8_t*>(p);
        }
        *width = w;
        *height = h;
        *buffer_count = kBufferCount;
        *fourcc = kYuyv;
        renderer_.emplace(w, h);
        return 0;
    }

    int mirror(bool horizontal, bool on) override {
        (horizontal ? hflip_ : vflip_) = on;
        return 0;
    }

    int start() override {
        if (buffers_.empty()) return fail(EINVAL);
        if (capturing_) return fail(EBUSY);
        // The frame in progress when capturing starts is not delivered, but drawn whole into every
        // buffer (the mirror setting is known by now), so that capturing only redraws the boxes
        // and the first frames come as quickly as the later ones.
        free_.clear();
        for (Buffer& b : buffers_) {
            if (b.record.dequeued) continue;
            draw(b, 0);
            free_.push_back(b.record.index);
        }
        last_frame_ = scene_frame_at(monotonic_now());
        capturing_ = true;
        return 0;
    }

    int stop() override {
        if (!capturing_) return fail(EINVAL);
        capturing_ = false;
        return 0;
    }

    int uninit() override {
        if (buffers_.empty()) return fail(EINVAL);
        if (capturing_) return fail(EBUSY);
        free_buffers();
        return 0;
    }

    mxl_camera_buffer* dequeue() override {
        if (!capturing_) return fail_null(EINVAL);
        // Every buffer is held by the caller: a real driver would wait forever for one to come back.
        if (free_.empty()) return fail_null(EBUSY);
        // The next frame, or the newest one due when the caller fell behind (older ones are dropped,
        // as a sensor drops frames while no buffer is queued).
        const std::uint64_t frame = std::max(last_frame_ + 1, scene_frame_at(monotonic_now()));
        const std::int64_t due = scene_frame_time(frame);
        sleep_until(due);
        Buffer& buffer = buffers_[free_.front()];
        free_.pop_front();
        draw(buffer, frame);
        buffer.record.seconds = due / 1'000'000'000;
        buffer.record.nanoseconds = due % 1'000'000'000;
        buffer.record.dequeued = true;
        last_frame_ = frame;
        return &buffer.record;
    }

    int requeue(const mxl_camera_buffer* buffer) override {
        if (buffer->index >= buffers_.size() || &buffers_[buffer->index].record != buffer ||
            !buffer->dequeued)
            return fail(EINVAL);
        buffers_[buffer->index].record.dequeued = false;
        if (capturing_) free_.push_back(buffer->index);
        return 0;
    }

private:
    void draw(Buffer& buffer, std::uint64_t frame) {
        const std::span<std::uint8_t> pixels{buffer.pixels, buffer.record.length};
        if (buffer.boxes && buffer.hflip == hflip_ && buffer.vflip == vflip_)
            renderer_->render_over(frame, hflip_, vflip_, pixels, *buffer.boxes);
        else
            renderer_->render(frame, hflip_, vflip_, pixels);
        buffer.boxes = renderer_->placed_boxes(frame, hflip_, vflip_);
        buffer.hflip = hflip_;
        buffer.vflip = vflip_;
    }

    static int fail(int err) {
        errno = err;
        return -1;
    }
    static mxl_camera_buffer* fail_null(int err) {
        errno = err;
        return nullptr;
    }
    int fail_and_free(int err) {
        free_buffers();
        return fail(err);
    }

    void free_buffers() {
        for (Buffer& b : buffers_) {
            if (b.pixels != nullptr) ::munmap(b.pixels, b.record.length);
            ::close(b.record.dma_fd);
        }
        buffers_.clear();
        free_.clear();
        renderer_.reset();
    }

    std::uint32_t max_width_;
    std::uint32_t max_height_;
    bool hflip_ = false;
    bool vflip_ = false;
    bool capturing_ = false;
    std::deque<Buffer> buffers_;  // stable addresses: callers hold pointers to the records
    std::deque<std::uint32_t> free_;
    std::uint64_t last_frame_ = 0;
    std::optional<SceneRenderer> renderer_;
};

std::optional<std::uint32_t> parse_number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::unique_ptr<CameraDevice> open_synthetic_camera(const std::string& name) {
    const std::string_view scene = std::string_view(name).substr(0, name.find(':'));
    if (std::find(kSceneNames.begin(), kSceneNames.end(), scene) == kSceneNames.end()) {
        errno = ENOENT;
        return nullptr;
    }
    std::uint32_t max_width = kMaxWidth;
    std::uint32_t max_height = kMaxHeight;
    if (const auto colon = name.find(':'); colon != std::string::npos) {
        const std::string_view size = std::string_view(name).substr(colon + 1);
        const auto x = size.find('x');
        const auto w = x == std::string_view::npos ? std::nullopt : parse_number(size.substr(0, x));
        const auto h = x == std::string_view::npos ? std::nullopt : parse_number(size.substr(x + 1));
        if (!w || !h || *w < kMinWidth || *h < kMinHeight || *w > kMaxWidth || *h > kMaxHeight) {
            errno = EINVAL;
            return nullptr;
        }
        max_width = *w;
        max_height = *h;
    }
    return std::make_unique<SyntheticCamera>(max_width, max_height);
}

}  // namespace moxtrellian_host

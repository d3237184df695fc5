// A V4L2 capture device: YUYV at the nearest size the driver offers, memory-mapped buffers
// exported as DMA-buffer descriptors, mirroring through the device's flip controls.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "host/moxtrellian/camera.hpp"

namespace moxtrellian_host {

namespace {

int xioctl(int fd, unsigned long request, void* arg) {
    int rc = 0;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

int fail(int err) {
    errno = err;
    return -1;
}

class V4l2Camera final : public CameraDevice {
public:
    explicit V4l2Camera(int fd) : fd_(fd) {}
    ~V4l2Camera() override {
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            (void)xioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        free_buffers();
        ::close(fd_);
    }

    int init(std::uint32_t* width, std::uint32_t* height, std::uint32_t* buffer_count,
             std::uint32_t* fourcc) override {
        if (!buffers_.empty()) return fail(EBUSY);
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = *width;
        format.fmt.pix.height = *height;
        format.fmt.pix.pixelformat = *fourcc;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(fd_, VIDIOC_S_FMT, &format) != 0) return -1;
        // The driver answers with the nearest size it has. Consumers read the buffers as packed
        // rows of the requested format, so another format or padded rows cannot be served.
        if (format.fmt.pix.pixelformat != *fourcc) return fail(EINVAL);
        if (format.fmt.pix.bytesperline != 0 && format.fmt.pix.bytesperline != format.fmt.pix.width * 2)
            return fail(EINVAL);

        v4l2_requestbuffers request{};
        request.count = *buffer_count;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &request) != 0) return -1;
        if (request.count == 0) return fail(ENOMEM);
        requested_ = true;
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer query{};
            query.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            query.memory = V4L2_MEMORY_MMAP;
            query.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &query) != 0) return fail_and_free(errno);
            v4l2_exportbuffer exported{};
            exported.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            exported.index = i;
            exported.flags = O_RDWR | O_CLOEXEC;
            if (xioctl(fd_, VIDIOC_EXPBUF, &exported) != 0) return fail_and_free(errno);
            buffers_.push_back({i, exported.fd, query.length, 0, 0, false});
        }
        *width = format.fmt.pix.width;
        *height = format.fmt.pix.height;
        *buffer_count = request.count;
        return 0;
    }

    int mirror(bool horizontal, bool on) override {
        // A device without the control refuses it, and so the mirror setting fails.
        v4l2_control control{};
        control.id = horizontal ? V4L2_CID_HFLIP : V4L2_CID_VFLIP;
        control.value = on ? 1 : 0;
        return xioctl(fd_, VIDIOC_S_CTRL, &control) == 0 ? 0 : -1;
    }

    int start() override {
        if (buffers_.empty()) return fail(EINVAL);
        if (streaming_) return fail(EBUSY);
        for (const mxl_camera_buffer& b : buffers_)
            if (!b.dequeued && queue(b.index) != 0) return -1;
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return -1;
        streaming_ = true;
        return 0;
    }

    int stop() override {
        if (!streaming_) return fail(EINVAL);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMOFF, &type) != 0) return -1;
        streaming_ = false;
        return 0;
    }

    int uninit() override {
        if (buffers_.empty()) return fail(EINVAL);
        if (streaming_) return fail(EBUSY);
        free_buffers();
        return 0;
    }

    mxl_camera_buffer* dequeue() override {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) return nullptr;
        if (buf.index >= buffers_.size()) {
            errno = EIO;
            return nullptr;
        }
        mxl_camera_buffer& b = buffers_[buf.index];
        b.seconds = buf.timestamp.tv_sec;
        b.nanoseconds = static_cast<std::int64_t>(buf.timestamp.tv_usec) * 1000;
        b.dequeued = true;
        return &b;
    }

    int requeue(const mxl_camera_buffer* buffer) override {
        if (buffer->index >= buffers_.size() || &buffers_[buffer->index] != buffer || !buffer->dequeued)
            return fail(EINVAL);
        buffers_[buffer->index].dequeued = false;
        return streaming_ ? queue(buffer->index) : 0;
    }

private:
    int queue(std::uint32_t index) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = index;
        return xioctl(fd_, VIDIOC_QBUF, &buf) == 0 ? 0 : -1;
    }

    int fail_and_free(int err) {
        free_buffers();
        return fail(err);
    }

    void free_buffers() {
        for (const mxl_camera_buffer& b : buffers_) ::close(b.dma_fd);
        buffers_.clear();
        if (requested_) {
            // Consumers that still hold a duplicate keep their buffer alive; the driver then
            // refuses to free the set, which does not matter once the device is closed.
            v4l2_requestbuffers request{};
            request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            request.memory = V4L2_MEMORY_MMAP;
            (void)xioctl(fd_, VIDIOC_REQBUFS, &request);
            requested_ = false;
        }
    }

    int fd_;
    bool requested_ = false;
    bool streaming_ = false;
    std::deque<mxl_camera_buffer> buffers_;  // stable addresses: callers hold pointers to them
};

}  // namespace

std::unique_ptr<CameraDevice> open_v4l2_camera(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;  // errno from open: ENOENT for a missing device
    v4l2_capability caps{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    const std::uint32_t device_caps =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
    if ((device_caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (device_caps & V4L2_CAP_STREAMING) == 0) {
        ::close(fd);
        errno = ENODEV;
        return nullptr;
    }
    return std::make_unique<V4l2Camera>(fd);
}

}  // namespace moxtrellian_host

// The mxl_camera_* entry points: a path beginning with "synthetic:" opens the synthetic camera,
// any other path a V4L2 capture device.
#include "host/moxtrellian/camera.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

using moxtrellian_host::CameraDevice;
using moxtrellian_host::kSyntheticPrefix;

namespace {

// Runs a device call; a null camera is EINVAL.
template <typename F>
int with_device(mxl_camera* camera, F call) {
    if (camera == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return call(*camera->device);
}

std::string scene_names() {
    std::string names;
    for (const std::string_view name : moxtrellian_host::kSceneNames) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

// A path that names nothing here is reported on standard error with what this PC build offers
// instead, since the caller sees only errno.
void explain_missing(std::string_view path, bool synthetic) {
    const std::string text(path);
    if (synthetic) {
        std::fprintf(stderr, "libmoxtrellian: the synthetic camera has no scene \"%s\"; its scenes: %s\n",
                     text.substr(kSyntheticPrefix.size()).c_str(), scene_names().c_str());
    } else {
        std::fprintf(stderr,
                     "libmoxtrellian: no capture device at %s; this PC build also has a synthetic camera, "
                     "synthetic:<scene>, with the scenes: %s\n",
                     text.c_str(), scene_names().c_str());
    }
}

}  // namespace

extern "C" {

mxl_camera* mxl_camera_open_device(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string_view name{path};
    const bool synthetic = name.starts_with(kSyntheticPrefix);
    auto device =
        synthetic ? moxtrellian_host::open_synthetic_camera(std::string(name.substr(kSyntheticPrefix.size())))
                  : moxtrellian_host::open_v4l2_camera(std::string(name));
    if (!device) {
        const int err = errno;
        if (err == ENOENT) explain_missing(name, synthetic);
        errno = err;
        return nullptr;
    }
    auto* camera = new (std::nothrow) mxl_camera{std::move(device)};
    if (camera == nullptr) errno = ENOMEM;
    return camera;
}

int mxl_camera_init_device(mxl_camera* camera, uint32_t* width, uint32_t* height, uint32_t* buffer_count,
                           uint32_t* fourcc) {
    if (camera == nullptr || width == nullptr || height == nullptr || buffer_count == nullptr ||
        fourcc == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return camera->device->init(width, height, buffer_count, fourcc);
}

int mxl_camera_mirror(mxl_camera* camera, int enable) {
    return with_device(camera, [&](CameraDevice& d) { return d.mirror(true, enable != 0); });
}

int mxl_camera_mirror_v(mxl_camera* camera, int enable) {
    return with_device(camera, [&](CameraDevice& d) { return d.mirror(false, enable != 0); });
}

int mxl_camera_start_capturing(mxl_camera* camera) {
    return with_device(camera, [&](CameraDevice& d) { return d.start(); });
}

int mxl_camera_stop_capturing(mxl_camera* camera) {
    return with_device(camera, [&](CameraDevice& d) { return d.stop(); });
}

int mxl_camera_uninit_device(mxl_camera* camera) {
    return with_device(camera, [&](CameraDevice& d) { return d.uninit(); });
}

int mxl_camera_close_device(mxl_camera* camera) {
    delete camera;  // the device closes what it still holds
    return 0;
}

mxl_camera_buffer* mxl_camera_get_data(mxl_camera* camera) {
    if (camera == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return camera->device->dequeue();
}

int mxl_camera_release_buffer(mxl_camera* camera, const mxl_camera_buffer* buffer) {
    if (camera == nullptr || buffer == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return camera->device->requeue(buffer);
}

int mxl_camera_buffer_dma_fd(const mxl_camera_buffer* buffer) {
    return buffer == nullptr ? -1 : buffer->dma_fd;
}

int mxl_camera_buffer_timestamp(const mxl_camera_buffer* buffer, int64_t* seconds, int64_t* nanoseconds) {
    if (buffer == nullptr || seconds == nullptr || nanoseconds == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *seconds = buffer->seconds;
    *nanoseconds = buffer->nanoseconds;
    return 0;
}

uint32_t mxl_camera_buffer_length(const mxl_camera_buffer* buffer) {
    return buffer == nullptr ? 0 : buffer->length;
}

}  // extern "C"

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "moxtrellian-sys/src/ffi.hpp"

// The capture buffer the library hands out: one of the camera's buffers, with the capture time
// and descriptor of its last fill.
struct mxl_camera_buffer {
    std::uint32_t index = 0;
    int dma_fd = -1;  // owned by the camera
    std::uint32_t length = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool dequeued = false;
};

namespace moxtrellian_host {

// A capture device behind the mxl_camera_* calls. Each call returns 0 (or a buffer) on success
// and sets errno on failure, as the C calls do.
class CameraDevice {
public:
    virtual ~CameraDevice() = default;
    virtual int init(std::uint32_t* width, std::uint32_t* height, std::uint32_t* buffer_count,
                     std::uint32_t* fourcc) = 0;
    virtual int mirror(bool horizontal, bool on) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int uninit() = 0;
    virtual mxl_camera_buffer* dequeue() = 0;
    virtual int requeue(const mxl_camera_buffer* buffer) = 0;
};

// Paths beginning with this open the synthetic camera.
inline constexpr std::string_view kSyntheticPrefix = "synthetic:";
// The scenes the synthetic camera draws, named after the prefix.
inline constexpr std::array<std::string_view, 1> kSceneNames = {"boxes"};

// The synthetic camera named by `name` (the path after the prefix: "boxes", or "boxes:WxH" for a
// sensor whose largest picture is W × H). Null with errno ENOENT for a scene not in kSceneNames,
// EINVAL for a malformed size.
std::unique_ptr<CameraDevice> open_synthetic_camera(const std::string& name);

// A V4L2 capture device. Null with errno set (ENOENT for a missing path).
std::unique_ptr<CameraDevice> open_v4l2_camera(const std::string& path);

}  // namespace moxtrellian_host

struct mxl_camera {
    std::unique_ptr<moxtrellian_host::CameraDevice> device;
};

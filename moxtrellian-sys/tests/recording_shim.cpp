#include "moxtrellian-sys/tests/recording_shim.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "moxtrellian-sys/src/ffi.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-platform/src/platform.hpp"

namespace recording_shim {

namespace {

struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, int, std::less<>> failures;
};

Log& log() {
    static Log l;
    return l;
}

// The library's own definition, found past this executable's.
template <typename Fn>
Fn* next(const char* name) {
    void* p = ::dlsym(RTLD_NEXT, name);
    TAVROLUNE_ASSERT(p != nullptr, std::string("library lacks ") + name);
    return reinterpret_cast<Fn*>(p);
}

// Records the call; true (with errno set) when it is to fail instead of reaching the library.
bool injected(const char* function, const std::string& args) {
    Log& l = log();
    std::lock_guard lock(l.mutex);
    const auto it = l.failures.find(std::string_view(function));
    if (it == l.failures.end()) return false;
    const int err = it->second;
    l.failures.erase(it);
    l.calls.push_back(std::string(function) + "(" + args + ") = injected");
    errno = err;
    return true;
}

template <typename R>
R record(const char* function, const std::string& args, R result) {
    const int err = errno;  // recording must not disturb what the caller reads next
    {
        Log& l = log();
        std::lock_guard lock(l.mutex);
        std::string text = std::string(function) + "(" + args + ")";
        if constexpr (std::is_pointer_v<R>)
            text += result == nullptr ? " = null" : " = handle";
        else
            text += " = " + std::to_string(result);
        l.calls.push_back(std::move(text));
    }
    errno = err;
    return result;
}

void record_void(const char* function) {
    const int err = errno;
    {
        Log& l = log();
        std::lock_guard lock(l.mutex);
        l.calls.push_back(std::string(function) + "()");
    }
    errno = err;
}

std::string fourcc(std::uint32_t code) { return tavrolune::platform::fourcc_text(code); }

}  // namespace

const std::vector<std::string>& calls() { return log().calls; }

void clear() {
    std::lock_guard lock(log().mutex);
    log().calls.clear();
    log().failures.clear();
}

void fail_next(std::string_view function, int err) {
    std::lock_guard lock(log().mutex);
    log().failures.emplace(std::string(function), err);
}

std::vector<std::string> calls_of(std::string_view function) {
    const std::string call = std::string(function) + "(";
    std::vector<std::string> out;
    for (const auto& c : calls())
        if (std::string_view(c).starts_with(call)) out.push_back(c);
    return out;
}

}  // namespace recording_shim

using recording_shim::injected;
using recording_shim::next;
using recording_shim::record;
using recording_shim::record_void;

extern "C" {

mxl_camera* mxl_camera_open_device(const char* path) {
    static auto* real = next<decltype(mxl_camera_open_device)>("mxl_camera_open_device");
    if (injected("mxl_camera_open_device", path)) return nullptr;
    return record("mxl_camera_open_device", path, real(path));
}

int mxl_camera_init_device(mxl_camera* camera, uint32_t* width, uint32_t* height, uint32_t* buffer_count,
                           uint32_t* fourcc) {
    static auto* real = next<decltype(mxl_camera_init_device)>("mxl_camera_init_device");
    const std::string args = std::to_string(*width) + "x" + std::to_string(*height) + ", " +
                             std::to_string(*buffer_count) + " buffers, " + recording_shim::fourcc(*fourcc);
    if (injected("mxl_camera_init_device", args)) return -1;
    return record("mxl_camera_init_device", args, real(camera, width, height, buffer_count, fourcc));
}

int mxl_camera_mirror(mxl_camera* camera, int enable) {
    static auto* real = next<decltype(mxl_camera_mirror)>("mxl_camera_mirror");
    if (injected("mxl_camera_mirror", std::to_string(enable))) return -1;
    return record("mxl_camera_mirror", std::to_string(enable), real(camera, enable));
}

int mxl_camera_mirror_v(mxl_camera* camera, int enable) {
    static auto* real = next<decltype(mxl_camera_mirror_v)>("mxl_camera_mirror_v");
    if (injected("mxl_camera_mirror_v", std::to_string(enable))) return -1;
    return record("mxl_camera_mirror_v", std::to_string(enable), real(camera, enable));
}

int mxl_camera_start_capturing(mxl_camera* camera) {
    static auto* real = next<decltype(mxl_camera_start_capturing)>("mxl_camera_start_capturing");
    if (injected("mxl_camera_start_capturing", "")) return -1;
    return record("mxl_camera_start_capturing", "", real(camera));
}

int mxl_camera_stop_capturing(mxl_camera* camera) {
    static auto* real = next<decltype(mxl_camera_stop_capturing)>("mxl_camera_stop_capturing");
    if (injected("mxl_camera_stop_capturing", "")) return -1;
    return record("mxl_camera_stop_capturing", "", real(camera));
}

int mxl_camera_uninit_device(mxl_camera* camera) {
    static auto* real = next<decltype(mxl_camera_uninit_device)>("mxl_camera_uninit_device");
    return record("mxl_camera_uninit_device", "", real(camera));
}

int mxl_camera_close_device(mxl_camera* camera) {
    static auto* real = next<decltype(mxl_camera_close_device)>("mxl_camera_close_device");
    return record("mxl_camera_close_device", "", real(camera));
}

mxl_camera_buffer* mxl_camera_get_data(mxl_camera* camera) {
    static auto* real = next<decltype(mxl_camera_get_data)>("mxl_camera_get_data");
    if (injected("mxl_camera_get_data", "")) return nullptr;
    return record("mxl_camera_get_data", "", real(camera));
}

int mxl_camera_release_buffer(mxl_camera* camera, const mxl_camera_buffer* buffer) {
    static auto* real = next<decltype(mxl_camera_release_buffer)>("mxl_camera_release_buffer");
    return record("mxl_camera_release_buffer", "", real(camera, buffer));
}

mxl_frame* mxl_frame_init(int width, int height, int stride, uint32_t fourcc, void* data, void* reserved) {
    static auto* real = next<decltype(mxl_frame_init)>("mxl_frame_init");
    const std::string args = std::to_string(width) + "x" + std::to_string(height) + ", stride " +
                             std::to_string(stride) + ", " + recording_shim::fourcc(fourcc);
    if (injected("mxl_frame_init", args)) return nullptr;
    return record("mxl_frame_init", args, real(width, height, stride, fourcc, data, reserved));
}

int mxl_frame_attach(mxl_frame* frame, int fd, size_t size, size_t offset) {
    static auto* real = next<decltype(mxl_frame_attach)>("mxl_frame_attach");
    const std::string args = "fd, " + std::to_string(size) + ", " + std::to_string(offset);
    if (injected("mxl_frame_attach", args)) return -1;
    return record("mxl_frame_attach", args, real(frame, fd, size, offset));
}

void mxl_frame_release(mxl_frame* frame) {
    static auto* real = next<decltype(mxl_frame_release)>("mxl_frame_release");
    record_void("mxl_frame_release");
    real(frame);
}

mxl_encoder* mxl_encoder_create(int bitrate, uint32_t codec, uint32_t frame_rate) {
    static auto* real = next<decltype(mxl_encoder_create)>("mxl_encoder_create");
    const std::string args =
        std::to_string(bitrate) + ", " + recording_shim::fourcc(codec) + ", " + std::to_string(frame_rate);
    if (injected("mxl_encoder_create", args)) return nullptr;
    return record("mxl_encoder_create", args, real(bitrate, codec, frame_rate));
}

mxl_frame* mxl_encoder_new_output_frame(mxl_encoder* encoder, int width, int height, uint32_t frame_rate,
                                        int64_t timestamp, void* reserved) {
    static auto* real = next<decltype(mxl_encoder_new_output_frame)>("mxl_encoder_new_output_frame");
    const std::string args = std::to_string(width) + "x" + std::to_string(height) + ", " +
                             std::to_string(frame_rate) + ", " + std::to_string(timestamp);
    if (injected("mxl_encoder_new_output_frame", args)) return nullptr;
    return record("mxl_encoder_new_output_frame", args,
                  real(encoder, width, height, frame_rate, timestamp, reserved));
}

void mxl_encoder_release(mxl_encoder* encoder) {
    static auto* real = next<decltype(mxl_encoder_release)>("mxl_encoder_release");
    record_void("mxl_encoder_release");
    real(encoder);
}

}  // extern "C"

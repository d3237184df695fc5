// A libmoxtrellian.so to link the board build against where the board's own library is not at
// hand: scripts/board-sysroot builds it into the sysroot it makes. It has every function of our
// declarations (src/ffi.hpp, which this file includes, so that a changed declaration fails to
// build here) and each of them fails with ENODEV, as calls of a library with no device behind it
// would. It is for linking and for starting the programs on a PC (their help, their option
// errors), never for a board: nothing installs it.

#include <errno.h>

#include "moxtrellian-sys/src/ffi.hpp"

static int no_device(void) {
    errno = ENODEV;
    return -1;
}

mxl_camera* mxl_camera_open_device(const char* path) {
    (void)path;
    no_device();
    return NULL;
}

int mxl_camera_init_device(mxl_camera* camera, uint32_t* width, uint32_t* height, uint32_t* buffer_count,
                           uint32_t* fourcc) {
    (void)camera, (void)width, (void)height, (void)buffer_count, (void)fourcc;
    return no_device();
}

int mxl_camera_mirror(mxl_camera* camera, int enable) {
    (void)camera, (void)enable;
    return no_device();
}

int mxl_camera_mirror_v(mxl_camera* camera, int enable) {
    (void)camera, (void)enable;
    return no_device();
}

int mxl_camera_start_capturing(mxl_camera* camera) {
    (void)camera;
    return no_device();
}

int mxl_camera_stop_capturing(mxl_camera* camera) {
    (void)camera;
    return no_device();
}

int mxl_camera_uninit_device(mxl_camera* camera) {
    (void)camera;
    return no_device();
}

int mxl_camera_close_device(mxl_camera* camera) {
    (void)camera;
    return no_device();
}

mxl_camera_buffer* mxl_camera_get_data(mxl_camera* camera) {
    (void)camera;
    no_device();
    return NULL;
}

int mxl_camera_release_buffer(mxl_camera* camera, const mxl_camera_buffer* buffer) {
    (void)camera, (void)buffer;
    return no_device();
}

int mxl_camera_buffer_dma_fd(const mxl_camera_buffer* buffer) {
    (void)buffer;
    return no_device();
}

int mxl_camera_buffer_timestamp(const mxl_camera_buffer* buffer, int64_t* seconds, int64_t* nanoseconds) {
    (void)buffer, (void)seconds, (void)nanoseconds;
    return no_device();
}

uint32_t mxl_camera_buffer_length(const mxl_camera_buffer* buffer) {
    (void)buffer;
    no_device();
    return 0;
}

mxl_frame* mxl_frame_init(int width, int height, int stride, uint32_t fourcc, void* data, void* reserved) {
    (void)width, (void)height, (void)stride, (void)fourcc, (void)data, (void)reserved;
    no_device();
    return NULL;
}

int mxl_frame_attach(mxl_frame* frame, int fd, size_t size, size_t offset) {
    (void)frame, (void)fd, (void)size, (void)offset;
    return no_device();
}

void* mxl_frame_mmap(mxl_frame* frame, size_t* mapped_length) {
    (void)frame, (void)mapped_length;
    no_device();
    return NULL;
}

int32_t mxl_frame_size(const mxl_frame* frame) {
    (void)frame;
    no_device();
    return 0;
}

intptr_t mxl_frame_paddr(const mxl_frame* frame) {
    (void)frame;
    return no_device();
}

int mxl_frame_handle(const mxl_frame* frame) {
    (void)frame;
    return no_device();
}

uint32_t mxl_frame_fourcc(const mxl_frame* frame) {
    (void)frame;
    no_device();
    return 0;
}

int mxl_frame_width(const mxl_frame* frame) {
    (void)frame;
    no_device();
    return 0;
}

int mxl_frame_height(const mxl_frame* frame) {
    (void)frame;
    no_device();
    return 0;
}

void mxl_frame_release(mxl_frame* frame) { (void)frame; }

mxl_encoder* mxl_encoder_create(int bitrate, uint32_t codec, uint32_t frame_rate) {
    (void)bitrate, (void)codec, (void)frame_rate;
    no_device();
    return NULL;
}

mxl_frame* mxl_encoder_new_output_frame(mxl_encoder* encoder, int width, int height, uint32_t frame_rate,
                                        int64_t timestamp, void* reserved) {
    (void)encoder, (void)width, (void)height, (void)frame_rate, (void)timestamp, (void)reserved;
    no_device();
    return NULL;
}

int mxl_encode_frame(mxl_encoder* encoder, mxl_frame* source, mxl_frame* output, const mxl_rect* crop,
                     int* key_frame) {
    (void)encoder, (void)source, (void)output, (void)crop, (void)key_frame;
    return no_device();
}

void mxl_encoder_release(mxl_encoder* encoder) { (void)encoder; }

mxl_decoder* mxl_decoder_create(int codec, int frame_rate) {
    (void)codec, (void)frame_rate;
    no_device();
    return NULL;
}

uint32_t mxl_decode_frame(mxl_decoder* decoder, const uint8_t* data, uint32_t length, size_t* used,
                          mxl_frame** frame) {
    (void)decoder, (void)data, (void)length;
    if (used != NULL) *used = 0;
    if (frame != NULL) *frame = NULL;
    no_device();
    return MXL_DECODE_ERROR;
}

mxl_rect mxl_decoder_crop(const mxl_decoder* decoder) {
    (void)decoder;
    no_device();
    const mxl_rect none = {0, 0, 0, 0};
    return none;
}

void mxl_decoder_release(mxl_decoder* decoder) { (void)decoder; }

// The mxl_decoder_* entry points and mxl_decode_frame: H.264 through OpenH264, one access unit
// per call. Pictures come out as NV12 in memfds whose size is rounded up to whole macroblocks, as
// a hardware decoder pads them; mxl_decoder_crop gives the visible part.
#include <wels/codec_api.h>

#include <libyuv/convert_from.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "host/moxtrellian/annexb.hpp"
#include "host/moxtrellian/frame.hpp"

using namespace moxtrellian_host;

namespace {

int align16(int v) { return (v + 15) & ~15; }

// States after which no picture can come from this input at all.
constexpr int kHardErrors =
    dsBitstreamError | dsInvalidArgument | dsInitialOptExpected | dsOutOfMemory | dsDstBufNeedExpan;

}  // namespace

struct mxl_decoder {
    ISVCDecoder* svc = nullptr;
    mxl_rect crop{};
    int padded_width = 0;
    int padded_height = 0;
    // Picture buffers handed out in frames; one whose only holder is this list is free again.
    std::vector<std::shared_ptr<PictureBuffer>> pool;

    ~mxl_decoder() {
        if (svc == nullptr) return;
        svc->Uninitialize();
        WelsDestroyDecoder(svc);
    }

    std::shared_ptr<PictureBuffer> free_buffer() {
        for (const auto& b : pool)
            if (b.use_count() == 1) return b;
        const auto luma = static_cast<std::size_t>(padded_width) * static_cast<std::size_t>(padded_height);
        auto buffer = PictureBuffer::create(luma + luma / 2);
        if (!buffer) return nullptr;
        // The padding is never written again: black, neutral chroma.
        std::memset(buffer->data(), 16, luma);
        std::memset(buffer->data() + luma, 128, luma / 2);
        pool.push_back(buffer);
        return buffer;
    }
};

extern "C" {

mxl_decoder* mxl_decoder_create(int codec, int /*frame_rate*/) {
    if (codec != 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto* decoder = new (std::nothrow) mxl_decoder;
    if (decoder == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (WelsCreateDecoder(&decoder->svc) != 0 || decoder->svc == nullptr) {
        decoder->svc = nullptr;
        delete decoder;
        errno = ENOMEM;
        return nullptr;
    }
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // Without concealment a picture that lost its reference is not shown rather than shown broken.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    int level = WELS_LOG_QUIET;
    decoder->svc->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
    if (decoder->svc->Initialize(&param) != 0) {
        delete decoder;
        errno = EINVAL;
        return nullptr;
    }
    return decoder;
}

uint32_t mxl_decode_frame(mxl_decoder* decoder, const uint8_t* data, uint32_t length, size_t* used,
                          mxl_frame** frame) {
    if (used != nullptr) *used = 0;
    if (frame != nullptr) *frame = nullptr;
    if (decoder == nullptr || used == nullptr || frame == nullptr || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return MXL_DECODE_ERROR;
    }
    if (length == 0) return 0;

    const std::span<const std::uint8_t> input{data, length};
    const std::size_t unit = access_unit_length(input);
    *used = unit;
    if (nal_units(input.first(unit)).empty()) {
        errno = EINVAL;  // not an H.264 byte stream
        return MXL_DECODE_ERROR;
    }

    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE state =
        decoder->svc->DecodeFrameNoDelay(data, static_cast<int>(unit), planes, &info);
    if (info.iBufferStatus != 1) {
        // Pictures before the first parameter sets or whose reference is missing (a stream
        // joined between key frames) are skipped quietly until the next key frame.
        if ((state & kHardErrors) != 0) {
            errno = EIO;
            return MXL_DECODE_ERROR;
        }
        return 0;
    }

    std::uint32_t flags = 0;
    const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
    const int width = picture.iWidth;
    const int height = picture.iHeight;
    if (width != decoder->crop.width || height != decoder->crop.height) {
        decoder->crop = {0, 0, width, height};
        decoder->padded_width = align16(width);
        decoder->padded_height = align16(height);
        decoder->pool.clear();  // frames still out keep their own buffers
        flags |= MXL_DECODE_SIZE_KNOWN;
    }
    auto buffer = decoder->free_buffer();
    if (!buffer) return flags | MXL_DECODE_ERROR;
    const int stride = decoder->padded_width;
    std::uint8_t* luma = buffer->data();
    std::uint8_t* chroma =
        luma + static_cast<std::size_t>(stride) * static_cast<std::size_t>(decoder->padded_height);
    libyuv::I420ToNV12(planes[0], picture.iStride[0], planes[1], picture.iStride[1], planes[2],
                       picture.iStride[1], luma, stride, chroma, stride, width, height);

    auto* out = new (std::nothrow) mxl_frame;
    if (out == nullptr) {
        errno = ENOMEM;
        return flags | MXL_DECODE_ERROR;
    }
    out->kind = mxl_frame::Kind::Decoded;
    out->width = decoder->padded_width;
    out->height = decoder->padded_height;
    out->stride = stride;
    out->fourcc = kNv12;
    out->picture = std::move(buffer);
    *frame = out;
    return flags;
}

mxl_rect mxl_decoder_crop(const mxl_decoder* decoder) {
    return decoder == nullptr ? mxl_rect{} : decoder->crop;
}

void mxl_decoder_release(mxl_decoder* decoder) { delete decoder; }

}  // extern "C"

// The mxl_encoder_* entry points and mxl_encode_frame: H.264 through OpenH264. The crop rectangle
// of the source is converted to I420 with libyuv, scaled to the output size when the two differ,
// and encoded as one Annex B access unit per picture; every key frame is an IDR picture preceded
// by the parameter sets, so a decoder can start at any key frame.
#include <wels/codec_api.h>

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "host/moxtrellian/frame.hpp"

using namespace moxtrellian_host;

namespace {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 4096;

// Target bits per second of each bitrate setting. "auto" gives a tenth of a bit per pixel
// (about 6 Mbit/s for 1920 × 1080 at 30 frames per second), at least 1 Mbit/s.
int target_bitrate(int setting, int width, int height, std::uint32_t fps) {
    switch (setting) {
        case MXL_BITRATE_MBPS5:
            return 5'000'000;
        case MXL_BITRATE_MBPS25:
            return 25'000'000;
        case MXL_BITRATE_MBPS50:
            return 50'000'000;
        case MXL_BITRATE_MBPS100:
            return 100'000'000;
        default:
            break;
    }
    const double bits = 0.1 * width * height * fps;
    return static_cast<int>(std::clamp(bits, 1e6, 100e6));
}

// A picture in I420: three planes with their strides.
struct I420 {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> storage;
    std::uint8_t* y = nullptr;
    std::uint8_t* u = nullptr;
    std::uint8_t* v = nullptr;
    int stride_y = 0;
    int stride_uv = 0;

    void resize(int w, int h) {
        if (w == width && h == height) return;
        width = w;
        height = h;
        stride_y = w;
        stride_uv = (w + 1) / 2;
        const auto luma = static_cast<std::size_t>(stride_y) * static_cast<std::size_t>(h);
        const auto chroma = static_cast<std::size_t>(stride_uv) * static_cast<std::size_t>((h + 1) / 2);
        storage.resize(luma + 2 * chroma);
        y = storage.data();
        u = y + luma;
        v = u + chroma;
    }
};

// Converts the rectangle (x, y, w, h) of an attached picture into `out` (sized w × h). Formats
// with shared chroma start on an even column (and row, for NV12).
int to_i420(const mxl_frame& source, const std::uint8_t* base, int x, int y, int w, int h, I420& out) {
    const int stride = source.stride;
    const auto row = [&](int r) { return base + static_cast<std::ptrdiff_t>(r) * stride; };
    switch (source.fourcc) {
        case kYuyv:
            return libyuv::YUY2ToI420(row(y) + (x & ~1) * 2, stride, out.y, out.stride_y, out.u,
                                      out.stride_uv, out.v, out.stride_uv, w, h);
        case kRgba:
        case kRgbx:
            // libyuv names packed formats by their little-endian word: bytes R, G, B, A are "ABGR".
            return libyuv::ABGRToI420(row(y) + x * 4, stride, out.y, out.stride_y, out.u, out.stride_uv,
                                      out.v, out.stride_uv, w, h);
        case kRgb3:
            return libyuv::RAWToI420(row(y) + x * 3, stride, out.y, out.stride_y, out.u, out.stride_uv, out.v,
                                     out.stride_uv, w, h);
        case kNv12: {
            const int even_x = x & ~1;
            const int even_y = y & ~1;
            const std::uint8_t* chroma =
                row(source.height) + static_cast<std::ptrdiff_t>(even_y / 2) * stride + even_x;
            return libyuv::NV12ToI420(row(even_y) + even_x, stride, chroma, stride, out.y, out.stride_y,
                                      out.u, out.stride_uv, out.v, out.stride_uv, w, h);
        }
        default:
            return -1;
    }
}

}  // namespace

struct mxl_encoder {
    int bitrate_setting = MXL_BITRATE_AUTO;
    std::uint32_t fps = 30;
    ISVCEncoder* svc = nullptr;
    int width = 0;  // size the OpenH264 encoder was set up for
    int height = 0;
    std::uint64_t pictures = 0;
    I420 crop;     // the source rectangle when it must be scaled
    I420 picture;  // what is encoded, at the output size

    ~mxl_encoder() { close(); }

    void close() {
        if (svc == nullptr) return;
        svc->Uninitialize();
        WelsDestroySVCEncoder(svc);
        svc = nullptr;
        width = height = 0;
    }

    // Sets OpenH264 up for w × h pictures; 0 or -1 with errno set.
    int open(int w, int h) {
        if (svc != nullptr && w == width && h == height) return 0;
        close();
        if (WelsCreateSVCEncoder(&svc) != 0 || svc == nullptr) {
            svc = nullptr;
            errno = ENOMEM;
            return -1;
        }
        int level = WELS_LOG_QUIET;
        svc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
        SEncParamExt p{};
        svc->GetDefaultParams(&p);
        const int bitrate = target_bitrate(bitrate_setting, w, h, fps);
        p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.iPicWidth = w;
        p.iPicHeight = h;
        p.iTargetBitrate = bitrate;
        p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
        p.iRCMode = RC_BITRATE_MODE;
        p.fMaxFrameRate = static_cast<float>(fps);
        p.iTemporalLayerNum = 1;
        p.iSpatialLayerNum = 1;
        p.sSpatialLayers[0].iVideoWidth = w;
        p.sSpatialLayers[0].iVideoHeight = h;
        p.sSpatialLayers[0].fFrameRate = static_cast<float>(fps);
        p.sSpatialLayers[0].iSpatialBitrate = bitrate;
        p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
        p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        p.iComplexityMode = LOW_COMPLEXITY;
        p.uiIntraPeriod = fps;  // a key frame every second of pictures
        p.iNumRefFrame = 1;
        p.eSpsPpsIdStrategy = CONSTANT_ID;
        p.bPrefixNalAddingCtrl = false;
        // Every call must yield a picture: the caller treats an empty output as a failed encode.
        p.bEnableFrameSkip = false;
        p.bEnableDenoise = false;
        p.iMultipleThreadIdc = 1;  // callers run one encoder per thread already
        p.iEntropyCodingModeFlag = 0;
        if (svc->InitializeExt(&p) != 0) {
            close();
            errno = EINVAL;
            return -1;
        }
        int format = videoFormatI420;
        svc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        width = w;
        height = h;
        pictures = 0;
        return 0;
    }
};

extern "C" {

mxl_encoder* mxl_encoder_create(int bitrate, uint32_t codec, uint32_t frame_rate) {
    if (codec != kH264 || bitrate < MXL_BITRATE_AUTO || bitrate > MXL_BITRATE_MBPS100 || frame_rate == 0 ||
        frame_rate > 240) {
        errno = EINVAL;
        return nullptr;
    }
    auto* encoder = new (std::nothrow) mxl_encoder;
    if (encoder == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    encoder->bitrate_setting = bitrate;
    encoder->fps = frame_rate;
    return encoder;
}

mxl_frame* mxl_encoder_new_output_frame(mxl_encoder* encoder, int width, int height, uint32_t /*frame_rate*/,
                                        int64_t /*timestamp*/, void* /*reserved*/) {
    // 4:2:0 pictures need even sides.
    if (encoder == nullptr || width < kMinSide || height < kMinSide || width > kMaxSide ||
        height > kMaxSide || width % 2 != 0 || height % 2 != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (encoder->open(width, height) != 0) return nullptr;
    auto* frame = new (std::nothrow) mxl_frame;
    if (frame == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    frame->kind = mxl_frame::Kind::Encoded;
    frame->width = width;
    frame->height = height;
    frame->fourcc = kH264;
    frame->bytes.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / 4);
    return frame;
}

int mxl_encode_frame(mxl_encoder* encoder, mxl_frame* source, mxl_frame* output, const mxl_rect* crop,
                     int* key_frame) {
    if (key_frame != nullptr) *key_frame = 0;
    if (output != nullptr && output->kind == mxl_frame::Kind::Encoded) output->bytes.clear();
    if (encoder == nullptr || source == nullptr || output == nullptr ||
        output->kind != mxl_frame::Kind::Encoded || source->kind != mxl_frame::Kind::Attached ||
        source->fd < 0) {
        errno = EINVAL;
        return -1;
    }
    const mxl_rect r = crop != nullptr ? *crop : mxl_rect{0, 0, source->width, source->height};
    if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x > source->width - r.width ||
        r.y > source->height - r.height) {
        errno = EINVAL;
        return -1;
    }
    if (encoder->open(output->width, output->height) != 0) return -1;
    const std::uint8_t* base = source->map_attached();
    if (base == nullptr) return -1;

    I420& picture = encoder->picture;
    picture.resize(output->width, output->height);
    if (r.width == output->width && r.height == output->height) {
        if (to_i420(*source, base, r.x, r.y, r.width, r.height, picture) != 0) {
            errno = EINVAL;
            return -1;
        }
    } else {
        I420& part = encoder->crop;
        part.resize(r.width, r.height);
        if (to_i420(*source, base, r.x, r.y, r.width, r.height, part) != 0 ||
            libyuv::I420Scale(part.y, part.stride_y, part.u, part.stride_uv, part.v, part.stride_uv, r.width,
                              r.height, picture.y, picture.stride_y, picture.u, picture.stride_uv, picture.v,
                              picture.stride_uv, picture.width, picture.height,
                              libyuv::kFilterBilinear) != 0) {
            errno = EINVAL;
            return -1;
        }
    }

    SSourcePicture in{};
    in.iColorFormat = videoFormatI420;
    in.iPicWidth = picture.width;
    in.iPicHeight = picture.height;
    in.iStride[0] = picture.stride_y;
    in.iStride[1] = in.iStride[2] = picture.stride_uv;
    in.pData[0] = picture.y;
    in.pData[1] = picture.u;
    in.pData[2] = picture.v;
    in.uiTimeStamp = static_cast<long long>(encoder->pictures * 1000 / encoder->fps);
    SFrameBSInfo info{};
    if (encoder->svc->EncodeFrame(&in, &info) != cmResultSuccess) {
        // OpenH264 refuses every later picture once a picture has outgrown its buffers (noise at a
        // target far above what the picture size can use). Starting afresh costs a key frame.
        encoder->close();
        info = SFrameBSInfo{};
        if (encoder->open(output->width, output->height) != 0 ||
            encoder->svc->EncodeFrame(&in, &info) != cmResultSuccess) {
            errno = EIO;
            return -1;
        }
    }
    ++encoder->pictures;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
        errno = EIO;
        return -1;
    }
    // The layers' NAL units are already in Annex B form, start codes included.
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n)
            bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        output->bytes.insert(output->bytes.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    if (key_frame != nullptr) *key_frame = info.eFrameType == videoFrameTypeIDR ? 1 : 0;
    return 0;
}

void mxl_encoder_release(mxl_encoder* encoder) { delete encoder; }

}  // extern "C"

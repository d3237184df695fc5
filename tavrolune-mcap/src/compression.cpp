#include "tavrolune-mcap/src/compression.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <string>

namespace tavrolune_mcap {

using tavrolune::Error;
using tavrolune::ErrorKind;

std::string_view compression_name(Compression c) noexcept {
    switch (c) {
        case Compression::Lz4:
            return "lz4";
        case Compression::Zstd:
            return "zstd";
        case Compression::None:
            break;
    }
    return "";
}

struct Compressor::Contexts {
    ZSTD_CCtx* zstd = nullptr;
    LZ4F_cctx* lz4 = nullptr;
    ~Contexts() {
        ZSTD_freeCCtx(zstd);
        if (lz4 != nullptr) LZ4F_freeCompressionContext(lz4);
    }
};

Compressor::Compressor(Compression c) : kind_(c), contexts_(std::make_unique<Contexts>()) {}
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

tavrolune::Result<void> Compressor::compress(std::span<const std::uint8_t> in,
                                             std::vector<std::uint8_t>& out) {
    if (kind_ == Compression::Zstd) {
        if (contexts_->zstd == nullptr) contexts_->zstd = ZSTD_createCCtx();
        if (contexts_->zstd == nullptr) return Error{ErrorKind::Vendor, "ZSTD_createCCtx failed"};
        out.resize(ZSTD_compressBound(in.size()));
        const std::size_t n = ZSTD_compressCCtx(contexts_->zstd, out.data(), out.size(), in.data(), in.size(),
                                                ZSTD_CLEVEL_DEFAULT);
        if (ZSTD_isError(n))
            return Error{ErrorKind::Vendor, std::string("ZSTD_compressCCtx: ") + ZSTD_getErrorName(n)};
        out.resize(n);
        return {};
    }
    if (kind_ == Compression::Lz4) {
        if (contexts_->lz4 == nullptr) {
            const auto rc = LZ4F_createCompressionContext(&contexts_->lz4, LZ4F_VERSION);
            if (LZ4F_isError(rc)) {
                return Error{ErrorKind::Vendor,
                             std::string("LZ4F_createCompressionContext: ") + LZ4F_getErrorName(rc)};
            }
        }
        LZ4F_preferences_t prefs{};
        prefs.compressionLevel = 0;  // the fast level; the high-compression levels cost ten times more
        // Independent 64 KiB blocks: measured a fifth faster than linked ones on message data,
        // at the same ratio.
        prefs.frameInfo.blockMode = LZ4F_blockIndependent;
        prefs.frameInfo.contentSize = in.size();
        out.resize(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(in.size(), &prefs));
        std::size_t n = LZ4F_compressBegin(contexts_->lz4, out.data(), out.size(), &prefs);
        if (LZ4F_isError(n))
            return Error{ErrorKind::Vendor, std::string("LZ4F_compressBegin: ") + LZ4F_getErrorName(n)};
        std::size_t pos = n;
        n = LZ4F_compressUpdate(contexts_->lz4, out.data() + pos, out.size() - pos, in.data(), in.size(),
                                nullptr);
        if (LZ4F_isError(n))
            return Error{ErrorKind::Vendor, std::string("LZ4F_compressUpdate: ") + LZ4F_getErrorName(n)};
        pos += n;
        n = LZ4F_compressEnd(contexts_->lz4, out.data() + pos, out.size() - pos, nullptr);
        if (LZ4F_isError(n))
            return Error{ErrorKind::Vendor, std::string("LZ4F_compressEnd: ") + LZ4F_getErrorName(n)};
        out.resize(pos + n);
        return {};
    }
    out.assign(in.begin(), in.end());
    return {};
}

struct Decompressor::Contexts {
    ZSTD_DCtx* zstd = nullptr;
    LZ4F_dctx* lz4 = nullptr;
    ~Contexts() {
        ZSTD_freeDCtx(zstd);
        if (lz4 != nullptr) LZ4F_freeDecompressionContext(lz4);
    }
};

Decompressor::Decompressor() : contexts_(std::make_unique<Contexts>()) {}
Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

tavrolune::Result<void> Decompressor::decompress(std::string_view compression,
                                                 std::span<const std::uint8_t> in,
                                                 std::span<std::uint8_t> out) {
    const std::string declared =
        " (" + std::to_string(in.size()) + " bytes declared to give " + std::to_string(out.size()) + ")";
    if (compression.empty()) {
        if (in.size() != out.size())
            return Error{ErrorKind::Protocol, "uncompressed chunk sizes differ" + declared};
        std::copy(in.begin(), in.end(), out.begin());
        return {};
    }
    if (compression == "zstd") {
        if (contexts_->zstd == nullptr) contexts_->zstd = ZSTD_createDCtx();
        if (contexts_->zstd == nullptr) return Error{ErrorKind::Vendor, "ZSTD_createDCtx failed"};
        // Frames may be several, as long as together they give exactly the declared size.
        const std::size_t n =
            ZSTD_decompressDCtx(contexts_->zstd, out.data(), out.size(), in.data(), in.size());
        if (ZSTD_isError(n)) {
            return Error{ErrorKind::Protocol,
                         std::string("zstd data is damaged: ") + ZSTD_getErrorName(n) + declared};
        }
        if (n != out.size()) {
            return Error{ErrorKind::Protocol, "zstd data gives " + std::to_string(n) + " bytes" + declared};
        }
        return {};
    }
    if (compression == "lz4") {
        if (contexts_->lz4 == nullptr) {
            const auto rc = LZ4F_createDecompressionContext(&contexts_->lz4, LZ4F_VERSION);
            if (LZ4F_isError(rc)) {
                return Error{ErrorKind::Vendor,
                             std::string("LZ4F_createDecompressionContext: ") + LZ4F_getErrorName(rc)};
            }
        }
        LZ4F_resetDecompressionContext(contexts_->lz4);
        std::size_t in_pos = 0;
        std::size_t out_pos = 0;
        for (;;) {
            std::size_t in_n = in.size() - in_pos;
            std::size_t out_n = out.size() - out_pos;
            const std::size_t hint = LZ4F_decompress(contexts_->lz4, out.data() + out_pos, &out_n,
                                                     in.data() + in_pos, &in_n, nullptr);
            if (LZ4F_isError(hint)) {
                return Error{ErrorKind::Protocol,
                             std::string("lz4 data is damaged: ") + LZ4F_getErrorName(hint) + declared};
            }
            in_pos += in_n;
            out_pos += out_n;
            if (hint == 0) {  // a frame ended; another may follow
                if (in_pos == in.size()) break;
                continue;
            }
            if (in_n == 0 && out_n == 0) {
                const bool full = out_pos == out.size();
                return Error{ErrorKind::Protocol, std::string(full ? "lz4 data gives more bytes than declared"
                                                                   : "lz4 data ends inside a frame") +
                                                      declared};
            }
        }
        if (out_pos != out.size()) {
            return Error{ErrorKind::Protocol,
                         "lz4 data gives " + std::to_string(out_pos) + " bytes" + declared};
        }
        return {};
    }
    return Error{ErrorKind::Protocol, "unknown chunk compression \"" + std::string(compression) + "\""};
}

}  // namespace tavrolune_mcap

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
    // Made on first use; the lz4 one is reset for a new frame.
    tavrolune::Result<ZSTD_DCtx*> zstd_context() {
        if (zstd == nullptr) zstd = ZSTD_createDCtx();
        if (zstd == nullptr) return Error{ErrorKind::Vendor, "ZSTD_createDCtx failed"};
        return zstd;
    }
    tavrolune::Result<LZ4F_dctx*> lz4_context() {
        if (lz4 == nullptr) {
            const auto rc = LZ4F_createDecompressionContext(&lz4, LZ4F_VERSION);
            if (LZ4F_isError(rc)) {
                return Error{ErrorKind::Vendor,
                             std::string("LZ4F_createDecompressionContext: ") + LZ4F_getErrorName(rc)};
            }
        }
        LZ4F_resetDecompressionContext(lz4);
        return lz4;
    }
};

namespace {

// One call of the lz4 frame decoder from the two positions on, writing no further than `out_end`:
// moves the positions and tells how much it took and gave, and its hint (0 when a frame ended).
struct Lz4Step {
    std::size_t hint;
    std::size_t taken;
    std::size_t given;
};
tavrolune::Result<Lz4Step> lz4_step(LZ4F_dctx* lz4, std::span<const std::uint8_t> in, std::size_t& in_pos,
                                    std::span<std::uint8_t> out, std::size_t& out_pos, std::size_t out_end,
                                    const std::string& declared) {
    std::size_t in_n = in.size() - in_pos;
    std::size_t out_n = out_end - out_pos;
    const std::size_t hint =
        LZ4F_decompress(lz4, out.data() + out_pos, &out_n, in.data() + in_pos, &in_n, nullptr);
    if (LZ4F_isError(hint))
        return Error{ErrorKind::Protocol,
                     std::string("lz4 data is damaged: ") + LZ4F_getErrorName(hint) + declared};
    in_pos += in_n;
    out_pos += out_n;
    return Lz4Step{hint, in_n, out_n};
}

}  // namespace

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
        TAVROLUNE_TRY(ZSTD_DCtx * zstd, contexts_->zstd_context());
        // Frames may be several, as long as together they give exactly the declared size.
        const std::size_t n = ZSTD_decompressDCtx(zstd, out.data(), out.size(), in.data(), in.size());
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
        TAVROLUNE_TRY(LZ4F_dctx * lz4, contexts_->lz4_context());
        std::size_t in_pos = 0;
        std::size_t out_pos = 0;
        for (;;) {
            TAVROLUNE_TRY(const Lz4Step step, lz4_step(lz4, in, in_pos, out, out_pos, out.size(), declared));
            if (step.hint == 0) {  // a frame ended; another may follow
                if (in_pos == in.size()) break;
                continue;
            }
            if (step.taken == 0 && step.given == 0) {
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

tavrolune::Result<std::size_t> Decompressor::decompress_prefix(std::string_view compression,
                                                               std::span<const std::uint8_t> in,
                                                               std::span<std::uint8_t> out,
                                                               std::size_t needed) {
    const std::string declared = " (" + std::to_string(in.size()) + " bytes declared to give " +
                                 std::to_string(out.size()) + ", " + std::to_string(needed) +
                                 " of them needed)";
    if (compression == "zstd") {
        TAVROLUNE_TRY(ZSTD_DCtx * zstd, contexts_->zstd_context());
        ZSTD_DCtx_reset(zstd, ZSTD_reset_session_only);
        // The output ends where the need does: the decoder stops there, keeping what it decoded
        // beyond it for a next call that does not come.
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), needed, 0};
        while (output.pos < needed) {
            const std::size_t hint = ZSTD_decompressStream(zstd, &output, &input);
            if (ZSTD_isError(hint)) {
                return Error{ErrorKind::Protocol,
                             std::string("zstd data is damaged: ") + ZSTD_getErrorName(hint) + declared};
            }
            // All of the data taken and the output still short: nothing more is coming.
            if (input.pos == input.size && output.pos < needed) break;
        }
        if (output.pos < needed)
            return Error{ErrorKind::Protocol,
                         "zstd data gives " + std::to_string(output.pos) + " bytes" + declared};
        return output.pos;
    }
    if (compression == "lz4") {
        TAVROLUNE_TRY(LZ4F_dctx * lz4, contexts_->lz4_context());
        std::size_t in_pos = 0;
        std::size_t out_pos = 0;
        while (out_pos < needed) {
            TAVROLUNE_TRY(const Lz4Step step, lz4_step(lz4, in, in_pos, out, out_pos, needed, declared));
            if (step.taken == 0 && step.given == 0) break;  // nothing more comes of the data
        }
        if (out_pos < needed)
            return Error{ErrorKind::Protocol,
                         "lz4 data gives " + std::to_string(out_pos) + " bytes" + declared};
        return out_pos;
    }
    TAVROLUNE_TRY_VOID(decompress(compression, in, out));
    return out.size();
}

}  // namespace tavrolune_mcap
